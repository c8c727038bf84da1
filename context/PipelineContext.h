#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Buffer.h"
#include "framework/ConfigRecords.h"
#include "framework/PipeLineType.h"
#include "framework/passerRequest.h"
#include "pipeline/IPipeline.h"
#include "runtime/Export.h"
#include "runtime/LifetimeGuard.h"
#include "runtime/MsgNotifier.h"
#include "runtime/ThreadPool.h"

namespace kiv {

// Stands between the session and one pipeline: turns buffers into requests, runs the
// asynchronous stream type on its own one-worker pool behind the face-detection gate, and hands
// completed buffers to mCallback. Always held through the shared pointer that create() returns.
// configure and flush lock mMutex; request runs on the caller's thread (the session serialises
// it); bufferCompleted runs on whichever thread completes a buffer and takes no lock.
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

    // One completion listener per request in flight, keyed by the request's address.
    MsgNotifier<passerRequest*, Buffer*> mRequestNotifier;
    // Where completed buffers go; set before the first request (the session does it in start).
    Callback mCallback;

    // This context's liveness, for whoever delivers completions to it from other threads: it
    // admits them until the destructor begins, and the destructor waits for those inside.
    const std::shared_ptr<LifetimeGuard>& lifetimeGuard() const { return mGuard; }

    // Views for the session and tests.
    std::shared_ptr<IPipeline> pipeline() const;
    PipeLineType pipeType() const { return mPipeType; }
    int32_t fdStatusFlag() const { return FdStatusFlag.load(); }
    ThreadPool* threadPool() const { return mThreadPool.get(); }
    const std::map<std::string, PipeLineType>& nameTypeMap() const { return mNameTypeMap; }
    const std::string& name() const { return mName; }

private:
    // Owns the copy of an asynchronous frame until its job hands it to the pipeline; returns it
    // to the buffer manager otherwise (job dropped by flush, destroyed unrun, or refused).
    class KIV_LOCAL AsyncCopy;

    // The asynchronous branch of request().
    KIV_LOCAL int requestAsync(Buffer* buffer, void* priv);
    // Body of the asynchronous job, on the context's worker.
    KIV_LOCAL int runAsyncJob(AsyncCopy copy, std::vector<kiv_info_t>* infos);
    // Hands one completed buffer to mCallback.
    KIV_LOCAL void deliverCompletion(Buffer* buffer, int32_t frameId);
    // Completes, as cancelled, a request that the pipeline accepted but let go of without any
    // node holding it; returns true when it did.
    KIV_LOCAL bool completeIfAbandoned(const std::shared_ptr<passerRequest>& req, Buffer* buffer);

    // The context's pipeline; read by the asynchronous job on the worker while removePipeline or
    // the destructor may drop it, so it is loaded and stored atomically.
    std::shared_ptr<IPipeline> mIPipe;
    std::map<std::string, PipeLineType> mNameTypeMap;
    PipeLineType mPipeType = PIPE_TYPE_NONE;
    // Face-detection gate: while non-zero, asynchronous buffers go straight back to the buffer
    // manager.
    std::atomic<int32_t> FdStatusFlag{0};
    std::string mName;
    std::mutex mMutex;
    std::unique_ptr<ThreadPool> mThreadPool;
    // Liveness of this context for the listener it leaves on the global bus.
    std::shared_ptr<LifetimeGuard> mGuard;
};

}  // namespace kiv
