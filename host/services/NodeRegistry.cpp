// The node-type registry behind NodeCreator, with the built-in types, and the host's node settings.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>

#include "framework/KivMsgBus.h"
#include "framework/Node.h"
#include "host/services/BuiltinNodes.h"
#include "host/services/HostConfig.h"
#include "host/services/HostNode.h"
#include "host/services/HostNodes.h"
#include "runtime/KivLog.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv {

namespace {
// The tag of this part of the host framework's log lines.
constexpr const char kHostTag[] = "HostNodes";
}  // namespace

namespace {

// Bumped by every change of the node costs; what a node's NodeCostCache compares with.
std::atomic<uint32_t> gCostGeneration{1};

struct Settings {
    Mutex mutex;
    std::map<std::string, host::NodeFactory> factories KIV_GUARDED_BY(mutex);
    std::map<std::string, int64_t> costs KIV_GUARDED_BY(mutex);
    // Whether `costs` has any entry: a node without a cost then takes no lock per request.
    std::atomic<bool> anyCost{false};
    std::map<std::string, std::string> fdTargets KIV_GUARDED_BY(mutex);
    // Built-in types added from outside this file, registered after the ones below.
    std::map<std::string, host::NodeFactory> addedBuiltins KIV_GUARDED_BY(mutex);
    std::atomic<bool> defaultInline{false};
};

void registerBuiltinsLocked(Settings& s) KIV_REQUIRES(s.mutex) {
    s.factories["passthrough"] = host::makeBuiltinPassthroughNode;
    s.factories["facedetect"] = host::makeBuiltinFaceDetectNode;
    for (const auto& [type, factory] : s.addedBuiltins) {
        s.factories[type] = factory;
    }
}

Settings& settings() {
    static Settings* s = [] {
        auto* created = new Settings();
        MutexLock lock(created->mutex);
        registerBuiltinsLocked(*created);
        return created;
    }();
    return *s;
}

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): the factory takes its arguments by value.
std::shared_ptr<Node> NodeCreator::createEntity(std::string type, std::string id) {
    host::NodeFactory factory;
    {
        Settings& s = settings();
        MutexLock lock(s.mutex);
        auto it = s.factories.find(type);
        if (it != s.factories.end()) {
            factory = it->second;
        }
    }
    if (!factory) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "unknown node type \"%s\" for node %s", type.c_str(),
                id.c_str());
        return nullptr;
    }
    std::unique_ptr<Node> node = factory(type, id);
    if (!node) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "node type \"%s\" made no node %s", type.c_str(),
                id.c_str());
        return nullptr;
    }
    // A node of the installed configuration gets its parameters; "inline" (true or non-zero)
    // runs it on the caller's thread.
    node_info_t configured;
    host::HostNode* made = host::hostNode(node.get());
    if (made != nullptr && host::findConfiguredNode(type, id, &configured)) {
        auto runInline = configured.params.children.find("inline");
        if (runInline != configured.params.children.end() &&
            (runInline->second.flag != 0 || runInline->second.intValue != 0)) {
            made->setInline(true);
        }
        made->setHostParams(std::move(configured.params));
    }
    // The worker stops before any destructor runs, so no hook sees a half-destroyed node.
    return std::shared_ptr<Node>(node.release(), [](Node* entity) {
        if (host::HostNode* hosted = host::hostNode(entity)) {
            hosted->stopRuntime();
        }
        delete entity;
    });
}

namespace {

// Where a face-detection node directs its result (see reportFaceDetection); empty when nowhere.
std::string faceDetectTargetOf(const host::HostNode& node, const std::string& configured) {
    std::string target = host::faceDetectTarget(node.mName);
    if (!target.empty()) {
        return target;
    }
    if (!configured.empty()) {
        return configured;
    }
    std::shared_ptr<plugin_info_t> plugin = node.pluginInfo();
    if (plugin) {
        for (const pluginCase_info_t& flow : plugin->cases) {
            if (flow.src_node == node.mName && !flow.dst_node.empty()) {
                return flow.dst_node;
            }
        }
    }
    return {};
}

}  // namespace

void host::HostNode::reportFaceDetection(const std::string& configuredTarget, int32_t frameId,
                                         int32_t value, void* data) {
    const std::string target = faceDetectTargetOf(*this, configuredTarget);
    if (!target.empty()) {
        ResultMsg msg;
        msg.event = ResultReady;
        snprintf(msg.direction, sizeof(msg.direction), "%s", target.c_str());
        msg.frameId = frameId;
        msg.value = value;
        msg.data = data;
        reportResult(msg);
    }
    // The bus logs an error for an event nobody registered; only publish when someone listens.
    if (gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG) > 0) {
        KivGlobalMsg_t flag{"FdSDKFlag", {1}};
        gKivMsgBus.notifyMessage(GLOBAL_EVENT_SDK_FLAG, flag);
    }
}

}  // namespace kiv

