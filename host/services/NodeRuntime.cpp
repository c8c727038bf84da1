// The host node runtime: nodes that run requests on their own worker (or inline), pass them
// along their links and complete them exactly once.

#include "host/services/HostNode.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/Platform.h"
#include "host/platform/HostTrace.h"
#include "host/services/HostAccess.h"
#include "host/services/HostNode.h"
#include "host/services/HostNodes.h"
#include "host/services/PortState.h"
#include "runtime/KivLog.h"
#include "runtime/LifetimeGuard.h"
#include "runtime/Mutex.h"
#include "runtime/SmallVector.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv {

namespace {
// The tag of this part of the host framework's log lines.
constexpr const char kHostTag[] = "HostNodes";
}  // namespace

namespace {

// The part of a node that outlives it for as long as a port listener, the worker thread or a
// result listener still refers to it. `node` is valid while the caller is inside `inside`.
struct NodeCore {
    Mutex mutex;
    ConditionVariable wake;               // the worker: queue non-empty or stopping
    ConditionVariable flushedOrStopping;  // ends a simulated cost early
    std::deque<std::shared_ptr<passerRequest>> queue KIV_GUARDED_BY(mutex);
    // Written under mutex (with the queue it empties); read without it after a request ran.
    std::atomic<bool> flushed{false};
    // Written under mutex; read without it by the inline path.
    std::atomic<bool> stopping{false};
    std::atomic<bool> inlineMode{false};
    // Calls inside the node right now (requests being run, results being delivered): a flush
    // waits for them with a bound, a stop retires it and waits without one. Knows the calls of
    // the current thread, so a flush or stop from inside the node's own work (a completion that
    // flushes the pipeline) does not wait for itself.
    LifetimeGuard inside;
    // Set to null under mutex when the node stops; read without it by whoever is inside
    // `inside`, which keeps the node from stopping meanwhile.
    Node* node = nullptr;
    // The node's hooks; null for a node that is not a host node. Set before the node is shared.
    host::HostNode* hooks = nullptr;
    std::string id;
    std::thread worker KIV_GUARDED_BY(mutex);
    bool workerStarted KIV_GUARDED_BY(mutex) = false;
};

// Runs `request` in `core`'s node: the hook, then the links. The caller is inside core.inside.
void runRequest(const std::shared_ptr<NodeCore>& core,
                const std::shared_ptr<passerRequest>& request);

// Starts the node's worker the first time, then queues the request for it; throws when the
// thread or the queue entry cannot be had.
void startWorkerAndQueueLocked(const std::shared_ptr<NodeCore>& core,
                               const std::shared_ptr<passerRequest>& request)
    KIV_REQUIRES(core->mutex);

// Hands a request branch to `core`. The branch is already counted in mPendingBranches.
void enqueueBranch(const std::shared_ptr<NodeCore>& core,
                   const std::shared_ptr<passerRequest>& request) {
    if (core->inlineMode.load()) {
        // Inside first, then checked: a flush or stop that sets its flag after the check sees
        // the entry and waits for it.
        LifetimeGuard::Scope inside(core->inside);
        if (!inside || core->flushed.load() || core->stopping.load()) {
            host::releaseBranch(request, true);
            return;
        }
        runRequest(core, request);
        return;
    }
    MutexLock lock(core->mutex);
    if (core->flushed || core->stopping || core->node == nullptr) {
        lock.unlock();
        host::releaseBranch(request, true);
        return;
    }
    try {
        startWorkerAndQueueLocked(core, request);
    } catch (const std::exception& error) {
        // Out of threads or memory: the branch ends here, cancelled, so its buffer comes back.
        lock.unlock();
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "node %s: frame %d not queued (%s), cancelled",
                core->id.c_str(), request->mFrameId, error.what());
        host::releaseBranch(request, true);
    }
}

void startWorkerAndQueueLocked(const std::shared_ptr<NodeCore>& core,
                               const std::shared_ptr<passerRequest>& request) {
    if (!core->workerStarted) {
        std::shared_ptr<NodeCore> self = core;
        core->worker = std::thread([self] {
            host::setThreadName(self->id);
            MutexLock workerLock(self->mutex);
            for (;;) {
                self->wake.wait(workerLock, [&]() KIV_REQUIRES(self->mutex) {
                    return self->stopping || !self->queue.empty();
                });
                if (self->queue.empty()) {
                    break;
                }
                std::shared_ptr<passerRequest> next = std::move(self->queue.front());
                self->queue.pop_front();
                // Entered before the lock is let go, so a flush that takes it next waits for
                // this request. Only a stop retires the guard, and it joins this thread first.
                const bool entered = self->inside.enter();
                workerLock.unlock();
                if (entered) {
                    runRequest(self, next);
                    self->inside.leave();
                } else {
                    host::releaseBranch(next, true);
                }
                next.reset();
                workerLock.lock();
            }
        });
        core->workerStarted = true;
    }
    core->queue.push_back(request);
    core->wake.notify_one();
}

