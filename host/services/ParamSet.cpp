// The host parameter set: keeps a bounded record of its calls for tests and tools.

#include "framework/ParamSet.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "host/services/HostParams.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv::host {

namespace {

// Of the calls that carry a parameter id, only those with one of these two ids have their value
// copied into the record.
constexpr unsigned int kFaceDetectParam = 2054;
constexpr unsigned int kClearParam = 65640;

Mutex gMutex;
struct Record {
    std::deque<ParamCall> calls;
    uint64_t total = 0;
};
// Allocated once and never deleted, so a call made during static destruction still finds it. The
// reference may be used only while gMutex is held.
Record& record() KIV_REQUIRES(gMutex) {
    static auto* recorded = new Record();
    return *recorded;
}

// Builds the record of one set call. For a null value or another id the pointer is not read,
// because its size is not known here, and hasValue keeps its initial state.
ParamCall describeSet(ParamCall::Kind kind, unsigned int index, int pipeType, unsigned int key,
                      unsigned int paramId, const void* value) {
    ParamCall call{kind, index, pipeType, key, paramId};
    if (value != nullptr) {
        if (paramId == kFaceDetectParam) {
            call.hasValue = true;
            // The destination field sets the length, so the caller must pass at least that many
            // readable bytes.
            std::memcpy(call.words.data(), value, sizeof(call.words));
        } else if (paramId == kClearParam) {
            call.hasValue = true;
            std::memcpy(&call.value64, value, sizeof(call.value64));
        }
    }
    return call;
}

// Drops the oldest call once the history is full, while total keeps counting: three calls past
// kParamCallHistory leave kParamCallHistory records and a total three higher.
void recordCall(const ParamCall& call) {
    MutexLock lock(gMutex);
    Record& recorded = record();
    if (recorded.calls.size() >= kParamCallHistory) {
        recorded.calls.pop_front();
    }
    recorded.calls.push_back(call);
    ++recorded.total;
}

}  // namespace

// Returns a copy, oldest call first, so the caller can read it without the lock.
std::vector<ParamCall> paramCalls() {
    MutexLock lock(gMutex);
    const std::deque<ParamCall>& calls = record().calls;
    return std::vector<ParamCall>(calls.begin(), calls.end());
}

uint64_t paramCallCount() {
    MutexLock lock(gMutex);
    return record().total;
}

void clearParamCalls() {
    MutexLock lock(gMutex);
    // Resets the history and the total together, under one lock.
    record() = Record();
}

}  // namespace kiv::host

namespace kiv {

int ParamSet::erase(unsigned int index, int pipeType, unsigned int key) {
    host::recordCall(host::ParamCall{host::ParamCall::Kind::Erase, index, pipeType, key});
    return 0;
}

int ParamSet::setParam(unsigned int index, int pipeType, unsigned int key, unsigned int paramId,
                       void* value) {
    host::recordCall(
        host::describeSet(host::ParamCall::Kind::SetParam, index, pipeType, key, paramId, value));
    return 0;
}

}  // namespace kiv

// Recorded like ParamSet::setParam; only the kind tells the two apart.
int setPsParam(unsigned int index, int pipeType, unsigned int key, unsigned int paramId,
               void* value) {
    kiv::host::recordCall(kiv::host::describeSet(kiv::host::ParamCall::Kind::SetPsParam, index,
                                                 pipeType, key, paramId, value));
    return 0;
}