namespace kiv::host {

void registerNodeType(const std::string& type, NodeFactory factory) {
    Settings& s = settings();
    MutexLock lock(s.mutex);
    s.factories[type] = std::move(factory);
}

void unregisterNodeType(const std::string& type) {
    Settings& s = settings();
    MutexLock lock(s.mutex);
    s.factories.erase(type);
}

bool isNodeTypeRegistered(const std::string& type) {
    Settings& s = settings();
    MutexLock lock(s.mutex);
    return s.factories.count(type) != 0;
}

std::vector<std::string> registeredNodeTypes() {
    Settings& s = settings();
    MutexLock lock(s.mutex);
    std::vector<std::string> types;
    for (const auto& entry : s.factories) {
        types.push_back(entry.first);
    }
    return types;
}

void addBuiltinNodeType(const std::string& type, NodeFactory factory) {
    Settings& s = settings();
    MutexLock lock(s.mutex);
    s.addedBuiltins[type] = factory;
    s.factories[type] = std::move(factory);
}

void resetNodeRegistry() {
    Settings& s = settings();
    MutexLock lock(s.mutex);
    s.factories.clear();
    registerBuiltinsLocked(s);
}

void setDefaultInline(bool runInline) {
    settings().defaultInline.store(runInline);
}
bool defaultInline() {
    return settings().defaultInline.load();
}

void setNodeCost(const std::string& nodeId, int64_t micros) {
    Settings& s = settings();
    MutexLock lock(s.mutex);
    if (micros > 0) {
        s.costs[nodeId] = micros;
    } else {
        s.costs.erase(nodeId);
    }
    s.anyCost.store(!s.costs.empty(), std::memory_order_release);
    gCostGeneration.fetch_add(1, std::memory_order_acq_rel);
}

int64_t nodeCost(const std::string& nodeId, NodeCostCache& cache) {
    const uint32_t generation = gCostGeneration.load(std::memory_order_acquire);
    const uint64_t cached = cache.load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(cached >> 32) == generation) {
        return static_cast<int64_t>(static_cast<uint32_t>(cached));
    }
    const int64_t micros = nodeCost(nodeId);
    // A cost beyond the low half is looked up each time (the loader allows at most 10 s).
    if (micros >= 0 && micros <= INT32_MAX) {
        cache.store((uint64_t{generation} << 32) | static_cast<uint64_t>(micros),
                    std::memory_order_relaxed);
    }
    return micros;
}

int64_t nodeCost(const std::string& nodeId) {
    Settings& s = settings();
    if (!s.anyCost.load(std::memory_order_acquire)) {
        return 0;
    }
    MutexLock lock(s.mutex);
    auto it = s.costs.find(nodeId);
    return it == s.costs.end() ? 0 : it->second;
}

void setFaceDetectTarget(const std::string& nodeId, const std::string& targetId) {
    Settings& s = settings();
    MutexLock lock(s.mutex);
    if (targetId.empty()) {
        s.fdTargets.erase(nodeId);
    } else {
        s.fdTargets[nodeId] = targetId;
    }
}

std::string faceDetectTarget(const std::string& nodeId) {
    Settings& s = settings();
    MutexLock lock(s.mutex);
    auto it = s.fdTargets.find(nodeId);
    return it == s.fdTargets.end() ? std::string() : it->second;
}

namespace {
// Short enough that a stop with a node that ignores its flush stays within a second: the
// session flushes its pipelines side by side.
constexpr int64_t kDefaultFlushTimeoutMs = 500;
std::atomic<int64_t> gFlushTimeoutMs{kDefaultFlushTimeoutMs};
}  // namespace

void setNodeFlushTimeout(std::chrono::milliseconds timeout) {
    gFlushTimeoutMs.store(timeout.count());
}

std::chrono::milliseconds nodeFlushTimeout() {
    return std::chrono::milliseconds(gFlushTimeoutMs.load());
}

void resetNodeSettings() {
    Settings& s = settings();
    MutexLock lock(s.mutex);
    s.costs.clear();
    s.anyCost.store(false, std::memory_order_release);
    gCostGeneration.fetch_add(1, std::memory_order_acq_rel);
    s.fdTargets.clear();
    s.defaultInline.store(false);
    gFlushTimeoutMs.store(kDefaultFlushTimeoutMs);
}

}  // namespace kiv::host