class NodeInputListener : public Port::DataArrivedListener {
public:
    explicit NodeInputListener(std::weak_ptr<NodeCore> core) : mCore(std::move(core)) {}
    void onDataArrived(const std::string& /*portName*/,
                       std::shared_ptr<passerRequest> request) override {
        if (!request) {
            return;
        }
        std::shared_ptr<NodeCore> core = mCore.lock();
        if (!core) {
            host::releaseBranch(request, true);
            return;
        }
        enqueueBranch(core, request);
    }

    std::shared_ptr<NodeCore> core() const { return mCore.lock(); }

private:
    std::weak_ptr<NodeCore> mCore;
};

// The nodes fed by `core`'s linked outputs. The caller holds core.mutex, which keeps the node
// from being destroyed meanwhile.
std::vector<std::shared_ptr<NodeCore>> downstreamLocked(const NodeCore& core);

// Takes the queued requests and completes them as cancelled; the caller set `flushed`.
void cancelQueued(std::deque<std::shared_ptr<passerRequest>>& queued) {
    for (auto& request : queued) {
        host::releaseBranch(request, true);
    }
    queued.clear();
}

struct LiveNodes {
    Mutex mutex;
    std::vector<const Node*> nodes KIV_GUARDED_BY(mutex);
};
LiveNodes& liveNodeList() {
    static LiveNodes* list = new LiveNodes();
    return *list;
}

}  // namespace

// Lets the runtime's free functions reach the private state of nodes and ports and call the
// protected hooks.
struct NodeRuntimeAccess {
    static void process(host::HostNode* node, passerRequest& request) {
        if (node != nullptr) {
            node->onProcess(request);
        }
    }
    static void result(host::HostNode* node, ResultMsg& msg) {
        if (node != nullptr) {
            node->onResult(msg);
        }
    }
    static void configure(host::HostNode* node) {
        if (node != nullptr) {
            node->onConfigure();
        }
    }
    static const std::shared_ptr<Port::State>& state(const Port& port) { return port.mState; }
    static Node::Runtime& runtime(const Node& node) { return *node.mRuntime; }
    static void stop(Node& node);
};

struct Node::Runtime {
    std::shared_ptr<NodeCore> core = std::make_shared<NodeCore>();
    NodeData data;
    mutable Mutex mutex;
    std::vector<std::pair<std::function<void(ResultMsg&, void*)>, void*>> listeners
        KIV_GUARDED_BY(mutex);
    PipeLineType pipeType KIV_GUARDED_BY(mutex) = PIPE_TYPE_NONE;
    std::map<std::string, PipeLineType> table KIV_GUARDED_BY(mutex);
    std::shared_ptr<plugin_info_t> plugin KIV_GUARDED_BY(mutex);
    std::vector<std::string> pluginCases KIV_GUARDED_BY(mutex);
    int configureCalls KIV_GUARDED_BY(mutex) = 0;
    int flushCalls KIV_GUARDED_BY(mutex) = 0;
    parser_data_t params;
};

