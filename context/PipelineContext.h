#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/Buffer.h"
#include "framework/BufferManager.h"
#include "framework/ConfigRecords.h"
#include "framework/PipeLineType.h"
#include "framework/passerRequest.h"
#include "pipeline/IPipeline.h"
#include "runtime/Export.h"
#include "runtime/LifetimeGuard.h"
#include "runtime/MsgNotifier.h"
#include "runtime/Mutex.h"
#include "runtime/SharedSlot.h"
#include "runtime/SpareSlots.h"
#include "runtime/SpinLock.h"
#include "runtime/ThreadAnnotations.h"
#include "runtime/ThreadPool.h"

namespace kiv {

// A filled asynchronous copy waiting for a context's worker, with the caller's info list. Outside
// the class so that what the library instantiates for it stays out of the exported names.
struct QueuedAsyncCopy {
    Buffer* buffer = nullptr;
    std::vector<kiv_info_t>* infos = nullptr;
};

// The copies waiting for a context's worker, oldest first, in a ring of fixed size: queueing one
// never allocates. Kept for its bound (at most kCapacity copies wait; the oldest gives way), not
// for speed: a push and pop cost 1.46 ns against a std::deque's 1.59 ns (BM_AsyncCopyRing).
class AsyncCopyRing {
public:
    static constexpr size_t kCapacity = 4;

    bool empty() const { return mCount == 0; }
    bool full() const { return mCount == kCapacity; }
    // The ring must not be full.
    void push(const QueuedAsyncCopy& copy) {
        mSlots[(mFirst + mCount) % kCapacity] = copy;
        ++mCount;
    }
    // The ring must not be empty.
    QueuedAsyncCopy pop() {
        const QueuedAsyncCopy oldest = mSlots[mFirst];
        mFirst = (mFirst + 1) % kCapacity;
        --mCount;
        return oldest;
    }

private:
    std::array<QueuedAsyncCopy, kCapacity> mSlots{};
    size_t mFirst = 0;
    size_t mCount = 0;
};

// Stands between the session and one pipeline: turns buffers into requests, runs the
// asynchronous stream type on its own one-worker pool behind the face-detection gate, and hands
// completed buffers to mCallback. Always held through the shared pointer that create() returns.
// configure and flush lock mMutex; request runs on the caller's thread (the session serialises
// it); bufferCompleted runs on whichever thread completes a buffer and takes no lock.
//
// The framework reaches a context through the requests it made, so a context made by create()
// outlives every one of them: when its last shared pointer goes, it drops its pipeline and drains
// its pool at once, but its memory is freed only when the last of its requests has been released
// (on the thread that releases it). A request released without having completed is completed
// then, as cancelled, so that its buffer comes back.
class KIV_EXPORT PipelineContext : public std::enable_shared_from_this<PipelineContext> {
public:
    using Callback = std::function<void(PipeLineType, Buffer*, void*)>;

    static std::shared_ptr<PipelineContext> create(const std::string& name);

    PipelineContext();
    ~PipelineContext();
    PipelineContext(const PipelineContext&) = delete;
    PipelineContext& operator=(const PipelineContext&) = delete;

    void addPipeline(std::shared_ptr<IPipeline> pipe, bool flag);
    void removePipeline(std::shared_ptr<IPipeline> pipe);
    int configure();
    int flush();
    int allocateBuffers() { return 0; }
    int freeBuffers() { return 0; }

    int request(Buffer* buffer, unsigned char cameraIndex, void* priv);
    std::shared_ptr<passerRequest> createInternalRequest(Buffer* buffer, unsigned int cameraIndex,
                                                         std::vector<kiv_info_t>* infos);
    void bufferCompleted(Buffer* buffer, void* priv);

    // Hands a buffer that nobody will receive back to the buffer manager, when there is one
    // (one level-1 line otherwise).
    static void returnToBufferManager(Buffer* buffer);

    // One completion listener per request in flight, keyed by the request's address; the
    // completion takes it off (a request completes once).
    MsgNotifier<passerRequest*, Buffer*, NotifierDelivery::Once> mRequestNotifier;
    // Where completed buffers go; set before the first request (the session does it in start).
    Callback mCallback;

    // The context's pipeline, or null; safe from any thread.
    std::shared_ptr<IPipeline> pipeline() const;

    // For tests and tools only: read-only views that no part of the library relies on.
    PipeLineType pipeType() const { return mPipeType; }
    int32_t fdStatusFlag() const { return FdStatusFlag.load(); }
    const ThreadPool* threadPool() const { return mThreadPool.get(); }
    const std::map<std::string, PipeLineType>& nameTypeMap() const { return mNameTypeMap; }
    const std::string& name() const { return mName; }
    // Requests made by this context that have not been released yet (0 for a context that
    // create() did not make).
    int liveRequestCount() const;
    // For tests only: the worker pool itself, to put jobs of a test's own on the worker.
    ThreadPool* threadPoolForTesting() { return mThreadPool.get(); }

