#include "session/CameraSession.h"

#include <cstdint>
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
bool buildPipelines(CameraSession& session, ConfigurationManager& store,
                    const session_info_t& sessionInfo, const std::shared_ptr<plugin_info_t>& plugin,
                    bool flag) {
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
        std::shared_ptr<PipelineContext> context = PipelineContext::create(session.name());
        if (!context) {
            KIV_LOG_FN(kSessionTag, 1, "createSession", "fail to create pipeline context for %s",
                       pipelineName.c_str());
            return false;
        }
        pipeline->addPlugin(plugin);
        context->addPipeline(pipeline, flag);
        session.addPipelineContext(context);
    }
    return true;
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

CameraSession::CameraSession(const std::string& name)
    : mName(name), mGate(std::make_shared<DeliveryGate>()) {
    pthread_mutex_init(&mMutex, nullptr);
}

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
    pthread_mutex_lock(&mMutex);
    mPipelineContexts.clear();
    mStatus.store(STOPPED);
    KIV_LOG_FN(kSessionTag, 3, "~CameraSession", "X");
    pthread_mutex_unlock(&mMutex);
    pthread_mutex_destroy(&mMutex);
}

PipeLineType CameraSession::contextType(const std::shared_ptr<PipelineContext>& ctx) {
    std::shared_ptr<IPipeline> pipe = ctx ? ctx->pipeline() : nullptr;
    return pipe ? pipe->getPipeType(kSessionTag) : PIPE_TYPE_NONE;
}

std::shared_ptr<CameraSession> CameraSession::createSession(const std::vector<stream_t>& streams,
                                                            int mode) {
    KIV_LOG(kSessionTag, 4, "E start createsession");
    if (streams.empty()) {
        KIV_LOG(kSessionTag, 1, "invalid empty stream_list");
    }

    std::shared_ptr<ConfigurationManager> store = ConfigurationManager::getInstance();
    if (!store) {
        KIV_LOG(kSessionTag, 1, "no configuration store, cannot create a session");
        return nullptr;
    }
    const std::string sessionName = store->matchSession(streams, mode);
    if (sessionName.empty()) {
        KIV_LOG(kSessionTag, 1, "fail to find proper session for these streams:");
        for (const stream_t& stream : streams) {
            KIV_LOG(kSessionTag, 1, " > dir %d size %ux%u fmt %d", stream.dir, stream.width,
                    stream.height, stream.fmt);
        }
        return nullptr;
    }

    std::shared_ptr<plugin_info_t> plugin = store->getPluginInfo("KivPlugin");
    std::shared_ptr<session_info_t> sessionInfo = store->getSessionInfo(sessionName);
    if (!sessionInfo) {
        KIV_LOG(kSessionTag, 1, "no such session named %s", sessionName.c_str());
        return nullptr;
    }
    if (sessionInfo->pipelines.empty()) {
        KIV_LOG(kSessionTag, 1, "bad session %s with no pipelines", sessionName.c_str());
        return nullptr;
    }

    std::shared_ptr<CameraSession> session = std::make_shared<CameraSession>(sessionName);
    pthread_mutex_lock(&session->mMutex);

    const bool pipelineFailed =
        !buildPipelines(*session, *store, *sessionInfo, plugin, pipelineFlagForMode(mode));

    const std::string priorityName = store->matchPriority();
    std::shared_ptr<priority_info_t> priority = store->getPriorityInfo(priorityName);

    std::shared_ptr<CameraSession> result;
    if (!priority) {
        KIV_LOG(kSessionTag, 1, "no such priority named %s", priorityName.c_str());
    } else if (pipelineFailed) {
        session->mStatus.store(FAILED);
    } else {
        KIV_LOG(kSessionTag, 4, "X createsession %p status is CREATED",
                static_cast<void*>(session.get()));
        session->mStatus.store(CREATED);
        result = session;
    }
    pthread_mutex_unlock(&session->mMutex);
    // A session that is not returned is destroyed here, with the contexts filed in it.
    return result;
}

