#include "context/PipelineContext.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "framework/BufferManager.h"
#include "framework/CameraUtils.h"
#include "framework/KivMsgBus.h"
#include "framework/Platform.h"
#include "runtime/BlockStock.h"
#include "runtime/CamTrace.h"
#include "runtime/KivLog.h"

namespace kiv {

void PipelineContext::returnToBufferManager(Buffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    BufferManager* bm = BufferManager::getInstance();
    if (bm == nullptr) {
        KIV_LOG(kContextTag, 1, "no buffer manager, buffer %p not returned",
                static_cast<void*>(buffer));
        return;
    }
    bm->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
}

class PipelineContext::AsyncCopy {
public:
    explicit AsyncCopy(Buffer* buffer) : mBuffer(buffer) {}
    AsyncCopy(AsyncCopy&& other) noexcept : mBuffer(std::exchange(other.mBuffer, nullptr)) {}
    AsyncCopy& operator=(AsyncCopy&&) = delete;
    AsyncCopy(const AsyncCopy&) = delete;
    AsyncCopy& operator=(const AsyncCopy&) = delete;
    ~AsyncCopy() { returnToBufferManager(mBuffer); }

    Buffer* get() const { return mBuffer; }
    // The pipeline took the copy: its completion now goes out through mCallback.
    void handedOver() { mBuffer = nullptr; }

private:
    Buffer* mBuffer;
};

// Tears the context down when its handle goes; its memory goes with the last request.
struct PipelineContext::ContextDeleter {
    // The handle's share of the context's memory.
    mutable std::shared_ptr<void> memory;
    void operator()(PipelineContext* context) const {
        context->teardown();
        memory.reset();
    }
};

struct PipelineContext::RequestDeleter {
    PipelineContext* context;
    // The request's share of the context's memory, so that the context outlives it; empty for a
    // context that create() did not make.
    mutable std::shared_ptr<void> memory;
    // Set by the request's listener when it delivers the completion, so that the release need
    // not ask the notifier. Written while a reference is held and read after the last one went;
    // the reference count orders the two.
    mutable bool completed = false;
    void operator()(passerRequest* request) const {
        if (!completed) {
            context->requestReleased(request);
        }
        context->recycleRequest(request);
        // Last, as it may free the context (and the request kept in it).
        memory.reset();
    }
};

namespace {

// The stock's allocator for a request's control block, which must fit one of the stock's blocks:
// one that outgrew it (a larger deleter) would make every frame allocate, so it fails the build.
template <typename T>
struct RequestBlockAllocator : StockAllocator<T> {
    template <typename U>
    struct rebind {
        using other = RequestBlockAllocator<U>;
    };
    RequestBlockAllocator() noexcept = default;
    template <typename U>
    RequestBlockAllocator(const RequestBlockAllocator<U>& /*other*/) noexcept {}
    T* allocate(size_t n) {
        static_assert(StockAllocator<T>::kFits, "a request's control block outgrew the stock's");
        return StockAllocator<T>::allocate(n);
    }
};

}  // namespace

// One queued asynchronous job. It runs on the oldest queued copy; destroyed without running (a
// flush dropped it, or the pool was destroyed with it), it gives that copy back. It holds the
// context's memory until it is done: a job may still be queued when the context's owner goes
// from inside an earlier job (a session dropped in its callback on this worker), and the
// worker, detached then, runs it afterwards.
class PipelineContext::AsyncSlot {
public:
    explicit AsyncSlot(PipelineContext* context)
        : mContext(context), mMemory(context->mMemory.lock()) {
        context->mJobHolds.fetch_add(1, std::memory_order_relaxed);
    }
    AsyncSlot(AsyncSlot&& other) noexcept
        : mContext(std::exchange(other.mContext, nullptr)), mMemory(std::move(other.mMemory)) {}
    AsyncSlot& operator=(AsyncSlot&&) = delete;
    AsyncSlot(const AsyncSlot&) = delete;
    AsyncSlot& operator=(const AsyncSlot&) = delete;
    ~AsyncSlot() {
        if (mContext == nullptr) {
            return;
        }
        QueuedCopy copy;
        if (mContext->takeQueuedCopy(copy)) {
            returnToBufferManager(copy.buffer);
        }
        release(std::exchange(mContext, nullptr));
    }

