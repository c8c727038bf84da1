#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "context/PipelineContext.h"
#include "framework/Buffer.h"
#include "framework/ConfigRecords.h"
#include "framework/PipeLineType.h"
#include "runtime/Export.h"
#include "runtime/LifetimeGuard.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv {

// The HAL's entry point: a session built from the configured streams, started, fed buffers by
// stream type and stopped. The HAL owns it through the shared pointer createSession returns.
//
// The HAL's callback (mCallback, assigned before start; start takes its copy, later changes are
// not seen) receives every completed buffer with its
// stream type and a pointer to the frame id (an int that lives only during the call; null for a
// buffer of a type the session has no pipeline for). It runs on whichever thread completes the
// buffer: the HAL's own thread inside enqueueBuffer (a cancelled frame, a type without pipeline),
// a node's thread, a context's worker, or any framework thread that completes a request. The
// buffer is the HAL's from then on: it hands it back to the buffer manager. From inside the
// callback, on any of these threads, the HAL may call enqueueBuffer, start and stop of the same
// session and drop its last reference to it; each call returns. Only on the HAL's own thread
// inside enqueueBuffer are enqueueBuffer, start and stop refused (-1, false; one line), since the
// session's mutex is held there; dropping the reference is fine there too. A session whose last
// reference goes inside its own callback or entry point is torn down when that call returns.
//
// `priv` of enqueueBuffer is null or points to the frame's std::vector<kiv_info_t>; the caller
// keeps it alive until the frame has completed (an asynchronous frame reads it on the context's
// worker, after enqueueBuffer returned).
//
// Results: createSession returns null when nothing fits or anything could not be built (memory,
// threads: one line naming the cause; nothing is left behind). start returns true when every
// context was configured; false when one failed, when the session is not CREATED, or when it
// ran out of resources. enqueueBuffer returns 0 when the buffer was accepted (it then comes back
// through the callback, or goes back to the buffer manager when gated or dropped), -1 when it
// was refused (not started, stopping, no buffer manager, out of resources): then no callback
// follows and a buffer already imported went back to the buffer manager, except for a type
// without pipeline, whose buffer goes straight back through the callback. stop returns true only
// when the session was already stopped. When stop() returns, no completion of this session is
// inside the HAL's callback (except one that called stop itself) and none enters it later: later
// completions, and those of a context that outlives the session, go back to the buffer manager
// with one line. stop holds no lock of the session while it flushes or waits; it flushes the
// pipelines side by side, so a node that ignores its flush costs the framework's flush timeout
// once, however many pipelines there are.
//
// start, stop, enqueueBuffer and the building in createSession are serialised by mMutex;
// bufferCompleted runs on whichever thread completes a buffer and takes no lock.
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
    const std::map<PipeLineType, std::shared_ptr<PipelineContext>>& pipelineContexts() const
        KIV_NO_THREAD_SAFETY_ANALYSIS {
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

    // Holds mMutex for a scope and remembers the holding thread, so that a call from inside
    // enqueueBuffer on the same thread is refused instead of locking it twice.
    class KIV_LOCAL Lock;
    // Counts the current thread into this session for a call (see Owner).
    class KIV_LOCAL CallScope;
    // The deleter of createSession's pointer: a session whose last reference goes while the
    // releasing thread is inside one of its calls is deleted when that thread leaves it.
    struct KIV_LOCAL Owner;

    // The type a context is filed under: its pipeline's type, or PIPE_TYPE_NONE without one.
    KIV_LOCAL static PipeLineType contextType(const std::shared_ptr<PipelineContext>& ctx);
    // Hands a completion that reaches no HAL callback back to the buffer manager, with one line
    // the first time for its cause.
    KIV_LOCAL static void handBack(DeliveryGate& gate, Undelivered cause, PipeLineType type,
                                   Buffer* buffer);
    // True (with one line naming the call) when this thread holds mMutex already: the call
    // comes from a callback inside enqueueBuffer and cannot be served.
    KIV_LOCAL bool heldByThisThread(const char* call) const;
    // The bodies of the entry points, which catch what they throw.
    KIV_LOCAL static std::shared_ptr<CameraSession> build(const std::vector<stream_t>& streams,
                                                          int mode);
    KIV_LOCAL bool startLocked() KIV_REQUIRES(mMutex);
    // bufferCompleted's body, for a caller that has counted this thread in already.
    KIV_LOCAL void completeCounted(PipeLineType& type, Buffer* buffer, void* priv);
    KIV_LOCAL int enqueueLocked(PipeLineType type, GraphicBufferEntry* entry, void* priv)
        KIV_REQUIRES(mMutex);
    KIV_LOCAL void addPipelineContextLocked(std::shared_ptr<PipelineContext> ctx)
        KIV_REQUIRES(mMutex);
    // Flushes the contexts, each on a thread of its own when `concurrently`, so that their
    // flush timeouts do not add up; then resets the parameter sets of their types.
    KIV_LOCAL static void flushContexts(const std::vector<std::shared_ptr<PipelineContext>>& all,
                                        bool concurrently);
    // The forwarder that start() gives a context: reaches this session while its gate admits it.
    KIV_LOCAL PipelineContext::Callback makeForwarder();

    mutable Mutex mMutex;
    // The thread holding mMutex, or none.
    mutable std::atomic<std::thread::id> mHolder{};
    std::map<PipeLineType, std::shared_ptr<PipelineContext>> mPipelineContexts
        KIV_GUARDED_BY(mMutex);
    // Set by the first stop, under mMutex: enqueueBuffer and start refuse from then on, while
    // the flush still delivers what it completes.
    std::atomic<bool> mStopping{false};
    std::shared_ptr<DeliveryGate> mGate;
    // The callback as start() found it, written once before mCallbackSnapshotReady is set (start
    // runs once); completions read it without the lock once the flag says it is there.
    Callback mCallbackSnapshot;
    std::atomic<bool> mCallbackSnapshotReady{false};
};

}  // namespace kiv
