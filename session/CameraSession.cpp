#include "session/CameraSession.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "framework/BufferManager.h"
#include "framework/ConfigurationManager.h"
#include "framework/ParamSet.h"
#include "pipeline/IPipeline.h"
#include "runtime/CamTrace.h"
#include "runtime/KivLog.h"

namespace kiv {

namespace {

// Parameter that stop() resets in every parameter-set index.
constexpr unsigned int kResetParamId = 65640;
// Parameter-set indexes cleared for each context at stop.
constexpr unsigned int kParamSetIndexes = 5;
// Key that erases every entry of a parameter set.
constexpr unsigned int kEraseAllKeys = 0xFFFFFFFF;

// Builds and files one pipeline and its context for each pipeline name of the session, in order,
// until one fails; false when one did.
template <typename File>
bool buildPipelines(const std::string& sessionName, ConfigurationManager& store,
                    const session_info_t& sessionInfo, const std::shared_ptr<plugin_info_t>& plugin,
                    bool flag, File file) {
    for (const std::string& pipelineName : sessionInfo.pipelines) {
        std::shared_ptr<pipeline_info_t> info = store.getPipelineInfo(pipelineName);
        KIV_LOG_FN(kSessionTag, 5, "createSession", "camerasession pi:%s", pipelineName.c_str());
        if (!info) {
            KIV_LOG_FN(kSessionTag, 1, "createSession", "no such pipeline named %s",
                       pipelineName.c_str());
            return false;
        }
        std::shared_ptr<IPipeline> pipeline = IPipeline::createPipeline(*info);
        if (!pipeline) {
            KIV_LOG_FN(kSessionTag, 1, "createSession", "fail to create pipeline %s",
                       pipelineName.c_str());
            return false;
        }
        std::shared_ptr<PipelineContext> context = PipelineContext::create(sessionName);
        if (context) {
            context->addPipeline(pipeline, flag);
        }
        // A context without its pipeline could not start its worker (one line said why).
        if (!context || !context->pipeline()) {
            KIV_LOG_FN(kSessionTag, 1, "createSession", "fail to create pipeline context for %s",
                       pipelineName.c_str());
            return false;
        }
        pipeline->addPlugin(plugin);
        file(std::move(context));
    }
    return true;
}

// The sessions the current thread is inside (an entry point, or a completion on its way to the
// HAL's callback), and those whose last reference went meanwhile on this thread: each of those is
// deleted when the thread leaves its outermost call. Fixed sizes: nothing allocates per call.
struct ThreadCalls {
    static constexpr int kDepth = 16;
    const CameraSession* inside[kDepth] = {};
    int depth = 0;
    CameraSession* doomed[kDepth] = {};
    int doomedCount = 0;

    int count(const CameraSession* session) const {
        int n = 0;
        for (int i = 0; i < depth && i < kDepth; ++i) {
            n += inside[i] == session ? 1 : 0;
        }
        return n;
    }
};
thread_local ThreadCalls tCalls;

// The thread's record, for a call to keep. Out of line on purpose: in the shared library every
// access to a thread_local is a call into the dynamic loader, and inline the compiler repeats that
// call at each use instead of keeping the address (four calls per scope, 44 instructions).
[[gnu::noinline]] ThreadCalls& threadCalls() {
    return tCalls;
}

// Flushes a context, on a thread of stop's; nothing may leave the thread.
void flushQuietly(PipelineContext& ctx) {
    try {
        ctx.flush();
    } catch (const std::exception& error) {
        KIV_LOG_FN(kSessionTag, 1, "stop", "flush of a context failed: %s", error.what());
    }
}

}  // namespace

struct CameraSession::DeliveryGate {
    LifetimeGuard guard;
    // Why the guard no longer admits completions: Stopped or SessionGone.
    std::atomic<int> closedBy{static_cast<int>(Undelivered::Stopped)};
    std::atomic<bool> warned[static_cast<int>(Undelivered::Count)] = {};

