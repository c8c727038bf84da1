#pragma once

// Host view of the parameter set: the most recent calls are recorded, in call order, so that the
// record stays small however long a process runs. Thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv::host {

struct ParamCall {
    enum class Kind { Erase, SetParam, SetPsParam };
    Kind kind;
    unsigned int index = 0;
    int pipeType = 0;
    unsigned int key = 0;
    unsigned int paramId = 0;
    bool hasValue = false;
    // The four 32-bit words behind the value for parameter 2054.
    std::array<uint32_t, 4> words{};
    // The 64-bit value behind the value for parameter 65640.
    uint64_t value64 = 0;
};

// How many calls the record keeps; older ones are let go as new ones come.
constexpr size_t kParamCallHistory = 1024;

// The recorded calls, oldest first (at most kParamCallHistory of them).
std::vector<ParamCall> paramCalls();
// Calls made since the last clear, the ones no longer kept included.
uint64_t paramCallCount();
void clearParamCalls();

}  // namespace kiv::host