namespace {

void runRequestSteps(const std::shared_ptr<NodeCore>& core,
                     const std::shared_ptr<passerRequest>& request) {
    Node* node = core->node;
    const bool tracing = atrace_get_enabled_tags() != 0;
    const int64_t start = tracing ? host::traceNowNs() : 0;
    NodeRuntimeAccess::process(core->hooks, *request);
    if (tracing) {
        const Buffer* first =
            request->mOutputBuffers.empty() ? nullptr : request->mOutputBuffers.front();
        const buffer_desc_t* desc = first != nullptr ? first->mDesc : nullptr;
        host::traceNodeSlice(core->id, start, host::traceNowNs() - start, request->mFrameId,
                             desc != nullptr ? desc->cameraId : -1,
                             desc != nullptr ? desc->fd : -1);
    }
    if (core->flushed.load(std::memory_order_acquire)) {
        // Flushed while it ran: the request ends here, cancelled, instead of starting again in
        // the next node, so that a pipeline's flush costs about one node's running time.
        host::releaseBranch(request, true);
        return;
    }

    // Every input port fed by one of the node's linked outputs receives its own branch. Most
    // nodes feed one or two, so the peers are kept without an allocation.
    SmallVector<std::shared_ptr<Port::State>, 4> targets;
    for (const OutputPort& port : node->mOutputPorts) {
        const auto& state = NodeRuntimeAccess::state(port);
        if (!state) {
            continue;
        }
        MutexLock lock(state->mutex);
        for (const auto& peer : state->peers) {
            targets.push_back(peer);
        }
    }
    if (targets.size() != 0) {
        RequestRuntimeAccess::pendingBranches(*request).fetch_add(static_cast<int>(targets.size()));
        for (size_t i = 0; i < targets.size(); ++i) {
            const Port::State& peer = *targets[i];
            if (peer.listener) {
                peer.listener->onDataArrived(peer.name, request);
            } else {
                host::releaseBranch(request, false);
            }
        }
    }
    host::releaseBranch(request, false);
}

void runRequest(const std::shared_ptr<NodeCore>& core,
                const std::shared_ptr<passerRequest>& request) {
    try {
        runRequestSteps(core, request);
    } catch (const std::exception& error) {
        // Nothing may leave a node's thread (or the caller's, inline). What can throw (the
        // node's hook, memory for the trace or the peers) does so before the branch moved on,
        // so it ends here, cancelled; a branch that had ended is refused, never completed twice.
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "node %s: frame %d failed (%s), cancelled",
                core->id.c_str(), request->mFrameId, error.what());
        host::releaseBranch(request, true);
    }
}

}  // namespace

Node::Node() : mRuntime(std::make_unique<Runtime>()) {
    NodeCore& core = *mRuntime->core;
    core.node = this;
    core.inlineMode = host::defaultInline();
    mDataListener = std::make_shared<NodeInputListener>(mRuntime->core);
    mNodeData = &mRuntime->data;
    std::weak_ptr<NodeCore> weak = mRuntime->core;
    mNodeData->mNotifier.registerEvent(
        mNodeData,
        [weak](ResultMsg& msg, void*) {
            std::shared_ptr<NodeCore> locked = weak.lock();
            if (!locked) {
                return;
            }
            // Inside first, then checked, as for an inline request.
            LifetimeGuard::Scope inside(locked->inside);
            if (!inside || locked->stopping.load()) {
                return;
            }
            NodeRuntimeAccess::result(locked->hooks, msg);
        },
        mNodeData);
    LiveNodes& live = liveNodeList();
    MutexLock lock(live.mutex);
    live.nodes.push_back(this);
}

Node::~Node() {
    NodeRuntimeAccess::stop(*this);
    LiveNodes& live = liveNodeList();
    MutexLock lock(live.mutex);
    live.nodes.erase(std::remove(live.nodes.begin(), live.nodes.end(), this), live.nodes.end());
}

void NodeRuntimeAccess::stop(Node& node) {
    const std::shared_ptr<NodeCore> core = node.mRuntime->core;
    std::deque<std::shared_ptr<passerRequest>> queued;
    std::thread worker;
    {
        MutexLock lock(core->mutex);
        if (core->node == nullptr) {
            return;
        }
        core->flushed = true;
        core->stopping = true;
        queued.swap(core->queue);
        core->wake.notify_all();
        core->flushedOrStopping.notify_all();
    }
    cancelQueued(queued);
    {
        MutexLock lock(core->mutex);
        worker = std::move(core->worker);
    }
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id()) {
            // Stopped from its own work: the thread ends by itself once that work returns.
            worker.detach();
        } else {
            worker.join();
        }
    }
    core->inside.retire();
    MutexLock lock(core->mutex);
    core->node = nullptr;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the node interface takes it by value.
int Node::processRequest(std::shared_ptr<passerRequest> request) {
    if (!request) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "node %s: null request", mName.c_str());
        return -1;
    }
    RequestRuntimeAccess::pendingBranches(*request).fetch_add(1);
    enqueueBranch(mRuntime->core, request);
    return 0;
}

int Node::registerResultListener(void* /*owner*/, std::function<void(ResultMsg&, void*)> callback,
                                 void* priv) {
    if (!callback) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "node %s: empty result listener", mName.c_str());
        return -1;
    }
    MutexLock lock(mRuntime->mutex);
    mRuntime->listeners.emplace_back(std::move(callback), priv);
    return 0;
}

