#pragma once

// The books of a HAL stand-in that proves every buffer it hands to the library comes back exactly
// once: completed through the HAL callback, refused by enqueueBuffer, gated or dropped (handed
// back to the buffer manager by the library). Shared by the stress tests and the API fuzz target,
// so it depends on the host framework only (no test framework).
//
// It learns what became of a frame from the result of enqueueBuffer, the HAL callback
// (onCompleted) and the buffer manager's observer, which it installs for its lifetime. A frame is
// settled once enqueueBuffer has returned and none of its buffers (the imported one, the
// asynchronous copy) is out of the buffer manager any more; settled frames leave the books, so
// they stay small over any number of frames. Any thread may feed (a HAL callback that enqueues
// the next frame too): beginEnqueue/endEnqueue pair up per thread and nest, so a frame enqueued
// from a callback inside another enqueueBuffer is booked apart from the outer one. adopt, the
// callback and the observer run on any thread. Thread-safe.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/Buffer.h"
#include "framework/BufferManager.h"
#include "framework/PipeLineType.h"
#include "host/services/HostBuffers.h"
#include "runtime/Mutex.h"

namespace kiv::test {

class BufferLedger {
public:
    struct Totals {
        uint64_t enqueued = 0;
        // Came back through the HAL callback (cancelled: of them, sent cancelled).
        uint64_t completed = 0;
        uint64_t cancelled = 0;
        // enqueueBuffer returned -1 and the HAL callback never saw the frame.
        uint64_t refused = 0;
        // Asynchronous frames that the library handed back without making a copy.
        uint64_t gated = 0;
        // Handed back to the buffer manager by the library after it accepted the frame.
        uint64_t dropped = 0;
    };

    BufferLedger() {
        host::setBufferObserver([this](const host::BufferEvent& event) { onBufferEvent(event); });
    }
    ~BufferLedger() { host::setBufferObserver(nullptr); }
    BufferLedger(const BufferLedger&) = delete;
    BufferLedger& operator=(const BufferLedger&) = delete;

    // Around enqueueBuffer, on the thread that calls it. `frameId` is unique among the frames on
    // the books; `owner` tells whose frame it is (a session of the caller's), for unsettled(owner).
    void beginEnqueue(int32_t frameId, PipeLineType type, bool cancelled, int owner) {
        MutexLock lock(mMutex);
        openLocked(frameId, type, owner).cancelled = cancelled;
        mFeeding[std::this_thread::get_id()].push_back(frameId);
    }
    void endEnqueue(int result) {
        MutexLock lock(mMutex);
        auto feeding = mFeeding.find(std::this_thread::get_id());
        if (feeding == mFeeding.end()) {
            violationLocked("endEnqueue without beginEnqueue on its thread");
            return;
        }
        auto it = mFrames.find(feeding->second.back());
        feeding->second.pop_back();
        if (feeding->second.empty()) {
            mFeeding.erase(feeding);
        }
        if (it != mFrames.end()) {
            it->second.result = result;
            it->second.returned = true;
            settleLocked(it);
        }
    }

    // A buffer the caller took from the buffer manager and hands to the library itself (as the
    // framework does when it completes a buffer): on the books as a frame of its own, whose
    // completion carries frame id `frameId`.
    void adopt(Buffer* buffer, int32_t key, int32_t frameId, int owner) {
        MutexLock lock(mMutex);
        Frame& frame = openLocked(key, PIPE_TYPE_NONE, owner);
        frame.frameId = frameId;
        frame.returned = true;
        frame.holders = 1;
        mLive[buffer] = key;
    }

