#include "pipeline/PipelineImpl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "framework/CameraUtils.h"
#include "framework/ParamSet.h"
#include "framework/Platform.h"
#include "runtime/KivLog.h"

namespace kiv {

namespace {

// Parameter of the face-detection nodes that tells them whether they serve capture (1) or the
// asynchronous stream (0).
constexpr unsigned int kFaceDetectParamId = 2054;

struct FaceDetectParam {
    uint64_t reserved = 0;
    int32_t flag = 0;
    uint32_t pad = 0;
};
static_assert(sizeof(FaceDetectParam) == 16, "the face-detection parameter is 16 bytes");

constexpr uint64_t kResultReadyMsgType = 11;

// The node id a result is directed to; bounded by the array so that a missing terminator cannot
// run past it.
std::string directionOf(const ResultMsg& msg) {
    return std::string(msg.direction, strnlen(msg.direction, sizeof(msg.direction)));
}

}  // namespace

PipelineImpl::PipelineImpl(const std::string& streamName)
    : IPipeline(streamName), mThreadPool(4, "kiv_Impl"), mGuard(LifetimeGuard::make()) {}

PipelineImpl::~PipelineImpl() {
    // First of all: wait for every result forwarder that is inside msgEvent and refuse the rest,
    // so that no node thread reaches this pipeline from here on.
    mGuard->retire();

    MutexLock lock(mMutex);
    KIV_LOG(kContextTag, 4, "pipeline %p mNodeMap size %d", static_cast<void*>(this),
            static_cast<int>(mNodeMap.size()));
    // The nodes stay in mNodeMap until the members go: mThreadPool, declared after it, goes
    // first, runs every configure task still queued and joins its workers, and only then does
    // mNodeMap release the nodes, on this thread. Were a configure task's reference a node's
    // last, a "kiv_Impl" worker would destroy the node and join the node's thread, which may be
    // this very thread waiting for that worker (a session dropped inside a callback on the
    // node's thread): neither would ever end. Nothing reaches mNodeMap meanwhile: the result
    // forwarders are refused from here on and every other caller holds the pipeline.
}

std::shared_ptr<Node> PipelineImpl::findNode(const std::string& id) const {
    MutexLock lock(mNodeMapMutex);
    auto it = mNodeMap.find(id);
    return it == mNodeMap.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<Node>> PipelineImpl::nodeMapSnapshot() const {
    MutexLock lock(mNodeMapMutex);
    return mNodeMap;
}

std::function<void(ResultMsg&, void*)> PipelineImpl::makeResultForwarder() {
    IPipeline* self = this;
    std::shared_ptr<LifetimeGuard> guard = mGuard;
    return [self, guard](ResultMsg& msg, void* priv) {
        LifetimeGuard::Scope scope(*guard);
        if (scope) {
            self->msgEvent(msg, priv);
        }
    };
}

int PipelineImpl::configure() {
    const PipeLineType pipeType = getPipeType();
    KIV_LOG(kContextTag, 4,
            "E configure pipe type:%d, mNodeInfoVec.size:%d,mNodeMap.size:%d,mLinkInfoVec.size:%d",
            pipeType, static_cast<int>(mNodeInfoVec.size()), static_cast<int>(mNodeMap.size()),
            static_cast<int>(mLinkInfoVec.size()));
    const bool made = createNodes();
    // Routing follows whatever nodes exist, also when a later one could not be made.
    publishRoutes();
    if (!made) {
        return -1;
    }
    attachPluginsAndListeners();
    const int result = linkNodes();
    KIV_LOG(kContextTag, 4, "%d X", result);
    if (configureNodes() != 0) {
        return -1;
    }
    return result;
}

bool PipelineImpl::createNodes() {
    // This thread is the only writer of mNodeMap, so it reads it freely.
    for (const node_info_t& nodeInfo : mNodeInfoVec) {
        KIV_LOG(kContextTag, 4, "node type %s node.id %s", nodeInfo.type.c_str(),
                nodeInfo.id.c_str());
        auto found = mNodeMap.find(nodeInfo.id);
        std::shared_ptr<Node> node;
        if (found == mNodeMap.end()) {
            node = NodeCreator::createEntity(nodeInfo.type, nodeInfo.id);
            if (!node) {
                KIV_LOG(kContextTag, 1, "create node instance fail, return");
                return false;
            }
            {
                MutexLock lock(mNodeMapMutex);
                mNodeMap[nodeInfo.id] = node;
            }
            node->setPipeType(mPipeType, mNameTypeMap);
        } else {
            node = found->second;
        }
        for (const std::string& name : nodeInfo.outputs) {
            if (node->getOutput(name) == nullptr) {
                node->mOutputPorts.push_back(OutputPort::createOutput(name, node->mName));
            }
        }
        for (const std::string& name : nodeInfo.inputs) {
            node->addInputPort(name);
        }
    }
    return true;
}

void PipelineImpl::publishRoutes() {
    auto routes = std::make_unique<Routes>();
    for (size_t camera = 0; camera < routes->size(); ++camera) {
        (*routes)[camera] = rootFor(static_cast<int64_t>(camera));
    }
    MutexLock lock(mNodeMapMutex);
    mRoutes.store(routes.get(), std::memory_order_release);
    mRouteTables.push_back(std::move(routes));
}

Node* PipelineImpl::rootFor(int64_t cameraId) const {
    // The first root node, in configuration order, whose params name this camera under its own
    // id; null when none does or its node was not made.
    for (const std::string& root : mRootNodes) {
        for (const node_info_t& nodeInfo : mNodeInfoVec) {
            if (nodeInfo.id != root) {
                continue;
            }
            auto child = nodeInfo.params.children.find(root);
            if (child != nodeInfo.params.children.end() && child->second.intValue == cameraId) {
                auto node = mNodeMap.find(root);
                return node == mNodeMap.end() ? nullptr : node->second.get();
            }
        }
    }
    return nullptr;
}

void PipelineImpl::attachPluginsAndListeners() {
    // Every node of the map, the whole map known to each.
    for (auto& entry : mNodeMap) {
        entry.second->addPluginFlow(mPluginInfo, mNodeMap);
        entry.second->registerResultListener(this, makeResultForwarder(), nullptr);
    }
}

int PipelineImpl::linkNodes() {
    // The first link that lacks a port ends the stage.
    for (const link_info_t& link : mLinkInfoVec) {
        auto src = mNodeMap.find(link.srcNode);
        auto dst = mNodeMap.find(link.dstNode);
        if (src == mNodeMap.end() || dst == mNodeMap.end()) {
            continue;
        }
        OutputPort* out = src->second->getOutput(link.srcPort);
        InputPort* in = dst->second->getInput(link.dstPort);
        if (out != nullptr && in != nullptr) {
            KIV_LOG(kContextTag, 4, "[%s][%s] %p link to [%s][%s] %p", link.srcNode.c_str(),
                    link.srcPort.c_str(), static_cast<void*>(out), link.dstNode.c_str(),
                    link.dstPort.c_str(), static_cast<void*>(in));
            out->linkTo(in);
            continue;
        }
        KIV_LOG(kContextTag, 1, "Failed to configure pipeline, from:%s %s to:%s %s out:%p, in:%p",
                link.srcNode.c_str(), link.srcPort.c_str(), link.dstNode.c_str(),
                link.dstPort.c_str(), static_cast<void*>(out), static_cast<void*>(in));
        return -1;
    }
    return 0;
}

int PipelineImpl::configureNodes() {
    // On the pool; the tasks hold only their node, never the pipeline.
    MutexLock lock(mMutex);
    if (mFlushing.load() || mNodeMap.empty()) {
        return -1;
    }
    for (auto& entry : mNodeMap) {
        KIV_LOG(kContextTag, 4, "node name:%s", entry.first.c_str());
        if (entry.first == "cap_FaceDetect" || entry.first == "async_FaceDetect") {
            FaceDetectParam param;
            param.flag = entry.first == "cap_FaceDetect" ? 1 : 0;
            ParamSet::setParam(0, PIPE_TYPE_CAPTURE, 0, kFaceDetectParamId, &param);
        }
        std::shared_ptr<Node> node = entry.second;
        mThreadPool.enqueue([node]() { node->configure(); });
    }
    return 0;
}

int PipelineImpl::enqueueRequest(std::shared_ptr<passerRequest> request) {
    KIV_LOG(kContextTag, 5, "E %p", static_cast<void*>(request.get()));
    if (!request || mFlushing.load()) {
        KIV_LOG(kContextTag, 1, "flushing or Failed to enqueue request");
        return -1;
    }
    // The camera index comes from the first output buffer; without one there is nothing to
    // route by.
    const std::vector<Buffer*>& outputs = request->mOutputBuffers;
    if (outputs.empty() || outputs.front() == nullptr || outputs.front()->mDesc == nullptr) {
        KIV_LOG(kContextTag, 1, "request %p has no output buffer with a descriptor, return",
                static_cast<void*>(request.get()));
        return -1;
    }
    // The camera's root node was resolved when the graph was built. The nodes stay in mNodeMap
    // until the destructor, so the table's plain pointers are valid while anyone can call here.
    const Routes* routes = mRoutes.load(std::memory_order_acquire);
    Node* node = routes != nullptr ? (*routes)[outputs.front()->mDesc->cameraId] : nullptr;
    if (node != nullptr) {
        node->processRequest(std::move(request));
    }
    return 0;
}

void PipelineImpl::deliverToNode(const std::shared_ptr<Node>& node, ResultMsg& msg) {
    if (!node || node->mNodeData == nullptr) {
        return;
    }
    Node::NodeData* data = node->mNodeData;
    data->mNotifier.notifyMessage(data, msg);
}

void PipelineImpl::msgEvent(ResultMsg& msg, void* priv) {
    KIV_LOG(kContextTag, 4, "E priv %p %p", priv, static_cast<void*>(this));
    KIV_LOG(kContextTag, 4, "event %d", static_cast<int>(msg.event));
    if (priv == nullptr) {
        KIV_LOG(kContextTag, 1, "err msg");
        return;
    }
    const std::string direction = directionOf(msg);
    switch (msg.event) {
        case ResultReady: {
            if (direction.empty()) {
                return;
            }
            std::shared_ptr<Node> node = findNode(direction);
            KIV_LOG(kContextTag, 4, "test: ResultReady priv %p, drt %s %p", priv, direction.c_str(),
                    static_cast<void*>(node.get()));
            msg.msgType = kResultReadyMsgType;
            deliverToNode(node, msg);
            return;
        }
        case ResultDirected:
            KIV_LOG(kContextTag, 4, "direction %s", direction.c_str());
            [[fallthrough]];
        case ResultForward:
            if (!direction.empty()) {
                deliverToNode(findNode(direction), msg);
            }
            return;
        default:
            return;
    }
}

int PipelineImpl::flush() {
    MutexLock lock(mMutex);
    mFlushing.store(true);
    KIV_LOG(kContextTag, 4, "E");
    for (auto& entry : nodeMapSnapshot()) {
        KIV_LOG(kContextTag, 4, "node name:%s", entry.first.c_str());
        entry.second->flush();
    }
    char value[PROPERTY_VALUE_MAX] = {};
    property_get("ro.vendor.cam.kiv.debug", value, "0");
    if (atoi(value) != 0) {
        CameraUtils::DumpDebugInfo();
    }
    KIV_LOG(kContextTag, 4, "X");
    return 0;
}

}  // namespace kiv