    void close(Undelivered cause) {
        if (guard.alive()) {
            closedBy.store(static_cast<int>(cause));
        }
        guard.retire();
    }
};

class KIV_SCOPED_CAPABILITY CameraSession::Lock {
public:
    explicit Lock(const CameraSession& session) KIV_ACQUIRE(session.mMutex)
        : mLock(session.mMutex), mHolder(session.mHolder) {
        mHolder.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Lock() KIV_RELEASE() { mHolder.store(std::thread::id(), std::memory_order_relaxed); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    MutexLock mLock;
    std::atomic<std::thread::id>& mHolder;
};

class CameraSession::CallScope {
public:
    explicit CallScope(const CameraSession& session) : mSession(&session), mCalls(threadCalls()) {
        ThreadCalls& calls = mCalls;
        if (calls.depth < ThreadCalls::kDepth) {
            calls.inside[calls.depth] = mSession;
        }
        ++calls.depth;
    }
    ~CallScope() {
        ThreadCalls& calls = mCalls;
        --calls.depth;
        if (calls.doomedCount == 0 || calls.count(mSession) != 0) {
            return;
        }
        for (int i = 0; i < calls.doomedCount; ++i) {
            if (calls.doomed[i] == mSession) {
                CameraSession* session = calls.doomed[i];
                calls.doomed[i] = calls.doomed[--calls.doomedCount];
                // The last reference went inside this call; the teardown happens now that the
                // call is over.
                delete session;
                return;
            }
        }
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    // How many calls of the session this thread is in, this one included.
    int depth() const { return mCalls.count(mSession); }

private:
    const CameraSession* mSession;
    ThreadCalls& mCalls;
};

struct CameraSession::Owner {
    void operator()(CameraSession* session) const {
        ThreadCalls& calls = threadCalls();
        if (calls.count(session) != 0 && calls.doomedCount < ThreadCalls::kDepth) {
            calls.doomed[calls.doomedCount++] = session;
            return;
        }
        delete session;
    }
};

CameraSession::CameraSession(const std::string& name)
    : mName(name), mGate(std::make_shared<DeliveryGate>()) {}

void CameraSession::handBack(DeliveryGate& gate, Undelivered cause, PipeLineType type,
                             Buffer* buffer) {
    static const char* const kCauses[] = {"no HAL callback was set when the session started",
                                          "the session is stopped", "the session is gone"};
    if (!gate.warned[static_cast<int>(cause)].exchange(true)) {
        KIV_LOG_FN(kSessionTag, 1, "bufferCompleted",
                   "type %d buffer %p reached no callback: %s; handed back to the buffer manager "
                   "(said once)",
                   type, static_cast<void*>(buffer), kCauses[static_cast<int>(cause)]);
    }
    PipelineContext::returnToBufferManager(buffer);
}

CameraSession::~CameraSession() {
    // No completion forwarder reaches this session from here on, and none is still inside it.
    mGate->close(Undelivered::SessionGone);
    KIV_LOG_FN(kSessionTag, 3, "~CameraSession", "E");
    std::map<PipeLineType, std::shared_ptr<PipelineContext>> contexts;
    {
        Lock lock(*this);
        contexts.swap(mPipelineContexts);
        mStatus.store(STOPPED);
        KIV_LOG_FN(kSessionTag, 3, "~CameraSession", "X");
    }
    // The contexts go after the lock: their teardown may wait for their worker.
}

bool CameraSession::heldByThisThread(const char* call) const {
    if (mHolder.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        return false;
    }
    KIV_LOG_FN(kSessionTag, 1, call,
               "called from the callback inside enqueueBuffer on the same thread, refused");
    return true;
}

PipeLineType CameraSession::contextType(const std::shared_ptr<PipelineContext>& ctx) {
    std::shared_ptr<IPipeline> pipe = ctx ? ctx->pipeline() : nullptr;
    return pipe ? pipe->getPipeType(kSessionTag) : PIPE_TYPE_NONE;
}

std::shared_ptr<CameraSession> CameraSession::createSession(const std::vector<stream_t>& streams,
                                                            int mode) {
    try {
        return build(streams, mode);
    } catch (const std::exception& error) {
        // Whatever was built is gone again with the unwinding.
        KIV_LOG(kSessionTag, 1, "out of resources, no session: %s", error.what());
        return nullptr;
    }
}

std::shared_ptr<CameraSession> CameraSession::build(const std::vector<stream_t>& streams,
                                                    int mode) {
    KIV_LOG_FN(kSessionTag, 4, "createSession", "E start createsession");
    if (streams.empty()) {
        KIV_LOG_FN(kSessionTag, 1, "createSession", "invalid empty stream_list");
    }

    std::shared_ptr<ConfigurationManager> store = ConfigurationManager::getInstance();
    if (!store) {
        KIV_LOG_FN(kSessionTag, 1, "createSession",
                   "no configuration store, cannot create a session");
        return nullptr;
    }
    const std::string sessionName = store->matchSession(streams, mode);
    if (sessionName.empty()) {
        KIV_LOG_FN(kSessionTag, 1, "createSession",
                   "fail to find proper session for these streams:");
        for (const stream_t& stream : streams) {
            KIV_LOG_FN(kSessionTag, 1, "createSession", " > dir %d size %ux%u fmt %d", stream.dir,
                       stream.width, stream.height, stream.fmt);
        }
        return nullptr;
    }

    std::shared_ptr<plugin_info_t> plugin = store->getPluginInfo("KivPlugin");
    std::shared_ptr<session_info_t> sessionInfo = store->getSessionInfo(sessionName);
    if (!sessionInfo) {
        KIV_LOG_FN(kSessionTag, 1, "createSession", "no such session named %s",
                   sessionName.c_str());
        return nullptr;
    }
    if (sessionInfo->pipelines.empty()) {
        KIV_LOG_FN(kSessionTag, 1, "createSession", "bad session %s with no pipelines",
                   sessionName.c_str());
        return nullptr;
    }

    std::shared_ptr<CameraSession> session(new CameraSession(sessionName), Owner{});
    std::shared_ptr<CameraSession> result;
    {
        Lock lock(*session);
        CameraSession& filing = *session;
        const bool pipelineFailed = !buildPipelines(
            sessionName, *store, *sessionInfo, plugin, pipelineFlagForMode(mode),
            [&filing](std::shared_ptr<PipelineContext> ctx)
                KIV_NO_THREAD_SAFETY_ANALYSIS { filing.addPipelineContextLocked(std::move(ctx)); });

        const std::string priorityName = store->matchPriority();
        std::shared_ptr<priority_info_t> priority = store->getPriorityInfo(priorityName);

        if (!priority) {
            KIV_LOG_FN(kSessionTag, 1, "createSession", "no such priority named %s",
                       priorityName.c_str());
        } else if (pipelineFailed) {
            session->mStatus.store(FAILED);
        } else {
            KIV_LOG_FN(kSessionTag, 4, "createSession", "X createsession %p status is CREATED",
                       static_cast<void*>(session.get()));
            session->mStatus.store(CREATED);
            result = session;
        }
    }
    // A session that is not returned is destroyed here, with the contexts filed in it.
    return result;
}

void CameraSession::addPipelineContext(std::shared_ptr<PipelineContext> ctx) {
    if (heldByThisThread("addPipelineContext")) {
        return;
    }
    Lock lock(*this);
    addPipelineContextLocked(std::move(ctx));
}

void CameraSession::addPipelineContextLocked(std::shared_ptr<PipelineContext> ctx) {
    if (!ctx) {
        KIV_LOG_FN(kSessionTag, 1, "addPipelineContext", "pipeline is Null, return error");
        return;
    }
    const PipeLineType type = contextType(ctx);
    const bool taken = mPipelineContexts.count(type) != 0;
    KIV_LOG_FN(kSessionTag, 4, "addPipelineContext", "type %d count %d", type, taken ? 1 : 0);
    if (!taken) {
        mPipelineContexts.emplace(type, std::move(ctx));
    }
    KIV_LOG_FN(kSessionTag, 4, "addPipelineContext", "mPipelineContexts size (%d)",
               static_cast<int>(mPipelineContexts.size()));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes the context by value.
void CameraSession::removePipelineContext(std::shared_ptr<PipelineContext> ctx) {
    if (!ctx) {
        KIV_LOG(kSessionTag, 1, "pipeline is Null, return error");
        return;
    }
    if (heldByThisThread("removePipelineContext")) {
        return;
    }
    std::shared_ptr<PipelineContext> removed;
    Lock lock(*this);
    auto it = mPipelineContexts.find(contextType(ctx));
    if (it != mPipelineContexts.end()) {
        removed = std::move(it->second);
        mPipelineContexts.erase(it);
    }
}

PipelineContext::Callback CameraSession::makeForwarder() {
    // The forwarder reaches this session only while its gate admits it; once the session is
    // stopped or gone, the buffer goes back to the buffer manager instead.
    return [this, gate = mGate](PipeLineType completedType, Buffer* buffer, void* priv) {
        KIV_LOG_FN(kSessionTag, 5, "operator()", "type %d Buffer %p priv %p", completedType,
                   static_cast<void*>(buffer), priv);
        LifetimeGuard::Scope scope(gate->guard);
        if (!scope) {
            handBack(*gate, static_cast<Undelivered>(gate->closedBy.load()), completedType, buffer);
            return;
        }
        // Should the HAL drop its last reference in its callback, the session goes when this
        // call is over.
        CallScope call(*this);
        completeCounted(completedType, buffer, priv);
    };
}

bool CameraSession::start() {
    KIV_LOG(kSessionTag, 4, "E status %d", mStatus.load());
    CallScope call(*this);
    if (heldByThisThread("start")) {
        return false;
    }
    Lock lock(*this);
    if (mStatus.load() != CREATED || mStopping.load()) {
        return false;
    }
    bool started = false;
    try {
        started = startLocked();
    } catch (const std::exception& error) {
        // The contexts configured so far stay connected; the others return what reaches them.
        KIV_LOG(kSessionTag, 1, "out of resources while starting: %s", error.what());
    }
    mStatus.store(STARTED);
    return started;
}

bool CameraSession::startLocked() {
    BufferManager::createInstance();
    // Completions on other threads read this snapshot, never mCallback itself.
    mCallbackSnapshot = mCallback;
    mCallbackSnapshotReady.store(true, std::memory_order_release);

    int ret = 1;
    if (!mPipelineContexts.empty()) {
        ret = 0;
        const int size = static_cast<int>(mPipelineContexts.size());
        int i = 0;
        for (auto& [type, ctx] : mPipelineContexts) {
            KIV_LOG_FN(kSessionTag, 4, "start", "PipelineContext size:%d, create[%d] now,type:%d",
                       size, i, contextType(ctx));
            const int configured = ctx->configure();
            if (configured != 0) {
                ret = configured;
                KIV_LOG_FN(kSessionTag, 1, "start", "ret %d", ret);
                break;
            }
            KIV_LOG_FN(kSessionTag, 5, "start", "type %d pipline %p", type,
                       static_cast<void*>(ctx.get()));
            ctx->mCallback = makeForwarder();
            ++i;
        }
    }
    KIV_LOG_FN(kSessionTag, 4, "start", "X status %d ret %d", static_cast<int>(STARTED), ret);
    return ret == 0;
}

void CameraSession::bufferCompleted(PipeLineType& type, Buffer* buffer, void* priv) {
    // Also when the framework calls this entry itself: a last reference dropped in the HAL's
    // callback takes the session only after it.
    CallScope call(*this);
    completeCounted(type, buffer, priv);
}

void CameraSession::completeCounted(PipeLineType& type, Buffer* buffer, void* priv) {
    KIV_LOG_FN(kSessionTag, 5, "bufferCompleted", "E %d %p %p", type, static_cast<void*>(buffer),
               priv);
    if (mStatus.load() == STOPPED) {
        // Nobody receives it any more; the buffer manager takes it back.
        handBack(*mGate, Undelivered::Stopped, type, buffer);
        return;
    }
    if (mCallbackSnapshotReady.load(std::memory_order_acquire) && mCallbackSnapshot) {
        mCallbackSnapshot(type, buffer, priv);
        return;
    }
    // Without a HAL callback the buffer would never be handed back.
    handBack(*mGate, Undelivered::NoCallback, type, buffer);
}

int CameraSession::enqueueBuffer(PipeLineType type, void* entry, void* priv) {
    CallScope call(*this);
    if (heldByThisThread("enqueueBuffer")) {
        return -1;
    }
    Lock lock(*this);
    int result = -1;
    try {
        result = enqueueLocked(type, static_cast<GraphicBufferEntry*>(entry), priv);
    } catch (const std::exception& error) {
        // Only the steps before the buffer is handed on can throw; an imported buffer went back.
        KIV_LOG(kSessionTag, 1, "out of resources, buffer refused: %s", error.what());
    }
    KIV_LOG(kSessionTag, 5, "X");
    return result;
}

int CameraSession::enqueueLocked(PipeLineType type, GraphicBufferEntry* graphicEntry, void* priv) {
    BufferManager* bm = BufferManager::getInstance();
    if (bm == nullptr || graphicEntry == nullptr || mStatus.load() != STARTED) {
        KIV_LOG_FN(kSessionTag, 1, "enqueueBuffer", "status %d get bBm fail !", mStatus.load());
        return -1;
    }
    if (mStopping.load()) {
        KIV_LOG_FN(kSessionTag, 1, "enqueueBuffer", "frame id %d: the session is stopping, refused",
                   graphicEntry->frameId);
        return -1;
    }
    KIV_LOG_FN(kSessionTag, 5, "enqueueBuffer", "frame id: %d", graphicEntry->frameId);
    auto it = mPipelineContexts.find(type);
    if (it == mPipelineContexts.end()) {
        KIV_LOG_FN(kSessionTag, 1, "enqueueBuffer", "pipeline type error, type %d", type);
        Buffer* buffer = nullptr;
        bm->importBuffer(graphicEntry, buffer);
        if (buffer != nullptr) {
            buffer->mDesc->meta2 = graphicEntry->meta2;
            buffer->mDesc->meta3 = graphicEntry->meta3;
        }
        // The buffer goes straight back to the HAL, on this thread.
        if (mCallback) {
            mCallback(type, buffer, nullptr);
        } else {
            PipelineContext::returnToBufferManager(buffer);
        }
        return -1;
    }
    if (!it->second) {
        KIV_LOG_FN(kSessionTag, 1, "enqueueBuffer", "pipeline is Null, return error");
        return -1;
    }
    const std::shared_ptr<PipelineContext>& ctx = it->second;
    Buffer* buffer = nullptr;
    bm->importBuffer(graphicEntry, buffer);
    if (buffer != nullptr) {
        buffer_desc_t* desc = buffer->mDesc;
        desc->meta2 = graphicEntry->meta2;
        desc->meta3 = graphicEntry->meta3;
        if (type == PIPE_TYPE_ASYNC) {
            desc->streamType = PIPE_TYPE_ASYNC;
        } else if (type == PIPE_TYPE_CAPTURE) {
            desc->graphicHandle =
                bm->getGraphicBufferHandle(static_cast<int>(desc->size), desc->fd);
            desc->streamType = graphicEntry->streamType;
        } else {
            desc->streamType = graphicEntry->streamType;
        }
    }
    // The section's name, the context's type included, is worked out only when tracing.
    std::optional<CamTrace> trace;
    if (CamTrace::enabled()) {
        trace.emplace("%s::%s:cam%d:pipe-%d:fd-0x%x", "CameraSession", "enqueueBuffer",
                      graphicEntry->cameraId, contextType(ctx),
                      static_cast<unsigned int>(graphicEntry->fd));
    }
    // A missing buffer is refused by the context.
    return ctx->request(buffer, graphicEntry->cameraId, priv);
}

void CameraSession::flushContexts(const std::vector<std::shared_ptr<PipelineContext>>& all,
                                  bool concurrently) {
    std::vector<std::thread> helpers;
    size_t handedOut = 0;
    if (concurrently && all.size() > 1) {
        try {
            helpers.reserve(all.size() - 1);
            for (size_t i = 1; i < all.size(); ++i) {
                helpers.emplace_back([ctx = all[i]] { flushQuietly(*ctx); });
                ++handedOut;
            }
        } catch (const std::exception& error) {
            KIV_LOG_FN(kSessionTag, 1, "stop", "flushing %d contexts one after the other: %s",
                       static_cast<int>(all.size() - 1 - handedOut), error.what());
        }
    }
    for (size_t i = 0; i < all.size(); ++i) {
        if (i == 0 || i > handedOut) {
            flushQuietly(*all[i]);
        }
    }
    for (std::thread& helper : helpers) {
        helper.join();
    }
    // One value location serves every reset of this stop.
    uint64_t resetValue = 0;
    for (const std::shared_ptr<PipelineContext>& ctx : all) {
        for (unsigned int k = 0; k < kParamSetIndexes; ++k) {
            const PipeLineType t = contextType(ctx);
            if (static_cast<uint32_t>(t) <= PIPE_TYPE_NONE) {
                ParamSet::erase(k, t, kEraseAllKeys);
            }
            setPsParam(k, 0, 0, kResetParamId, &resetValue);
        }
    }
}

bool CameraSession::stop() {
    if (mStatus.load() == STOPPED) {
        return true;
    }
    CallScope call(*this);
    if (heldByThisThread("stop")) {
        return false;
    }
    std::vector<std::shared_ptr<PipelineContext>> contexts;
    bool first = false;
    try {
        Lock lock(*this);
        if (mStatus.load() == STOPPED) {
            return true;
        }
        // enqueueBuffer and start refuse from here on; the flush below runs without the lock,
        // so that completions it delivers may call back in.
        first = !mStopping.exchange(true);
        if (first) {
            contexts.reserve(mPipelineContexts.size());
            for (auto& entry : mPipelineContexts) {
                contexts.push_back(entry.second);
            }
        }
    } catch (const std::exception& error) {
        // Only the list of contexts can fail; the gate below still keeps the contract.
        KIV_LOG(kSessionTag, 1, "out of memory, contexts not flushed: %s", error.what());
    }
    // Called from a completion of this session: the flush runs here, where the node runtime
    // knows not to wait for the completion that called it.
    const bool insideCallback = call.depth() > 1;
    if (first) {
        flushContexts(contexts, !insideCallback);
        contexts.clear();
        mStatus.store(STOPPED);
    } else if (insideCallback) {
        // Another stop is under way and keeps the contract; waiting here for the completions
        // it waits for could wait for each other.
        return false;
    }
    // Completions still inside the HAL's callback (but the one that called stop) finish before
    // stop returns; later ones go back to the buffer manager.
    mGate->close(Undelivered::Stopped);
    return false;
}

}  // namespace kiv
