#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/Buffer.h"
#include "framework/PipeLineType.h"
#include "host/services/HostBuffers.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"
#include "tools/kivcam/RunReport.h"

namespace kiv::kivcam {

// Keeps the books of a run: the synthetic frame buffers that the HAL side owns, every frame that
// was enqueued and what became of it. It learns the fate of a frame from three places: the
// result of enqueueBuffer, the HAL completion callback, and the buffer manager's observer (which
// shows the buffers that the library handed back to the manager itself).
//
// One feeding thread calls beginFrame/endFrame; onCompleted and onBufferEvent run on whichever
// thread the library or the framework calls them from. All state is guarded by mMutex, which is
// never held while the buffer manager is called.
class FrameLedger {
public:
    struct Stream {
        PipeLineType type = PIPE_TYPE_PREVIEW;
        std::string name;
        int width = 0;
        int height = 0;
        int format = 0;
    };

    // By default up to this many buffers per stream are made before the feeder waits for one to
    // come back.
    static constexpr size_t kBuffersPerStream = 6;

    FrameLedger(std::vector<Stream> streams, std::chrono::milliseconds bufferWait,
                size_t buffersPerStream = kBuffersPerStream);
    ~FrameLedger();
    FrameLedger(const FrameLedger&) = delete;
    FrameLedger& operator=(const FrameLedger&) = delete;

    // Feeding thread: the entry for the next frame of `stream`, a buffer of the HAL side that no
    // one else holds (waits for one to come back, or makes a new one). The frame is on the books
    // from here on; `frameId` is unique in the run and never 0.
    GraphicBufferEntry* beginFrame(size_t stream, uint8_t cameraId, bool cancelled);
    // Feeding thread: the frame begun last was filled with an image and is enqueued now; its
    // latency counts from here.
    void restampFrame();
    // Feeding thread: enqueueBuffer returned `result` for the frame begun last.
    void endFrame(int result);

    // The HAL completion callback: books the completion and hands the buffer back to the buffer
    // manager.
    void onCompleted(PipeLineType type, Buffer* buffer, void* priv);
    // The buffer manager's observer.
    void onBufferEvent(const host::BufferEvent& event);

    // Makes the waits below give up early once `abort` returns true (polled a few times per
    // tenth of a second). Call before feeding.
    void setAbort(std::function<bool()> abort);

    // Waits until every frame has a known fate, or `timeout` passes; true when all have one.
    bool waitSettled(std::chrono::milliseconds timeout);
    size_t unsettled() const;
    uint64_t completedCount() const;
    // The most frames that were out at once.
    size_t peakUnsettled() const;
    // Closes the books: every frame without a known fate now counts as lost, whatever becomes of
    // it later. Returns how many there were.
    size_t closeBooks();

    // Where a frame of the run stands in its feed: its stream, its place among that stream's
    // frames (0 first), when it was enqueued (steady clock, ns), its camera and its place among
    // the frames of that camera on that stream. Frame n of every stream is fed at once, so the
    // places compare across streams as a HAL's frame numbers do.
    struct FrameRef {
        size_t stream = 0;
        int index = 0;
        int64_t enqueuedNs = 0;
        uint8_t camera = 0;
        int cameraIndex = 0;
    };
    std::map<int32_t, FrameRef> frameRefs() const;

    // What became of the frames of each stream. Call once the session is gone.
    void summarize(RunSummary& summary) const;

private:
    struct Slot;
    struct Frame;

    // Waits on mChanged until `done` holds, `timeout` passes or the abort function says so.
    bool waitLocked(kiv::MutexLock& lock, std::chrono::milliseconds timeout,
                    const std::function<bool()>& done) KIV_REQUIRES(mMutex);
    bool settledLocked(const Frame& frame) const KIV_REQUIRES(mMutex);
    // A new HAL-side buffer for `stream`, with synthetic image memory.
    Slot* makeSlotLocked(size_t stream) KIV_REQUIRES(mMutex);
    void updateLocked(Frame& frame) KIV_REQUIRES(mMutex);
    void releaseSlotLocked(Frame& frame) KIV_REQUIRES(mMutex);

    const std::vector<Stream> mStreams;
    const std::chrono::milliseconds mBufferWait;
    const size_t mBuffersPerStream;
    // Set before feeding, read by the waits on the feeding thread only.
    std::function<bool()> mAbort;

    mutable kiv::Mutex mMutex;
    kiv::ConditionVariable mChanged;
    // The HAL-side buffers of each stream.
    std::vector<std::vector<std::unique_ptr<Slot>>> mSlots KIV_GUARDED_BY(mMutex);
    // Every frame of the run by id.
    std::map<int32_t, Frame> mFrames KIV_GUARDED_BY(mMutex);
    // The library's asynchronous copies still out, to the frame they copy.
    std::map<Buffer*, int32_t> mCopies KIV_GUARDED_BY(mMutex);
    int32_t mNextFrameId KIV_GUARDED_BY(mMutex) = 1;
    // Frames begun per stream.
    std::vector<int> mBegun KIV_GUARDED_BY(mMutex);
    // Frames begun per stream and camera.
    std::map<std::pair<size_t, uint8_t>, int> mBegunByCamera KIV_GUARDED_BY(mMutex);
    // The frame inside enqueueBuffer on the feeding thread (mFeeder), or 0.
    int32_t mFeeding KIV_GUARDED_BY(mMutex) = 0;
    std::thread::id mFeeder KIV_GUARDED_BY(mMutex);
    size_t mUnsettled KIV_GUARDED_BY(mMutex) = 0;
    size_t mPeakUnsettled KIV_GUARDED_BY(mMutex) = 0;
    uint64_t mCompleted KIV_GUARDED_BY(mMutex) = 0;
    uint64_t mDuplicates KIV_GUARDED_BY(mMutex) = 0;
    uint64_t mWrongFrameIds KIV_GUARDED_BY(mMutex) = 0;
};

}  // namespace kiv::kivcam