    // The body of the HAL callback: books the completion and hands the buffer back to the buffer
    // manager, as a HAL does.
    void onCompleted(PipeLineType /*type*/, Buffer* buffer, void* priv) {
        {
            MutexLock lock(mMutex);
            auto live = mLive.find(buffer);
            auto it = live == mLive.end() ? mFrames.end() : mFrames.find(live->second);
            if (it == mFrames.end()) {
                violationLocked("a completion carried a buffer that is not out (" +
                                describe(buffer) + ")");
                return;
            }
            Frame& frame = it->second;
            if (++frame.completions > 1) {
                violationLocked("frame " + std::to_string(it->first) + " completed twice");
            }
            const int32_t expected = frame.frameId != kNone ? frame.frameId : it->first;
            if (priv != nullptr && *static_cast<int32_t*>(priv) != expected) {
                violationLocked("frame " + std::to_string(it->first) + " completed as frame " +
                                std::to_string(*static_cast<int32_t*>(priv)));
            }
        }
        BufferManager* manager = BufferManager::getInstance();
        if (manager == nullptr) {
            MutexLock lock(mMutex);
            violationLocked("a completion arrived while there was no buffer manager");
            return;
        }
        halReturning() = true;
        manager->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
        halReturning() = false;
    }

    // A HAL callback ran when it must not have (after stop returned, or after the session was
    // destroyed).
    void noteLateCallback(const std::string& what) {
        MutexLock lock(mMutex);
        violationLocked("a callback ran " + what);
    }

    // Waits until the library is done with `entry` (its imported buffer is back); false on
    // timeout.
    bool waitEntryFree(const GraphicBufferEntry* entry, std::chrono::milliseconds timeout) {
        MutexLock lock(mMutex);
        return mChanged.wait_for(
            lock, timeout, [&]() KIV_REQUIRES(mMutex) { return mBusyEntries.count(entry) == 0; });
    }

    // Frames on the books that are not settled yet, of `owner` or of anyone (-1).
    size_t unsettled(int owner = -1) const {
        MutexLock lock(mMutex);
        return unsettledLocked(owner);
    }
    // Waits until no frame of `owner` (of anyone: -1) is unsettled; false on timeout.
    bool waitSettled(std::chrono::milliseconds timeout, int owner = -1) {
        MutexLock lock(mMutex);
        return mChanged.wait_for(
            lock, timeout, [&]() KIV_REQUIRES(mMutex) { return unsettledLocked(owner) == 0; });
    }

    // The unsettled frames of `owner` (of anyone: -1), one line each, for a failure message.
    std::string describeUnsettled(int owner = -1) const {
        MutexLock lock(mMutex);
        std::string text;
        for (const auto& [key, frame] : mFrames) {
            if (owner >= 0 && frame.owner != owner) {
                continue;
            }
            text += "  frame " + std::to_string(key) + " type " + std::to_string(frame.type) +
                    (frame.returned ? " enqueue returned " + std::to_string(frame.result)
                                    : " inside enqueue") +
                    ", " + std::to_string(frame.holders) + " buffers out" +
                    (frame.copied ? " (copied)" : "") + ", " + std::to_string(frame.completions) +
                    " completions\n";
        }
        return text;
    }

    Totals totals() const {
        MutexLock lock(mMutex);
        return mTotals;
    }
    // The first broken rule found so far; empty while every buffer came back once. The buffer
    // manager's refused returns count too: they are buffers handed back twice.
    std::string violation() const {
        {
            MutexLock lock(mMutex);
            if (!mViolation.empty()) {
                return mViolation;
            }
        }
        const uint64_t refused = host::bufferStats().refusedReturns;
        if (refused != 0) {
            return std::to_string(refused) +
                   " buffers were handed back to the buffer manager twice";
        }
        return {};
    }

    // True on the thread that is handing a completed buffer back for the HAL.
    static bool& halReturning() {
        thread_local bool returning = false;
        return returning;
    }

private:
    static constexpr int32_t kNone = INT32_MIN;

    struct Frame {
        PipeLineType type = PIPE_TYPE_NONE;
        // The frame id its completion carries when it differs from its key (adopted buffers).
        int32_t frameId = kNone;
        int owner = 0;
        bool cancelled = false;
        // enqueueBuffer has returned, with `result`.
        bool returned = false;
        int result = 0;
        // The library made an asynchronous copy of it.
        bool copied = false;
        // Buffers of this frame out of the buffer manager.
        int holders = 0;
        int completions = 0;
    };
    using FrameMap = std::unordered_map<int32_t, Frame>;

