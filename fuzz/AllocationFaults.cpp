#include "fuzz/AllocationFaults.h"

#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace kiv::fuzz {
namespace {

// What the calling thread has armed. Plain fields: only its own thread reads or writes them.
struct Armed {
    unsigned skip = 0;
    unsigned count = 0;
    // LibraryCall scopes open on this thread (HarnessCode sets it to 0 for its scope).
    int depth = 0;
};

thread_local Armed tArmed;

// The library's code, as address ranges of its loaded executable segments.
using Ranges = std::vector<std::pair<uintptr_t, uintptr_t>>;

int collect(dl_phdr_info* info, size_t, void* opaque) {
    if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "libkivsession") == nullptr) {
        return 0;
    }
    auto& ranges = *static_cast<Ranges*>(opaque);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
            ranges.emplace_back(start, start + segment.p_memsz);
        }
    }
    return 1;
}

// Looked up on the first armed allocation, outside any failure (the vector allocates).
const Ranges& libraryCode() {
    static const Ranges* const ranges = [] {
        auto* found = new Ranges();
        dl_iterate_phdr(collect, found);
        return found;
    }();
    return *ranges;
}

bool fromLibrary(const void* caller) {
    const auto at = reinterpret_cast<uintptr_t>(caller);
    for (const auto& [start, end] : libraryCode()) {
        if (at >= start && at < end) {
            return true;
        }
    }
    return false;
}

// Whether this allocation, made by code at `caller`, fails.
bool fails(const void* caller) {
    Armed& armed = tArmed;
    if (armed.count == 0 || armed.depth <= 0) {
        return false;
    }
    // The ranges are found with failures held off: the lookup allocates.
    const int depth = std::exchange(armed.depth, 0);
    const bool library = fromLibrary(caller);
    armed.depth = depth;
    if (!library) {
        return false;
    }
    if (armed.skip > 0) {
        --armed.skip;
        return false;
    }
    --armed.count;
    return true;
}

void* allocate(size_t size, const void* caller) {
    if (fails(caller)) {
        throw std::bad_alloc();
    }
    void* memory = malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void* allocateOrNull(size_t size, const void* caller) noexcept {
    if (fails(caller)) {
        return nullptr;
    }
    return malloc(size == 0 ? 1 : size);
}

}  // namespace

void failAllocations(unsigned skip, unsigned count) {
    tArmed.skip = skip;
    tArmed.count = count;
}

LibraryCall::LibraryCall() {
    ++tArmed.depth;
}
LibraryCall::~LibraryCall() {
    --tArmed.depth;
}

HarnessCode::HarnessCode() : mSavedDepth(std::exchange(tArmed.depth, 0)) {}
HarnessCode::~HarnessCode() {
    tArmed.depth = mSavedDepth;
}

}  // namespace kiv::fuzz

// The replaceable global allocation functions, on malloc and free. The aligned forms stay the
// runtime's own: they pair with deallocation forms of their own.
void* operator new(size_t size) {
    return kiv::fuzz::allocate(size, __builtin_return_address(0));
}
void* operator new[](size_t size) {
    return kiv::fuzz::allocate(size, __builtin_return_address(0));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return kiv::fuzz::allocateOrNull(size, __builtin_return_address(0));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return kiv::fuzz::allocateOrNull(size, __builtin_return_address(0));
}
void operator delete(void* memory) noexcept {
    free(memory);
}
void operator delete[](void* memory) noexcept {
    free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    free(memory);
}
