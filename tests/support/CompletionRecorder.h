#pragma once

// Records what reaches a completion callback: a HAL's (CameraSession::mCallback) or a context's
// (PipelineContext::mCallback), which share one signature, or the host's hook for requests that
// no context owns. Thread-safe; completions may arrive on any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "framework/Buffer.h"
#include "framework/BufferManager.h"
#include "framework/PipeLineType.h"
#include "framework/passerRequest.h"
#include "host/services/HostBuffers.h"
#include "runtime/Mutex.h"
#include "tests/support/BoundedWait.h"

namespace kiv::test {

// True while a recorder hands a buffer back on this thread, as the HAL does, so that
// buffer-manager observers can tell the HAL's returns from the library's.
inline bool& halReturningOnThisThread() {
    thread_local bool returning = false;
    return returning;
}

// Each completion with what its buffer's descriptor said at the time, and the thread it came on.
// By default each buffer then goes back to the buffer manager, as the receiver of a completed
// buffer does; the options keep it, hand it on to the test's own books, keep count only (for
// runs of any length), or hold the first completion inside the callback until the test
// releases it.
class CompletionRecorder {
public:
    struct Options {
        // Hand each completed buffer back to the buffer manager.
        bool returnBuffers = true;
        // Keep the first completion inside the callback until release().
        bool holdFirst = false;
        // Count completions without keeping them (completions() stays empty).
        bool countOnly = false;
        // Called with each completion once it is recorded (a ledger that books and returns it).
        std::function<void(PipeLineType, Buffer*, void*)> then;

        // The buffers stay with the test.
        static Options keepingBuffers() {
            Options options;
            options.returnBuffers = false;
            return options;
        }
        // The first completion waits inside the callback until release().
        static Options holdingFirst() {
            Options options;
            options.holdFirst = true;
            return options;
        }
        // Counted only, and handed to `books`, which takes the buffers.
        static Options bookedBy(std::function<void(PipeLineType, Buffer*, void*)> books) {
            Options options;
            options.returnBuffers = false;
            options.countOnly = true;
            options.then = std::move(books);
            return options;
        }
    };

    struct Completion {
        PipeLineType type;
        Buffer* buffer;
        bool privNull;
        // The frame id behind priv, or -1 without one.
        int32_t frameId;
        int32_t descFrameId;
        uint8_t cameraId;
        int32_t frameType;
        int32_t streamType;
        uint64_t graphicHandle;
        bool imported;
        // A request completion that was cancelled (always false for callback completions).
        bool cancelled;
        std::thread::id thread;
    };

    CompletionRecorder() : CompletionRecorder(Options{}) {}
    explicit CompletionRecorder(Options options) : mOptions(options) {}

    // The callback to assign; `returnBuffers` overrides the option for this callback alone.
    std::function<void(PipeLineType, Buffer*, void*)> callback() {
        return callback(mOptions.returnBuffers);
    }
    std::function<void(PipeLineType, Buffer*, void*)> callback(bool returnBuffers) {
        return [this, returnBuffers](PipeLineType type, Buffer* buffer, void* priv) {
            record(type, buffer, priv, returnBuffers);
        };
    }

    // The hook for host::setOrphanCompletionHook: records requests that no context owns, with
    // their frame id and whether they were cancelled.
    std::function<void(passerRequest*, Buffer*)> orphanHook() {
        return [this](passerRequest* request, Buffer* buffer) {
            Completion done = describe(PIPE_TYPE_NONE, buffer, nullptr);
            done.frameId = request->mFrameId;
            done.cancelled = request->mCancel != 0;
            keep(done);
        };
    }

    std::vector<Completion> completions() const {
        MutexLock lock(mMutex);
        return mCompletions;
    }
    size_t count() const {
        MutexLock lock(mMutex);
        return mCount;
    }

    // Waits until `done` holds for the completions so far; false, with a test failure, if it
    // never does.
    bool waitUntil(const std::function<bool(const std::vector<Completion>&)>& done) {
        MutexLock lock(mMutex);
        return boundedWait(mChanged, lock,
                           [&]() KIV_REQUIRES(mMutex) { return done(mCompletions); });
    }
    bool waitForCount(size_t n) {
        MutexLock lock(mMutex);
        return boundedWait(mChanged, lock, [&]() KIV_REQUIRES(mMutex) { return mCount >= n; });
    }

    // With holdFirst: waits until the first completion is inside the callback (false, with a
    // test failure, if none comes), and lets it go on.
    bool waitEntered() { return boundedWait(mEnteredFuture); }
    void release() { mRelease.set_value(); }

    // From here on every completion counts as late (the test's stop returned, or its session is
    // gone).
    void close() { mClosed.store(true); }
    int lateCount() const { return mLate.load(); }
    // Completions inside the callback right now.
    int activeCount() const { return mActive.load(); }

private:
    void record(PipeLineType type, Buffer* buffer, void* priv, bool returnBuffer) {
        if (mClosed.load()) {
            ++mLate;
        }
        ++mActive;
        if (mOptions.holdFirst && !mFirst.exchange(true)) {
            mEntered.set_value();
            boundedWait(mRelease.get_future());
        }
        // Read before the buffer goes back: from then on it is the buffer manager's.
        const Completion done = describe(type, buffer, priv);
        if (returnBuffer && buffer != nullptr) {
            halReturningOnThisThread() = true;
            BufferManager::getInstance()->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
            halReturningOnThisThread() = false;
        }
        if (mOptions.then) {
            mOptions.then(type, buffer, priv);
        }
        --mActive;
        keep(done);
    }

    static Completion describe(PipeLineType type, Buffer* buffer, void* priv) {
        Completion done{};
        done.type = type;
        done.buffer = buffer;
        done.privNull = priv == nullptr;
        done.frameId = priv == nullptr ? -1 : *static_cast<int32_t*>(priv);
        if (buffer != nullptr && buffer->mDesc != nullptr) {
            done.descFrameId = buffer->mDesc->frameId;
            done.cameraId = buffer->mDesc->cameraId;
            done.frameType = buffer->mDesc->frameType;
            done.streamType = buffer->mDesc->streamType;
            done.graphicHandle = buffer->mDesc->graphicHandle;
            done.imported = host::isImportedBuffer(buffer);
        }
        done.thread = std::this_thread::get_id();
        return done;
    }

    void keep(const Completion& done) {
        {
            MutexLock lock(mMutex);
            ++mCount;
            if (!mOptions.countOnly) {
                mCompletions.push_back(done);
            }
        }
        mChanged.notify_all();
    }

    const Options mOptions;
    mutable Mutex mMutex;
    ConditionVariable mChanged;
    std::vector<Completion> mCompletions KIV_GUARDED_BY(mMutex);
    size_t mCount KIV_GUARDED_BY(mMutex) = 0;
    std::atomic<bool> mClosed{false};
    std::atomic<int> mLate{0};
    std::atomic<int> mActive{0};
    // holdFirst: set by the first completion, which fulfils mEntered and waits for mRelease.
    std::atomic<bool> mFirst{false};
    std::promise<void> mEntered;
    std::future<void> mEnteredFuture = mEntered.get_future();
    std::promise<void> mRelease;
};

}  // namespace kiv::test