    // At most this many asynchronous copies wait for the worker; a frame that arrives while
    // they are queued replaces the oldest, which goes back to the buffer manager.
    static constexpr size_t kMaxQueuedAsyncCopies = AsyncCopyRing::kCapacity;

private:
    // Owns the copy of an asynchronous frame until its job hands it to the pipeline; returns it
    // to the buffer manager otherwise (job dropped by flush, destroyed unrun, or refused).
    class KIV_LOCAL AsyncCopy;
    // A queued job; runs on the oldest queued copy.
    class KIV_LOCAL AsyncSlot;
    using QueuedCopy = QueuedAsyncCopy;
    // Deleters of the shared pointers create() and createInternalRequest() make.
    struct KIV_LOCAL ContextDeleter;
    struct KIV_LOCAL RequestDeleter;

    // Drops the pipeline and drains the pool; the rest of the context stays usable for the
    // completions still to come. Idempotent.
    KIV_LOCAL void teardown();
    // A request is being released: completes it as cancelled when it never completed.
    KIV_LOCAL void requestReleased(passerRequest* request);
    // A request for a new frame: a released one made new again, or a new one.
    KIV_LOCAL passerRequest* makeRequest();
    // Makes a released request new and keeps it, with its vectors' storage, for a later frame;
    // deletes it when enough are kept.
    KIV_LOCAL void recycleRequest(passerRequest* request);
    // Takes the listeners this context put on the global bus off it.
    KIV_LOCAL void removeBusListenersLocked() KIV_REQUIRES(mMutex);

    // The asynchronous branch of request().
    KIV_LOCAL int requestAsync(Buffer* buffer, void* priv);
    // Whether the frame's memory can be copied; one line naming the cause when it cannot.
    KIV_LOCAL static bool copyable(const GraphicBufferEntry& entry);
    // A buffer of the manager's holding a copy of the frame, or null (one line; nothing held).
    KIV_LOCAL static Buffer* copyFrame(BufferManager& bm, const buffer_desc_t& source,
                                       const GraphicBufferEntry& entry);
    // Queues a filled copy for the worker, dropping the oldest when the queue is full; -1 when
    // the job could not be queued (the copy went back).
    KIV_LOCAL int queueAsyncCopy(Buffer* copy, std::vector<kiv_info_t>* infos);
    // Takes the oldest queued copy; false when none is queued.
    KIV_LOCAL bool takeQueuedCopy(QueuedCopy& taken);
    // Body of the asynchronous job, on the context's worker.
    KIV_LOCAL int runAsyncJob(AsyncCopy copy, std::vector<kiv_info_t>* infos);
    // Hands one completed buffer to mCallback.
    KIV_LOCAL void deliverCompletion(Buffer* buffer, int32_t frameId);

    // The context's pipeline; read by the asynchronous job on the worker and by completions while
    // removePipeline or the teardown may drop it, so it is loaded and stored atomically.
    SharedSlot<IPipeline> mIPipe;
    std::map<std::string, PipeLineType> mNameTypeMap;
    PipeLineType mPipeType = PIPE_TYPE_NONE;
    // Face-detection gate: while non-zero, asynchronous buffers go straight back to the buffer
    // manager.
    std::atomic<int32_t> FdStatusFlag{0};
    std::string mName;
    Mutex mMutex;
    std::unique_ptr<ThreadPool> mThreadPool;
    // Liveness of this context for the listener it leaves on the global bus.
    std::shared_ptr<LifetimeGuard> mGuard;
    // Filled copies waiting for the worker, oldest first, each with its info list; as many as
    // there are queued jobs. The lock is innermost and held for a ring push or pop (no
    // allocation, log line or call under it); taken by the feeding thread and the worker, one
    // at a time nearly always, where a spin lock costs 6.4 ns against std::mutex's 14.4 ns.
    SpinLock mQueueLock;
    AsyncCopyRing mQueuedCopies KIV_GUARDED_BY(mQueueLock);
    // Ids of the listeners this context put on the global bus; guarded by mMutex.
    std::vector<int32_t> mBusListenerIds KIV_GUARDED_BY(mMutex);
    // This context's memory, for the requests to share (empty for a context that create() did
    // not make). Shared by the handle create() returns and by every request not yet released;
    // the last of them frees the context, on its own thread.
    std::weak_ptr<void> mMemory;
    // Asynchronous jobs queued or running: each holds a share of mMemory too (a job may still be
    // queued when the context's owner goes from inside an earlier job), which liveRequestCount
    // leaves out.
    std::atomic<int> mJobHolds{0};
    std::atomic<bool> mTornDown{false};
    // Released requests kept for the next frames: a frame then allocates neither the request
    // nor its two buffer vectors (25.6 ns against 60.6 ns for a new request, BM_SpareRequest;
    // most of the synchronous frame's drop from 2,795 to 2,283 instructions). More than one, for
    // requests that overlap (nodes on their own threads, the asynchronous stream).
    SpareSlots<passerRequest, 4> mSpareRequests;
    // Whether the one line for completions that found no mCallback was written since the last
    // configure.
    std::atomic<bool> mWarnedNoCallback{false};
};

}  // namespace kiv
