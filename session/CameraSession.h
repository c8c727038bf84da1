#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "context/PipelineContext.h"
#include "framework/Buffer.h"
#include "framework/ConfigRecords.h"
#include "framework/PipeLineType.h"
#include "runtime/Export.h"
#include "runtime/LifetimeGuard.h"

namespace kiv {

// The HAL's entry point: a session built from the configured streams, started, fed buffers by
// stream type and stopped. The HAL owns it through the shared pointer createSession returns.
// start, stop, enqueueBuffer and the building in createSession are serialised by mMutex;
// bufferCompleted runs on whichever thread completes a buffer and takes no lock. A context that
// outlives the session delivers nothing to it once its destructor has begun.
class KIV_EXPORT CameraSession {
public:
    using Callback = std::function<void(PipeLineType, Buffer*, void*)>;

    enum Status : int32_t {
        INIT = 0,
        CREATED = 1,
        STARTED = 2,
        STOPPED = 3,
        FAILED = 4,
    };

    static std::shared_ptr<CameraSession> createSession(const std::vector<stream_t>& streams,
                                                        int mode);

    explicit CameraSession(const std::string& name);
    virtual ~CameraSession();
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;

    bool start();
    bool stop();
    int enqueueBuffer(PipeLineType type, void* entry, void* priv);
    void addPipelineContext(std::shared_ptr<PipelineContext> ctx);
    void removePipelineContext(std::shared_ptr<PipelineContext> ctx);
    void bufferCompleted(PipeLineType& type, Buffer* buffer, void* priv);

    // The flag createSession passes to PipelineContext::addPipeline for an operation mode.
    static bool pipelineFlagForMode(int mode) { return mode == 10 || mode == 15; }

    // Views for the HAL and tests.
    const std::string& name() const { return mName; }
    int32_t status() const { return mStatus.load(); }
    const std::map<PipeLineType, std::shared_ptr<PipelineContext>>& pipelineContexts() const {
        return mPipelineContexts;
    }

private:
    std::string mName;
    std::atomic<int32_t> mStatus{INIT};

public:
    // The HAL's completion callback; the HAL assigns it before start.
    Callback mCallback;

private:
    // The type a context is filed under: its pipeline's type, or PIPE_TYPE_NONE without one.
    KIV_LOCAL static PipeLineType contextType(const std::shared_ptr<PipelineContext>& ctx);

    std::map<PipeLineType, std::shared_ptr<PipelineContext>> mPipelineContexts;
    pthread_mutex_t mMutex;
    // Liveness of this session for the completion forwarders held by its contexts.
    std::shared_ptr<LifetimeGuard> mGuard;
    // The callback as start() found it; completions read it without the lock.
    std::shared_ptr<const Callback> mCallbackSnapshot;
};

}  // namespace kiv
