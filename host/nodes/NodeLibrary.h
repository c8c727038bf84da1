#pragma once

// Node types from a shared library of the user's (`kivcam run|test --node-lib PATH.so`).
//
// The library defines one entry point,
//
//     extern "C" int kiv_register_node_types(uint32_t apiVersion);
//
// which registers its types with kiv::host::registerNodeType (host/services/HostNodes.h) and
// returns 0, or non-zero when it cannot (for instance an apiVersion it was not built for). Its
// node classes derive from kiv::host::HostNode; the host framework's symbols are resolved from
// the program that loads it (kivcam exports them), so the library links none of them itself.
// examples/nodelib/ is a complete example.

#include <cstdint>
#include <string>

namespace kiv::host {

// The version of this interface passed to kiv_register_node_types.
constexpr uint32_t kNodeLibraryApiVersion = 1;
// The entry point's name.
constexpr const char kNodeLibraryEntryPoint[] = "kiv_register_node_types";

// Loads `path` for the rest of the process and runs its entry point; false with the reason in
// `error` (dlopen's message, a missing entry point, or the entry point's refusal).
bool loadNodeLibrary(const std::string& path, std::string* error);

}  // namespace kiv::host
