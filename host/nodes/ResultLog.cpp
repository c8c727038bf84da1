/*
 * Collects the results that nodes compute and apply in one process-wide recorder, and hands copies
 * of them to readers. The record calls append to two vectors while the flag is on, and two maps
 * from frame id to vector index let facesOfFrame find a frame without a scan. One mutex guards all
 * four containers. Stopping keeps what was recorded; clearing or a new start discards it.
 */
#include "host/nodes/ResultLog.h"

#include <atomic>
#include <map>

#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv::host {

namespace {

// The maps hold indices, which stay right because the vectors only grow until clearResults empties
// all four containers together.
struct Recorder {
    std::atomic<bool> on{false};
    Mutex mutex;
    std::vector<ComputedResult> computed KIV_GUARDED_BY(mutex);
    std::vector<AppliedResult> applied KIV_GUARDED_BY(mutex);
    // Index of each frame's face result in `computed`, and of the last application to a frame.
    std::map<int32_t, size_t> facesByFrame KIV_GUARDED_BY(mutex);
    std::map<int32_t, size_t> appliedByFrame KIV_GUARDED_BY(mutex);
};

Recorder& recorder() {
    // Allocated once and never deleted, so threads still running during static destruction can use
    // it.
    static Recorder* r = new Recorder();
    return *r;
}

}  // namespace

void startResultRecording() {
    clearResults();
    recorder().on.store(true);
}

void stopResultRecording() {
    recorder().on.store(false);
}

bool resultRecording() {
    return recorder().on.load(std::memory_order_relaxed);
}

void recordComputed(ComputedResult result) {
    Recorder& r = recorder();
    if (!r.on.load(std::memory_order_relaxed)) {
        return;
    }
    MutexLock lock(r.mutex);
    // size() before the push is the index this result will get: with 3 entries stored it is 3. A
    // later face result for the same frame takes over the map entry, while the earlier one stays
    // in the vector.
    if (result.hasFaces) {
        r.facesByFrame[result.frameId] = r.computed.size();
    }
    r.computed.push_back(std::move(result));
}

void recordApplied(AppliedResult result) {
    Recorder& r = recorder();
    if (!r.on.load(std::memory_order_relaxed)) {
        return;
    }
    MutexLock lock(r.mutex);
    r.appliedByFrame[result.appliedFrame] = r.applied.size();
    r.applied.push_back(std::move(result));
}

std::vector<ComputedResult> computedResults() {
    Recorder& r = recorder();
    MutexLock lock(r.mutex);
    return r.computed;
}

std::vector<AppliedResult> appliedResults() {
    Recorder& r = recorder();
    MutexLock lock(r.mutex);
    return r.applied;
}

bool facesOfFrame(int32_t frameId, int* width, int* height, std::vector<FaceRect>* faces) {
    Recorder& r = recorder();
    MutexLock lock(r.mutex);
    // Tests hasFaces's index, not the list, so a frame recorded with zero faces still returns
    // true.
    auto own = r.facesByFrame.find(frameId);
    if (own != r.facesByFrame.end()) {
        const ComputedResult& found = r.computed[own->second];
        *width = found.frameWidth;
        *height = found.frameHeight;
        *faces = found.faces;
        return true;
    }
    auto used = r.appliedByFrame.find(frameId);
    if (used != r.appliedByFrame.end()) {
        // Applied rectangles are already in the applied frame's coordinates.
        *width = 0;
        *height = 0;
        *faces = r.applied[used->second].faces;
        return true;
    }
    return false;
}

void clearResults() {
    Recorder& r = recorder();
    MutexLock lock(r.mutex);
    r.computed.clear();
    r.applied.clear();
    r.facesByFrame.clear();
    r.appliedByFrame.clear();
}

}  // namespace kiv::host
