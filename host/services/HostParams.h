#pragma once

// Host view of the parameter set: every call is recorded, in call order. Thread-safe.

#include <array>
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

std::vector<ParamCall> paramCalls();
void clearParamCalls();

}  // namespace kiv::host