    int run() {
        PipelineContext* context = std::exchange(mContext, nullptr);
        QueuedCopy copy;
        int result = 0;
        if (context->takeQueuedCopy(copy)) {
            result = context->runAsyncJob(AsyncCopy(copy.buffer), copy.infos);
        }
        release(context);
        return result;
    }

private:
    void release(PipelineContext* context) {
        context->mJobHolds.fetch_sub(1, std::memory_order_relaxed);
        // Last, as it may free the context.
        mMemory.reset();
    }

    PipelineContext* mContext;
    // The job's share of the context's memory; empty for a context that create() did not make.
    std::shared_ptr<void> mMemory;
};

std::shared_ptr<PipelineContext> PipelineContext::create(const std::string& name) {
    auto* context = new PipelineContext();
    context->mName = name;
    // Owned as memory alone (void, so that only the handle below connects the context's
    // enable_shared_from_this): the handle and every request share it.
    std::shared_ptr<void> memory(static_cast<void*>(context),
                                 [](void* made) { delete static_cast<PipelineContext*>(made); });
    context->mMemory = memory;
    return std::shared_ptr<PipelineContext>(context, ContextDeleter{std::move(memory)});
}

int PipelineContext::liveRequestCount() const {
    const long shares = mMemory.use_count();
    if (shares == 0) {
        return 0;
    }
    // One share is the handle's while the context has not been torn down; the jobs' are not
    // requests.
    return static_cast<int>(shares) - (mTornDown.load() ? 0 : 1) - mJobHolds.load();
}

void PipelineContext::teardown() {
    if (mTornDown.exchange(true)) {
        return;
    }
    // Held across the pool's join and released last, here: a running job's reference is then
    // never the pipeline's last, so the pipeline and its nodes are not destroyed on the worker,
    // whose node stops would join the node threads, one of which may be this thread, waiting
    // for that worker (the owner dropped inside a callback on a node's thread).
    std::shared_ptr<IPipeline> pipeline = mIPipe.load();
    mIPipe.store(nullptr);
    // Runs every job still queued; they find no pipeline and give their copies back. A job that
    // is running keeps its own reference to the pipeline until it ends. Completions that arrive
    // meanwhile, or later from a pipeline held elsewhere, reach the context as usual. Torn down
    // by one of its own jobs (the owner went inside a callback on the worker), the pool cannot
    // be joined and its worker would run the queued jobs after the teardown: they are dropped
    // here instead and give their copies back now.
    if (mThreadPool && mThreadPool->onWorker()) {
        mThreadPool->clearPendingTasks();
    }
    mThreadPool.reset();
    pipeline.reset();
    // The listeners this context left on the global bus go (a session destroyed without stop
    // would otherwise leave one per context for ever), and a delivery already under way is a
    // no-op from here on.
    {
        MutexLock lock(mMutex);
        removeBusListenersLocked();
    }
    mGuard->retire();
}

void PipelineContext::removeBusListenersLocked() {
    // Only this context's own listeners: other contexts' gates keep following the bus.
    for (const int32_t id : mBusListenerIds) {
        gKivMsgBus.removeListener(GLOBAL_EVENT_SDK_FLAG, id, this);
    }
    mBusListenerIds.clear();
}

void PipelineContext::requestReleased(passerRequest* request) {
    // Still registered: nothing completed the request and nothing can any more (no node took
    // it, or the framework let go of it). Completing it now gives its buffer back.
    if (mRequestNotifier.listenerCount(request) == 0) {
        return;
    }
    Buffer* buffer = request->mOutputBuffers.empty() ? nullptr : request->mOutputBuffers.front();
    KIV_LOG_FN(kContextTag, 1, "request",
               "frame %d camera %d reached no node, completed as cancelled", request->mFrameId,
               buffer != nullptr && buffer->mDesc != nullptr ? buffer->mDesc->cameraId : 0);
    request->mCancel = 1;
    mRequestNotifier.notifyMessage(request, buffer);
}

passerRequest* PipelineContext::makeRequest() {
    if (passerRequest* spare = mSpareRequests.take()) {
        return spare;
    }
    return new passerRequest(this);
}

void PipelineContext::recycleRequest(passerRequest* request) {
    // Made new in place, on the releasing thread, so that the next frame only fills it in; the
    // vectors keep their storage across.
    std::vector<Buffer*> inputs = std::move(request->mInputBuffers);
    std::vector<Buffer*> outputs = std::move(request->mOutputBuffers);
    inputs.clear();
    outputs.clear();
    request->~passerRequest();
    new (request) passerRequest(this);
    request->mInputBuffers = std::move(inputs);
    request->mOutputBuffers = std::move(outputs);
    if (!mSpareRequests.keep(request)) {
        delete request;
    }
}

PipelineContext::PipelineContext() : mGuard(LifetimeGuard::make()) {
    fillStreamNameTable(mNameTypeMap);
    KIV_LOG_FN(kContextTag, 4, "PipelineContext",
               "mNameTypeMap[preview_stream]:%d, mNameTypeMap[capture_stream]:%d, "
               "mNameTypeMap[callback_stream]:%d,mNameTypeMap[async_stream]:%d, "
               "mNameTypeMap[reprocess_stream]:%d, mNameTypeMap[video_stream]:%d,"
               "mNameTypeMap[nozsl_stream]:%d, mNameTypeMap[raw_stream]:%d, "
               "mNameTypeMap[preview_video_stream]:%d, mNameTypeMap[raw_video_stream]:%d "
               "mNameTypeMap[preview_raw_stream]: %d",
               mNameTypeMap["preview_stream"], mNameTypeMap["capture_stream"],
               mNameTypeMap["callback_stream"], mNameTypeMap["async_stream"],
               mNameTypeMap["reprocess_stream"], mNameTypeMap["video_stream"],
               mNameTypeMap["nozsl_stream"], mNameTypeMap["raw_stream"],
               mNameTypeMap["preview_video_stream"], mNameTypeMap["raw_video_stream"],
               mNameTypeMap["preview_raw_stream"]);
    KIV_LOG_FN(kContextTag, 4, "PipelineContext", "E %p", static_cast<void*>(this));
}

PipelineContext::~PipelineContext() {
    teardown();
    KIV_LOG_FN(kContextTag, 4, "~PipelineContext", "E %p", static_cast<void*>(this));
}

std::shared_ptr<IPipeline> PipelineContext::pipeline() const {
    return mIPipe.load();
}

void PipelineContext::addPipeline(std::shared_ptr<IPipeline> pipe, bool /*flag*/) {
    if (!pipe) {
        KIV_LOG(kContextTag, 1, "addPipeline without a pipeline, ignored");
        return;
    }
    const std::string streamName = pipe->getID();
    mPipeType = mNameTypeMap[streamName];
    // A context owns one pool: an earlier one runs its queued jobs (with the earlier pipeline)
    // and is joined before the new one replaces it.
    mThreadPool.reset();
    try {
        mThreadPool = std::make_unique<ThreadPool>(1, streamName.c_str());
    } catch (const std::exception& error) {
        KIV_LOG(kContextTag, 1, "addPipeline %s: no worker pool: %s", streamName.c_str(),
                error.what());
    }
    if (!mThreadPool || mThreadPool->workerCount() != 1) {
        // Without its worker the context could not run asynchronous jobs: it stays without a
        // pipeline, which its creator sees (pipeline() is null) and refuses.
        KIV_LOG(kContextTag, 1, "addPipeline %s: the worker could not start, pipeline not added",
                streamName.c_str());
        mThreadPool.reset();
        return;
    }
    KIV_LOG(kContextTag, 4, "addPipeline mPipeType %d, %p", mPipeType,
            static_cast<void*>(&mPipeType));
    mIPipe.store(std::move(pipe));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes the pipeline by value.
void PipelineContext::removePipeline(std::shared_ptr<IPipeline> /*pipe*/) {
    mIPipe.store(nullptr);
}

int PipelineContext::configure() {
    KIV_LOG(kContextTag, 4, "pipeline configure E");
    MutexLock lock(mMutex);
    int result = 0;
    if (std::shared_ptr<IPipeline> pipe = mIPipe.load()) {
        result = pipe->configure();
    }
    KIV_LOG(kContextTag, 4, "pipeline configure X %d", result);
    if (mPipeType == PIPE_TYPE_ASYNC) {
        // The listener outlives this context when no flush removes it; the guard makes it a
        // no-op once the context is torn down.
        const int32_t id = gKivMsgBus.registerEvent(
            GLOBAL_EVENT_SDK_FLAG,
            [guard = mGuard](KivGlobalMsg_t& msg, void* priv) {
                if (msg.data.empty() || msg.name != "FdSDKFlag") {
                    return;
                }
                LifetimeGuard::Scope scope(*guard);
                if (scope) {
                    static_cast<PipelineContext*>(priv)->FdStatusFlag.store(0);
                }
            },
            this);
        mBusListenerIds.push_back(id);
    }
    FdStatusFlag.store(0);
    mWarnedNoCallback.store(false);
    return result;
}

int PipelineContext::flush() {
    MutexLock lock(mMutex);
    int result = 0;
    if (std::shared_ptr<IPipeline> pipe = mIPipe.load()) {
        result = pipe->flush();
    }
    if (mThreadPool) {
        // Dropped jobs give their copies back as they are destroyed.
        mThreadPool->clearPendingTasks();
    }
    removeBusListenersLocked();
    return result;
}

std::shared_ptr<passerRequest> PipelineContext::createInternalRequest(
    Buffer* buffer, unsigned int /*cameraIndex*/, std::vector<kiv_info_t>* infos) {
    passerRequest* made = makeRequest();
    // The request holds this context's memory until it is released (see the class comment).
    // The control block comes from a stock: requests are often released on another thread.
    std::shared_ptr<passerRequest> req(made, RequestDeleter{this, mMemory.lock()},
                                       RequestBlockAllocator<passerRequest>());
    buffer_desc_t* desc = buffer->mDesc;
    req->mFrameId = desc->frameId;
    if (infos != nullptr && infos != &desc->infos) {
        desc->infos.assign(infos->begin(), infos->end());
    }
    // Sized for the one buffer first: cheaper than letting the first append grow each vector.
    req->mInputBuffers.reserve(1);
    req->mInputBuffers.push_back(buffer);
    req->mOutputBuffers.reserve(1);
    req->mOutputBuffers.push_back(buffer);
    // The notifier takes the listener off as the completion is delivered, so it holds only
    // requests in flight and a completion is reported once.
    RequestDeleter* release = std::get_deleter<RequestDeleter>(req);
    mRequestNotifier.registerEvent(
        req.get(),
        [this, release](Buffer*& delivered, void* priv) {
            const int32_t frameId = static_cast<passerRequest*>(priv)->mFrameId;
            release->completed = true;
            deliverCompletion(delivered, frameId);
        },
        req.get());
    return req;
}

int PipelineContext::request(Buffer* buffer, unsigned char cameraIndex, void* priv) {
    std::shared_ptr<IPipeline> pipe = mIPipe.load();
    if (buffer == nullptr || !pipe) {
        KIV_LOG(kContextTag, 1, "mIPipe or buffer is null, return fail");
        returnToBufferManager(buffer);
        return -1;
    }
    if (mPipeType == PIPE_TYPE_ASYNC) {
        return requestAsync(buffer, priv);
    }

    auto* infos = static_cast<std::vector<kiv_info_t>*>(priv);
    std::shared_ptr<passerRequest> req;
    try {
        req = createInternalRequest(buffer, cameraIndex, infos);
    } catch (const std::exception& error) {
        // Out of memory before the buffer went anywhere: it goes back, and the caller is told.
        KIV_LOG(kContextTag, 1, "frame %d: no request could be made (%s), buffer handed back",
                buffer->mDesc != nullptr ? buffer->mDesc->frameId : -1, error.what());
        returnToBufferManager(buffer);
        return -1;
    }
    buffer_desc_t* desc = buffer->mDesc;

    if (desc->frameType >= 15) {
        KIV_LOG(kContextTag, 1, "frame type is cancel !");
        req->mCancel = 1;
        if (infos != nullptr && !infos->empty()) {
            desc->fd = infos->front().value;
        }
        Buffer* delivered = buffer;
        mRequestNotifier.notifyMessage(req.get(), delivered);
        return 0;
    }

    // Not cleared first: property_get always writes a terminated value.
    char markValue[PROPERTY_VALUE_MAX];
    property_get("persist.vendor.cam.markafroi.enable", markValue, "0");
    // "0", the default, is by far the most common value: no need to parse it.
    if (!(markValue[0] == '0' && markValue[1] == '\0') && atoi(markValue) != 0) {
        CameraUtils::wm_mark_af_region(desc->vaddr, buffer);
    }

    int result;
    {
        // The section costs one cached check while tracing is off.
        std::optional<CamTrace> trace;
        if (CamTrace::enabled()) {
            trace.emplace("%s::%s:queue first node", "PipelineContext", "request");
        }
        result = pipe->enqueueRequest(req);
    }
    if (result < 0) {
        // Refused (the pipeline is flushing): the request never completes.
        mRequestNotifier.eraseEvent(req.get());
        returnToBufferManager(buffer);
    }
    // A request that no node took is completed as cancelled when `req` lets go of it.
    return result;
}

int PipelineContext::requestAsync(Buffer* buffer, void* priv) {
    const GraphicBufferEntry* entry = buffer->mEntry;
    if (entry == nullptr) {
        KIV_LOG_FN(kContextTag, 1, "request", "async buffer %p has no entry, return fail",
                   static_cast<void*>(buffer));
        returnToBufferManager(buffer);
        return -1;
    }

    const int32_t gate = FdStatusFlag.load();
    if (gate != 0) {
        KIV_LOG_FN(kContextTag, 4, "request",
                   "frame_id %d FdStatusFlag is %d, returnBuffer directly", entry->frameId, gate);
        BufferManager* bm = BufferManager::getInstance();
        if (bm == nullptr) {
            KIV_LOG_FN(kContextTag, 1, "request", "get buffer mananger fail");
            return -1;
        }
        bm->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
        return 0;
    }

    BufferManager* bm = BufferManager::getInstance();
    if (bm == nullptr) {
        KIV_LOG_FN(kContextTag, 1, "request", "get buffer mananger fail");
        return -1;
    }
    if (!copyable(*entry)) {
        bm->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
        return -1;
    }
    Buffer* copy = copyFrame(*bm, *buffer->mDesc, *entry);
    if (copy == nullptr) {
        bm->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
        return -1;
    }
    bm->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
    return queueAsyncCopy(copy, static_cast<std::vector<kiv_info_t>*>(priv));
}

bool PipelineContext::copyable(const GraphicBufferEntry& entry) {
    // The copy reads the frame's memory: it has to be there, and hold the whole frame.
    const uint64_t frameBytes =
        entry.width > 0 && entry.height > 0
            ? static_cast<uint64_t>(entry.width) * static_cast<uint64_t>(entry.height) * 3 / 2
            : 0;
    if (entry.vaddr == nullptr) {
        KIV_LOG_FN(kContextTag, 1, "request", "frame_id %d: async frame has no memory, refused",
                   entry.frameId);
        return false;
    }
    if (entry.size == 0) {
        KIV_LOG_FN(kContextTag, 1, "request", "frame_id %d: async frame is empty, refused",
                   entry.frameId);
        return false;
    }
    if (entry.size < frameBytes) {
        KIV_LOG_FN(kContextTag, 1, "request",
                   "frame_id %d: async frame holds %u bytes, less than its %dx%d frame needs "
                   "(%u), refused",
                   entry.frameId, entry.size, entry.width, entry.height,
                   static_cast<unsigned int>(frameBytes));
        return false;
    }
    return true;
}

Buffer* PipelineContext::copyFrame(BufferManager& bm, const buffer_desc_t& source,
                                   const GraphicBufferEntry& entry) {
    Buffer* copy = nullptr;
    if (bm.getBuffer(BUFFER_USAGE_STREAM, source.width, source.height, copy, false) != 0 ||
        copy == nullptr) {
        KIV_LOG_FN(kContextTag, 1, "request", "Async pipeline new buf failed");
        return nullptr;
    }
    buffer_desc_t* target = copy->mDesc;
    // A fresh buffer holds at least the entry's size bytes; a descriptor that states its
    // capacity (size not 0) is believed when it says less, one that states none is trusted.
    if (target == nullptr || target->vaddr == nullptr ||
        (target->size != 0 && target->size < entry.size)) {
        KIV_LOG_FN(kContextTag, 1, "request",
                   "Async pipeline new buf too small: frame_id %d needs %u bytes, got %u",
                   entry.frameId, entry.size, target == nullptr ? 0U : target->size);
        bm.returnBuffer(copy, BUFFER_USAGE_STREAM, false);
        return nullptr;
    }
    KIV_LOG_FN(kContextTag, 5, "request", "surface view change p [%d] [%d]", entry.fd,
               entry.frameId);
    target->frameId = entry.frameId;
    target->width = entry.width;
    target->cameraId = entry.cameraId;
    target->height = entry.height;
    target->format = entry.format;
    target->size = entry.size;
    target->frameType = entry.frameType;
    target->meta0 = entry.meta0;
    target->meta1 = entry.meta1;
    target->streamType = PIPE_TYPE_ASYNC;
    memcpy(target->vaddr, entry.vaddr, entry.size);
    return copy;
}

int PipelineContext::queueAsyncCopy(Buffer* copy, std::vector<kiv_info_t>* infos) {
    QueuedCopy dropped;
    // What the lines below name, read while the copies are still this thread's: once the lock is
    // let go, a worker may take the new copy, run it and hand it back.
    const int32_t frameId = copy->mDesc->frameId;
    int32_t droppedId = 0;
    {
        SpinLockGuard guard(mQueueLock);
        if (mQueuedCopies.full()) {
            // The jobs already queued take whatever copies are queued when they run, so the
            // new copy replaces the oldest without a job of its own.
            dropped = mQueuedCopies.pop();
            droppedId = dropped.buffer->mDesc->frameId;
        }
        mQueuedCopies.push({copy, infos});
    }
    if (dropped.buffer != nullptr) {
        KIV_LOG_FN(kContextTag, 1, "request",
                   "frame_id %d: async queue full, oldest copy (frame_id %d) dropped", frameId,
                   droppedId);
        returnToBufferManager(dropped.buffer);
        return 0;
    }
    try {
        // Nobody reads the job's result: no future is made for it.
        mThreadPool->post([slot = AsyncSlot(this)]() mutable { slot.run(); });
    } catch (const std::exception& error) {
        // The job could not be queued (out of memory); the slot it would have run on gave a
        // queued copy back as it was destroyed, so copies and jobs still match.
        KIV_LOG_FN(kContextTag, 1, "request", "frame_id %d: async job not queued: %s", frameId,
                   error.what());
        return -1;
    }
    return 0;
}

bool PipelineContext::takeQueuedCopy(QueuedCopy& taken) {
    SpinLockGuard guard(mQueueLock);
    if (mQueuedCopies.empty()) {
        return false;
    }
    taken = mQueuedCopies.pop();
    return true;
}

int PipelineContext::runAsyncJob(AsyncCopy copy, std::vector<kiv_info_t>* infos) {
    // Held for the whole job, so removePipeline or the destructor cannot destroy the pipeline
    // while it is in use here.
    std::shared_ptr<IPipeline> pipe = mIPipe.load();

    // The framework's list wins over the property when it names anything; the property is read
    // all the same, and searched where it lies.
    const std::string bypass = CameraUtils::MultiNodeBypass();
    char bypassValue[1024];
    property_get("persist.vendor.cam.kivbypass", bypassValue, "0");
    const std::string_view searched = bypass.empty() ? std::string_view(bypassValue) : bypass;
    const bool faceDetectBypassed = searched.find("async_FaceDetect") != std::string_view::npos;
    if (!faceDetectBypassed) {
        FdStatusFlag.store(1);
    }

    std::shared_ptr<passerRequest> req = createInternalRequest(copy.get(), 0, infos);
    if (!pipe) {
        KIV_LOG_FN(kContextTag, 1, "operator()", "mIPipe is null, return fail");
        mRequestNotifier.eraseEvent(req.get());
        return -1;
    }
    const int result = pipe->enqueueRequest(req);
    if (result < 0) {
        mRequestNotifier.eraseEvent(req.get());
    } else {
        // Handed to the pipeline (or completed as cancelled when `req` lets go of it, if no node
        // took it): either way it comes back through mCallback.
        copy.handedOver();
    }
    return result;
}

void PipelineContext::bufferCompleted(Buffer* buffer, void* priv) {
    int32_t frameId = 0;
    if (priv != nullptr) {
        auto* request = static_cast<passerRequest*>(priv);
        frameId = request->mFrameId;
        // Completed through this entry instead of the notifier: retire the request's listener
        // all the same, so that it is neither kept nor completed a second time.
        mRequestNotifier.eraseEvent(request);
    }
    deliverCompletion(buffer, frameId);
}

void PipelineContext::deliverCompletion(Buffer* buffer, int32_t frameId) {
    if (!mCallback) {
        // Nobody receives completions from this context (it was never connected): the buffer
        // goes back to the buffer manager instead of being lost.
        if (!mWarnedNoCallback.exchange(true)) {
            KIV_LOG_FN(kContextTag, 1, "bufferCompleted",
                       "no callback connected: frame %d, buffer %p handed back to the buffer "
                       "manager (said once per configure)",
                       frameId, static_cast<void*>(buffer));
        }
        returnToBufferManager(buffer);
        return;
    }
    // Only a look at the pipeline: a completion on a node's thread must never end up owning it,
    // or the pipeline and its nodes would be destroyed there, after the teardown returned.
    // The type is read under the slot's spin lock and getPipeType's line written after it.
    IPipeline::PipeTypeRead read{PIPE_TYPE_NONE, nullptr};
    mIPipe.visit([&read](IPipeline* pipe) {
        if (pipe != nullptr) {
            read = pipe->readPipeType();
        }
    });
    if (read.field != nullptr) {
        IPipeline::logPipeTypeRead(kContextTag, read);
    }
    const PipeLineType type = read.type;
    int32_t completedFrameId = frameId;
    mCallback(type, buffer, &completedFrameId);
}

}  // namespace kiv
