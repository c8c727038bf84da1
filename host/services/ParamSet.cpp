// The host parameter set: records its calls for tests and tools.

#include "framework/ParamSet.h"

#include <cstring>
#include <mutex>

#include "host/services/HostParams.h"

namespace kiv::host {

namespace {

constexpr unsigned int kFaceDetectParam = 2054;
constexpr unsigned int kClearParam = 65640;

std::mutex gMutex;
std::vector<ParamCall>& calls() {
    static auto* recorded = new std::vector<ParamCall>();
    return *recorded;
}

ParamCall describeSet(ParamCall::Kind kind, unsigned int index, int pipeType, unsigned int key,
                      unsigned int paramId, const void* value) {
    ParamCall call{kind, index, pipeType, key, paramId};
    if (value != nullptr) {
        if (paramId == kFaceDetectParam) {
            call.hasValue = true;
            std::memcpy(call.words.data(), value, sizeof(call.words));
        } else if (paramId == kClearParam) {
            call.hasValue = true;
            std::memcpy(&call.value64, value, sizeof(call.value64));
        }
    }
    return call;
}

void record(ParamCall call) {
    std::lock_guard<std::mutex> lock(gMutex);
    calls().push_back(call);
}

}  // namespace

std::vector<ParamCall> paramCalls() {
    std::lock_guard<std::mutex> lock(gMutex);
    return calls();
}

void clearParamCalls() {
    std::lock_guard<std::mutex> lock(gMutex);
    calls().clear();
}

}  // namespace kiv::host

namespace kiv {

int ParamSet::erase(unsigned int index, int pipeType, unsigned int key) {
    host::record(host::ParamCall{host::ParamCall::Kind::Erase, index, pipeType, key});
    return 0;
}

int ParamSet::setParam(unsigned int index, int pipeType, unsigned int key, unsigned int paramId,
                       void* value) {
    host::record(
        host::describeSet(host::ParamCall::Kind::SetParam, index, pipeType, key, paramId, value));
    return 0;
}

}  // namespace kiv

int setPsParam(unsigned int index, int pipeType, unsigned int key, unsigned int paramId,
               void* value) {
    kiv::host::record(kiv::host::describeSet(kiv::host::ParamCall::Kind::SetPsParam, index,
                                             pipeType, key, paramId, value));
    return 0;
}
