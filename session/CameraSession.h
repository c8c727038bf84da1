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
// bufferCompleted runs on whichever thread completes a buffer and takes no lock. When stop()
// returns, no completion of this session is inside the HAL's callback and none enters it later:
// later completions, and those of a context that outlives the session, go back to the buffer
// manager.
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

    // For tests and tools only: read-only views that no part of the library relies on.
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
    // Why a completion reached no HAL callback; each cause is logged once per session.
    enum class Undelivered : int { NoCallback = 0, Stopped = 1, SessionGone = 2, Count = 3 };
    // The completion gate shared with the forwarders held by the contexts: open from start until
    // stop (or the destructor) closes it, which waits for the completions inside.
    struct KIV_LOCAL DeliveryGate;

    // The type a context is filed under: its pipeline's type, or PIPE_TYPE_NONE without one.
    KIV_LOCAL static PipeLineType contextType(const std::shared_ptr<PipelineContext>& ctx);
    // Hands a completion that reaches no HAL callback back to the buffer manager, with one line
    // the first time for its cause.
    KIV_LOCAL static void handBack(DeliveryGate& gate, Undelivered cause, PipeLineType type, Buffer* buffer);

    std::map<PipeLineType, std::shared_ptr<PipelineContext>> mPipelineContexts;
    pthread_mutex_t mMutex;
    std::shared_ptr<DeliveryGate> mGate;
    // The callback as start() found it, written once before mCallbackSnapshotReady is set (start
    // runs once); completions read it without the lock once the flag says it is there.
    Callback mCallbackSnapshot;
    std::atomic<bool> mCallbackSnapshotReady{false};
};

}  // namespace kiv