void CameraSession::addPipelineContext(std::shared_ptr<PipelineContext> ctx) {
    if (!ctx) {
        KIV_LOG(kSessionTag, 1, "pipeline is Null, return error");
        return;
    }
    const PipeLineType type = contextType(ctx);
    const bool taken = mPipelineContexts.count(type) != 0;
    KIV_LOG(kSessionTag, 4, "type %d count %d", type, taken ? 1 : 0);
    if (!taken) {
        mPipelineContexts.emplace(type, std::move(ctx));
    }
    KIV_LOG(kSessionTag, 4, "mPipelineContexts size (%d)",
            static_cast<int>(mPipelineContexts.size()));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes the context by value.
void CameraSession::removePipelineContext(std::shared_ptr<PipelineContext> ctx) {
    if (!ctx) {
        KIV_LOG(kSessionTag, 1, "pipeline is Null, return error");
        return;
    }
    mPipelineContexts.erase(contextType(ctx));
}

bool CameraSession::start() {
    KIV_LOG(kSessionTag, 4, "E status %d", mStatus.load());
    pthread_mutex_lock(&mMutex);
    if (mStatus.load() != CREATED) {
        pthread_mutex_unlock(&mMutex);
        return false;
    }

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
            KIV_LOG(kSessionTag, 4, "PipelineContext size:%d, create[%d] now,type:%d", size, i,
                    contextType(ctx));
            const int configured = ctx->configure();
            if (configured != 0) {
                ret = configured;
                KIV_LOG(kSessionTag, 1, "ret %d", ret);
                break;
            }
            KIV_LOG(kSessionTag, 5, "type %d pipline %p", type, static_cast<void*>(ctx.get()));
            // The forwarder reaches this session only while its gate admits it; once the
            // session is stopped or gone, the buffer goes back to the buffer manager instead.
            ctx->mCallback = [this, gate = mGate](PipeLineType completedType, Buffer* buffer,
                                                  void* priv) {
                KIV_LOG_FN(kSessionTag, 5, "operator()", "type %d Buffer %p priv %p", completedType,
                           static_cast<void*>(buffer), priv);
                LifetimeGuard::Scope scope(gate->guard);
                if (!scope) {
                    handBack(*gate, static_cast<Undelivered>(gate->closedBy.load()), completedType,
                             buffer);
                    return;
                }
                bufferCompleted(completedType, buffer, priv);
            };
            ++i;
        }
    }

    mStatus.store(STARTED);
    KIV_LOG(kSessionTag, 4, "X status %d ret %d", mStatus.load(), ret);
    pthread_mutex_unlock(&mMutex);
    return ret == 0;
}

void CameraSession::bufferCompleted(PipeLineType& type, Buffer* buffer, void* priv) {
    KIV_LOG(kSessionTag, 5, "E %d %p %p", type, static_cast<void*>(buffer), priv);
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
    pthread_mutex_lock(&mMutex);
    BufferManager* bm = BufferManager::getInstance();
    GraphicBufferEntry* graphicEntry = static_cast<GraphicBufferEntry*>(entry);
    int result = -1;

    if (bm == nullptr || graphicEntry == nullptr || mStatus.load() != STARTED) {
        KIV_LOG(kSessionTag, 1, "status %d get bBm fail !", mStatus.load());
    } else {
        KIV_LOG(kSessionTag, 5, "frame id: %d", graphicEntry->frameId);
        auto it = mPipelineContexts.find(type);
        if (it == mPipelineContexts.end()) {
            KIV_LOG(kSessionTag, 1, "pipeline type error, type %d", type);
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
        } else if (!it->second) {
            KIV_LOG(kSessionTag, 1, "pipeline is Null, return error");
        } else {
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
            result = ctx->request(buffer, graphicEntry->cameraId, priv);
        }
    }

    KIV_LOG(kSessionTag, 5, "X");
    pthread_mutex_unlock(&mMutex);
    return result;
}

bool CameraSession::stop() {
    if (mStatus.load() == STOPPED) {
        return true;
    }
    pthread_mutex_lock(&mMutex);
    // One value location serves every reset of this stop.
    uint64_t resetValue = 0;
    for (auto& entry : mPipelineContexts) {
        const std::shared_ptr<PipelineContext>& ctx = entry.second;
        ctx->flush();
        for (unsigned int k = 0; k < kParamSetIndexes; ++k) {
            const PipeLineType t = contextType(ctx);
            if (static_cast<uint32_t>(t) <= PIPE_TYPE_NONE) {
                ParamSet::erase(k, t, kEraseAllKeys);
            }
            setPsParam(k, 0, 0, kResetParamId, &resetValue);
        }
    }
    mStatus.store(STOPPED);
    // Completions still inside the HAL's callback finish before stop returns; later ones go back
    // to the buffer manager.
    mGate->close(Undelivered::Stopped);
    pthread_mutex_unlock(&mMutex);
    return false;
}

}  // namespace kiv