void host::HostNode::reportResult(ResultMsg& msg) {
    auto& runtime = NodeRuntimeAccess::runtime(*this);
    std::vector<std::pair<std::function<void(ResultMsg&, void*)>, void*>> snapshot;
    {
        MutexLock lock(runtime.mutex);
        snapshot = runtime.listeners;
    }
    for (auto& listener : snapshot) {
        listener.first(msg, listener.second != nullptr ? listener.second : mNodeData);
    }
}

int Node::setPipeType(PipeLineType type, std::map<std::string, PipeLineType> table) {
    MutexLock lock(mRuntime->mutex);
    mRuntime->pipeType = type;
    mRuntime->table = std::move(table);
    return 0;
}

OutputPort* Node::getOutput(const std::string& name) {
    for (OutputPort& port : mOutputPorts) {
        if (NodeRuntimeAccess::state(port)->name == name) {
            return &port;
        }
    }
    return nullptr;
}

InputPort* Node::getInput(const std::string& name) {
    for (InputPort& port : mInputPorts) {
        if (NodeRuntimeAccess::state(port)->name == name) {
            return &port;
        }
    }
    return nullptr;
}

int Node::addPluginFlow(std::shared_ptr<plugin_info_t> plugin,
                        std::map<std::string, std::shared_ptr<Node>>& /*nodes*/) {
    std::vector<std::string> cases;
    if (plugin) {
        for (const pluginCase_info_t& flow : plugin->cases) {
            if (flow.src_node == mName) {
                cases.push_back(flow.name);
            }
        }
    }
    MutexLock lock(mRuntime->mutex);
    mRuntime->plugin = std::move(plugin);
    mRuntime->pluginCases = std::move(cases);
    return 0;
}

int Node::configure() {
    {
        MutexLock lock(mRuntime->mutex);
        ++mRuntime->configureCalls;
    }
    NodeRuntimeAccess::configure(mRuntime->core->hooks);
    return 0;
}

namespace {

std::vector<std::shared_ptr<NodeCore>> downstreamLocked(const NodeCore& core) {
    std::vector<std::shared_ptr<NodeCore>> fed;
    if (core.node == nullptr) {
        return fed;
    }
    for (const OutputPort& port : core.node->mOutputPorts) {
        const auto& state = NodeRuntimeAccess::state(port);
        if (!state) {
            continue;
        }
        MutexLock lock(state->mutex);
        for (const auto& peer : state->peers) {
            const auto* listener = dynamic_cast<const NodeInputListener*>(peer->listener.get());
            if (std::shared_ptr<NodeCore> next = listener != nullptr ? listener->core() : nullptr) {
                fed.push_back(std::move(next));
            }
        }
    }
    return fed;
}

// Marks `start` and every node downstream of it flushed and cancels what they have queued, so
// that nothing moves on through the graph while the flush waits for running requests: a
// pipeline's flush then costs about one node's running time, not the sum along a chain.
//
// A node found flushed already was reached by an earlier walk, which went on from it then: the
// walk stops there, so flushing every node of a graph visits each node once in all (a pipeline
// flushes all its nodes one after the other) and a cycle ends the walk too.
void flushFrom(const std::shared_ptr<NodeCore>& start) {
    std::vector<std::shared_ptr<NodeCore>> pending{start};
    while (!pending.empty()) {
        std::shared_ptr<NodeCore> core = std::move(pending.back());
        pending.pop_back();
        std::deque<std::shared_ptr<passerRequest>> queued;
        {
            MutexLock lock(core->mutex);
            if (core->flushed) {
                continue;
            }
            core->flushed = true;
            core->flushedOrStopping.notify_all();
            queued.swap(core->queue);
            for (std::shared_ptr<NodeCore>& next : downstreamLocked(*core)) {
                pending.push_back(std::move(next));
            }
        }
        cancelQueued(queued);
    }
}

}  // namespace

int Node::flush() {
    const std::shared_ptr<NodeCore> core = mRuntime->core;
    {
        MutexLock lock(mRuntime->mutex);
        ++mRuntime->flushCalls;
    }
    flushFrom(core);
    if (!core->inside.drainFor(host::nodeFlushTimeout())) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "node %s: request still running after flush timeout",
                mName.c_str());
        return -1;
    }
    return 0;
}

