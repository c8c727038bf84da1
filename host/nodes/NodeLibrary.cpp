#include "host/nodes/NodeLibrary.h"

#include <dlfcn.h>

namespace kiv::host {

bool loadNodeLibrary(const std::string& path, std::string* error) {
    // A path without a slash would make dlopen search the library path; a user names a file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        *error = reason != nullptr ? reason : "it cannot be loaded";
        return false;
    }
    using Entry = int (*)(uint32_t);
    auto entry = reinterpret_cast<Entry>(dlsym(handle, kNodeLibraryEntryPoint));
    if (entry == nullptr) {
        *error = std::string("it has no entry point ") + kNodeLibraryEntryPoint;
        dlclose(handle);
        return false;
    }
    const int status = entry(kNodeLibraryApiVersion);
    if (status != 0) {
        *error = std::string(kNodeLibraryEntryPoint) + " refused to register (returned " +
                 std::to_string(status) + ")";
        // Types it registered before refusing may refer to its code: it stays loaded.
        return false;
    }
    // Loaded for good: the registered factories point into it.
    return true;
}

}  // namespace kiv::host
