#pragma once

// A pipeline for context tests: records what reaches it and completes, holds, drops or refuses
// each request as told. Thread-safe; enqueueRequest may block on a gate the test opens.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context/PipelineContext.h"
#include "framework/Buffer.h"
#include "framework/passerRequest.h"
#include "host/services/HostNode.h"
#include "pipeline/IPipeline.h"
#include "runtime/Mutex.h"
#include "tests/support/BoundedWait.h"

namespace kiv::test {

class FakePipeline : public IPipeline {
public:
    enum class Mode {
        Complete,  // completes the request through its owner before returning
        Hold,      // keeps the request; completeHeld() finishes it later
        Drop,      // accepts and forgets it (it never completes)
    };

    // What the pipeline saw of one request.
    struct Seen {
        Buffer* buffer = nullptr;
        buffer_desc_t desc;
        std::vector<unsigned char> bytes;
        int32_t frameId = 0;
        int32_t cancel = 0;
    };

    explicit FakePipeline(const std::string& streamName) : IPipeline(streamName) {}
    ~FakePipeline() override {
        if (mOnDestroy) {
            mOnDestroy();
        }
    }

    // Runs in the destructor, on the thread that releases the last reference.
    void setOnDestroy(std::function<void()> action) { mOnDestroy = std::move(action); }
    // Whether enqueueRequest keeps a Seen record of each request (on by default).
    void setRecording(bool record) {
        MutexLock lock(mMutex);
        mRecording = record;
    }

    int configure() override {
        MutexLock lock(mMutex);
        ++mConfigureCalls;
        return mConfigureResult;
    }

    int flush() override {
        MutexLock lock(mMutex);
        ++mFlushCalls;
        return mFlushResult;
    }

    int enqueueRequest(std::shared_ptr<passerRequest> request) override {
        MutexLock lock(mMutex);
        if (mRecording) {
            Seen seen;
            seen.buffer = request->mOutputBuffers.front();
            seen.desc = *seen.buffer->mDesc;
            seen.bytes.assign(seen.desc.vaddr, seen.desc.vaddr + seen.desc.size);
            seen.frameId = request->mFrameId;
            seen.cancel = request->mCancel;
            mSeen.push_back(std::move(seen));
        }
        ++mEntered;
        mChanged.notify_all();
        boundedWait(mChanged, lock, [this]() KIV_REQUIRES(mMutex) {
            return mBlockedFrom < 0 || mEntered <= mBlockedFrom;
        });
        const int result = mEnqueueResult;
        if (result < 0) {
            return result;
        }
        switch (mMode) {
            case Mode::Complete: {
                lock.unlock();
                Buffer* buffer = request->mOutputBuffers.front();
                host::requestOwner(*request)->mRequestNotifier.notifyMessage(request.get(), buffer);
                break;
            }
            case Mode::Hold:
                mHeld.push_back(std::move(request));
                break;
            case Mode::Drop:
                break;
        }
        return result;
    }

    void setMode(Mode mode) {
        MutexLock lock(mMutex);
        mMode = mode;
    }
    void setEnqueueResult(int result) {
        MutexLock lock(mMutex);
        mEnqueueResult = result;
    }
    void setConfigureResult(int result) {
        MutexLock lock(mMutex);
        mConfigureResult = result;
    }
    void setFlushResult(int result) {
        MutexLock lock(mMutex);
        mFlushResult = result;
    }

    // Requests after the first `count` ones wait inside enqueueRequest until unblock().
    void blockAfter(int count) {
        MutexLock lock(mMutex);
        mBlockedFrom = count;
    }
    void unblock() {
        MutexLock lock(mMutex);
        mBlockedFrom = -1;
        mChanged.notify_all();
    }
    // Waits until `count` requests have entered enqueueRequest.
    void waitEntered(int count) {
        MutexLock lock(mMutex);
        boundedWait(mChanged, lock,
                    [this, count]() KIV_REQUIRES(mMutex) { return mEntered >= count; });
    }

    // Completes every held request through its owner.
    void completeHeld() {
        std::vector<std::shared_ptr<passerRequest>> held;
        {
            MutexLock lock(mMutex);
            held.swap(mHeld);
        }
        for (const std::shared_ptr<passerRequest>& request : held) {
            Buffer* buffer = request->mOutputBuffers.front();
            host::requestOwner(*request)->mRequestNotifier.notifyMessage(request.get(), buffer);
        }
    }

    std::vector<Seen> seen() const {
        MutexLock lock(mMutex);
        return mSeen;
    }
    size_t seenCount() const {
        MutexLock lock(mMutex);
        return mSeen.size();
    }
    int configureCalls() const {
        MutexLock lock(mMutex);
        return mConfigureCalls;
    }
    int flushCalls() const {
        MutexLock lock(mMutex);
        return mFlushCalls;
    }

private:
    mutable Mutex mMutex;
    ConditionVariable mChanged;
    std::function<void()> mOnDestroy;
    bool mRecording KIV_GUARDED_BY(mMutex) = true;
    Mode mMode KIV_GUARDED_BY(mMutex) = Mode::Complete;
    int mEnqueueResult KIV_GUARDED_BY(mMutex) = 0;
    int mConfigureResult KIV_GUARDED_BY(mMutex) = 0;
    int mFlushResult KIV_GUARDED_BY(mMutex) = 0;
    int mBlockedFrom KIV_GUARDED_BY(mMutex) = -1;
    int mEntered KIV_GUARDED_BY(mMutex) = 0;
    int mConfigureCalls KIV_GUARDED_BY(mMutex) = 0;
    int mFlushCalls KIV_GUARDED_BY(mMutex) = 0;
    std::vector<Seen> mSeen KIV_GUARDED_BY(mMutex);
    std::vector<std::shared_ptr<passerRequest>> mHeld KIV_GUARDED_BY(mMutex);
};

}  // namespace kiv::test