host::HostNode::HostNode(const std::string& type, const std::string& id) : mType(type) {
    mName = id;
    NodeCore& core = *NodeRuntimeAccess::runtime(*this).core;
    core.id = id;
    core.hooks = this;
}

host::HostNode::~HostNode() = default;

void host::HostNode::stopRuntime() {
    NodeRuntimeAccess::stop(*this);
}

void host::HostNode::setInline(bool runInline) {
    MutexLock lock(NodeRuntimeAccess::runtime(*this).core->mutex);
    NodeRuntimeAccess::runtime(*this).core->inlineMode = runInline;
}

bool host::HostNode::isInline() const {
    MutexLock lock(NodeRuntimeAccess::runtime(*this).core->mutex);
    return NodeRuntimeAccess::runtime(*this).core->inlineMode;
}

bool host::HostNode::isFlushed() const {
    MutexLock lock(NodeRuntimeAccess::runtime(*this).core->mutex);
    return NodeRuntimeAccess::runtime(*this).core->flushed;
}

int host::HostNode::configureCount() const {
    MutexLock lock(NodeRuntimeAccess::runtime(*this).mutex);
    return NodeRuntimeAccess::runtime(*this).configureCalls;
}

int host::HostNode::flushCount() const {
    MutexLock lock(NodeRuntimeAccess::runtime(*this).mutex);
    return NodeRuntimeAccess::runtime(*this).flushCalls;
}

PipeLineType host::HostNode::pipeType() const {
    MutexLock lock(NodeRuntimeAccess::runtime(*this).mutex);
    return NodeRuntimeAccess::runtime(*this).pipeType;
}

std::map<std::string, PipeLineType> host::HostNode::pipeTable() const {
    MutexLock lock(NodeRuntimeAccess::runtime(*this).mutex);
    return NodeRuntimeAccess::runtime(*this).table;
}

std::shared_ptr<plugin_info_t> host::HostNode::pluginInfo() const {
    MutexLock lock(NodeRuntimeAccess::runtime(*this).mutex);
    return NodeRuntimeAccess::runtime(*this).plugin;
}

std::vector<std::string> host::HostNode::pluginCases() const {
    MutexLock lock(NodeRuntimeAccess::runtime(*this).mutex);
    return NodeRuntimeAccess::runtime(*this).pluginCases;
}

size_t host::HostNode::resultListenerCount() const {
    MutexLock lock(NodeRuntimeAccess::runtime(*this).mutex);
    return NodeRuntimeAccess::runtime(*this).listeners.size();
}

const parser_data_t& host::HostNode::hostParams() const {
    return NodeRuntimeAccess::runtime(*this).params;
}

void host::HostNode::setHostParams(parser_data_t params) {
    NodeRuntimeAccess::runtime(*this).params = std::move(params);
}

bool host::HostNode::waitUnlessFlushed(std::chrono::microseconds duration) {
    // Far beyond any simulated cost, and short enough not to overflow the clock.
    constexpr std::chrono::microseconds kLongest = std::chrono::hours(24);
    NodeCore& core = *NodeRuntimeAccess::runtime(*this).core;
    MutexLock lock(core.mutex);
    const bool ended = core.flushedOrStopping.wait_for(lock, std::min(duration, kLongest), [&core] {
        return core.flushed.load() || core.stopping.load();
    });
    return !ended;
}

void host::HostNode::onProcess(passerRequest& /*request*/) {}
void host::HostNode::onConfigure() {}
void host::HostNode::onResult(ResultMsg& /*msg*/) {}

}  // namespace kiv

namespace kiv::host {

std::vector<std::string> liveNodes() {
    LiveNodes& live = liveNodeList();
    MutexLock lock(live.mutex);
    std::vector<std::string> names;
    names.reserve(live.nodes.size());
    for (const Node* node : live.nodes) {
        const host::HostNode* made = hostNode(const_cast<Node*>(node));
        names.push_back((made != nullptr ? made->getType() : std::string("node")) + ":" +
                        node->mName);
    }
    return names;
}

const std::string& portOwner(const Port& port) {
    return NodeRuntimeAccess::state(port)->owner;
}

bool sharesPortState(const Port& a, const Port& b) {
    return NodeRuntimeAccess::state(a) == NodeRuntimeAccess::state(b);
}

HostNode* hostNode(Node* node) {
    return dynamic_cast<HostNode*>(node);
}

size_t liveNodeCount() {
    LiveNodes& live = liveNodeList();
    MutexLock lock(live.mutex);
    return live.nodes.size();
}

}  // namespace kiv::host
