#pragma once

namespace kiv {

// The framework's per-type parameter sets. Safe from any thread.
class ParamSet {
public:
    static int erase(unsigned int index, int pipeType, unsigned int key);
    static int setParam(unsigned int index, int pipeType, unsigned int key, unsigned int paramId,
                        void* value);
};

}  // namespace kiv

// Same arguments as kiv::ParamSet::setParam.
int setPsParam(unsigned int index, int pipeType, unsigned int key, unsigned int paramId,
               void* value);