    void onBufferEvent(const host::BufferEvent& event) {
        MutexLock lock(mMutex);
        if (event.kind != host::BufferEvent::Kind::Returned) {
            // Only imports and gets inside enqueueBuffer belong to a frame, to the innermost one
            // of that thread; a get of the caller's own is adopted afterwards.
            auto feeding = mFeeding.find(std::this_thread::get_id());
            if (feeding == mFeeding.end()) {
                return;
            }
            const int32_t key = feeding->second.back();
            auto it = mFrames.find(key);
            if (it == mFrames.end()) {
                return;
            }
            mLive[event.buffer] = key;
            ++it->second.holders;
            if (event.kind == host::BufferEvent::Kind::Got) {
                it->second.copied = true;
            } else if (event.buffer->mEntry != nullptr) {
                // Still the feeder's to read: the buffer cannot have been returned yet.
                mEntries[event.buffer] = event.buffer->mEntry;
                mBusyEntries.insert(event.buffer->mEntry);
            }
            return;
        }
        auto entry = mEntries.find(event.buffer);
        if (entry != mEntries.end()) {
            mBusyEntries.erase(entry->second);
            mEntries.erase(entry);
            mChanged.notify_all();
        }
        auto live = mLive.find(event.buffer);
        if (live == mLive.end()) {
            return;
        }
        auto it = mFrames.find(live->second);
        mLive.erase(live);
        if (it != mFrames.end()) {
            --it->second.holders;
            settleLocked(it);
        }
    }

    Frame& openLocked(int32_t key, PipeLineType type, int owner) KIV_REQUIRES(mMutex) {
        Frame& frame = mFrames[key];
        frame = Frame();
        frame.type = type;
        frame.owner = owner;
        ++mTotals.enqueued;
        return frame;
    }

    void settleLocked(FrameMap::iterator it) KIV_REQUIRES(mMutex) {
        const Frame& frame = it->second;
        if (!frame.returned || frame.holders > 0) {
            return;
        }
        if (frame.completions > 0) {
            ++mTotals.completed;
            mTotals.cancelled += frame.cancelled ? 1 : 0;
        } else if (frame.result < 0) {
            ++mTotals.refused;
        } else if (frame.type == PIPE_TYPE_ASYNC && !frame.copied) {
            ++mTotals.gated;
        } else {
            ++mTotals.dropped;
        }
        mFrames.erase(it);
        mChanged.notify_all();
    }

    size_t unsettledLocked(int owner) const KIV_REQUIRES(mMutex) {
        if (owner < 0) {
            return mFrames.size();
        }
        size_t count = 0;
        for (const auto& entry : mFrames) {
            count += entry.second.owner == owner ? 1 : 0;
        }
        return count;
    }

    void violationLocked(const std::string& what) KIV_REQUIRES(mMutex) {
        if (mViolation.empty()) {
            mViolation = what;
        }
    }

    static std::string describe(const Buffer* buffer) {
        char text[32];
        snprintf(text, sizeof(text), "%p", static_cast<const void*>(buffer));
        return text;
    }

    mutable Mutex mMutex;
    ConditionVariable mChanged;
    FrameMap mFrames KIV_GUARDED_BY(mMutex);
    // Buffers out of the buffer manager, to the frame they carry.
    std::unordered_map<Buffer*, int32_t> mLive KIV_GUARDED_BY(mMutex);
    // Imported buffers out, to their entry, and the entries the library may still read.
    std::unordered_map<Buffer*, const GraphicBufferEntry*> mEntries KIV_GUARDED_BY(mMutex);
    std::unordered_set<const GraphicBufferEntry*> mBusyEntries KIV_GUARDED_BY(mMutex);
    // Per thread inside enqueueBuffer, its frames, innermost last.
    std::unordered_map<std::thread::id, std::vector<int32_t>> mFeeding KIV_GUARDED_BY(mMutex);
    Totals mTotals KIV_GUARDED_BY(mMutex);
    std::string mViolation KIV_GUARDED_BY(mMutex);
};

}  // namespace kiv::test
