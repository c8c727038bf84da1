#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/ConfigRecords.h"
#include "framework/PipeLineType.h"
#include "framework/ResultMsg.h"
#include "framework/passerRequest.h"
#include "runtime/MsgNotifier.h"

namespace kiv {

// A port of a node. Ports are values that share their state: a copy of a port, or a port moved
// by the growth of its node's port vector, is still the same port with the same links.
class Port {
public:
    // Receives the requests that arrive at a node's input ports.
    class DataArrivedListener {
    public:
        virtual ~DataArrivedListener() = default;
        virtual void onDataArrived(const std::string& portName,
                                   std::shared_ptr<passerRequest> request) = 0;
    };

    struct State;

    Port(const Port&) = default;
    Port& operator=(const Port&) = default;
    virtual ~Port();

    // Connects this (output) port to `peer` (an input port); 0 on success.
    virtual int linkTo(Port* peer);

    const std::string& getName() const;
    const std::string& getOwner() const;
    const std::shared_ptr<State>& state() const { return mState; }

protected:
    explicit Port(std::shared_ptr<State> state) : mState(std::move(state)) {}
    std::shared_ptr<State> mState;
};

class OutputPort : public Port {
public:
    static OutputPort createOutput(const std::string& portName, const std::string& nodeName);

private:
    using Port::Port;
};

class InputPort : public Port {
public:
    static InputPort createInput(const std::string& portName,
                                 std::shared_ptr<Port::DataArrivedListener> listener,
                                 const std::string& nodeName);

    std::shared_ptr<Port::DataArrivedListener> mListener;

private:
    using Port::Port;
};

// A node of a processing graph, made by NodeCreator. A node runs the requests it receives on its
// own worker thread (or inline, when configured so), passes them on through its linked output
// ports and completes them when it has no linked output. processRequest, flush, result delivery
// and the host views are safe from any thread; ports are built and linked before requests flow.
// Destruction completes what is still queued (as cancelled) and joins the worker.
class Node {
public:
    // Per-node data; results directed to the node are delivered on `mNotifier`, keyed by the
    // NodeData's own address.
    struct NodeData {
        MsgNotifier<NodeData*, ResultMsg&> mNotifier;
    };

    // Library-facing virtual operations, in their table order.
    virtual int processRequest(std::shared_ptr<passerRequest> request);
    virtual int registerResultListener(void* owner, std::function<void(ResultMsg&, void*)> callback,
                                       void* priv);
    virtual ~Node();

    int setPipeType(PipeLineType type, std::map<std::string, PipeLineType> table);
    OutputPort* getOutput(const std::string& name);
    InputPort* getInput(const std::string& name);
    void addInputPort(const std::string& name) {
        if (getInput(name) != nullptr) {
            return;
        }
        mInputPorts.push_back(InputPort::createInput(name, mDataListener, mName));
    }
    int addPluginFlow(std::shared_ptr<plugin_info_t> plugin,
                      std::map<std::string, std::shared_ptr<Node>>& nodes);
    int configure();
    int flush();

    std::string mName;
    std::vector<InputPort> mInputPorts;
    std::vector<OutputPort> mOutputPorts;
    std::shared_ptr<Port::DataArrivedListener> mDataListener;
    NodeData* mNodeData = nullptr;

    const std::string& getType() const { return mType; }

    // Host node runtime state (worker, queue, listeners, links).
    struct Runtime;

    // Host-side controls and views of the node runtime.
    // Runs requests on the thread that hands them over instead of the node's worker.
    void setInline(bool runInline);
    bool isInline() const;
    // Stops the worker after completing (as cancelled) what is still queued and waiting for the
    // request being run. Idempotent. Nodes made by NodeCreator are stopped before their
    // destructors run; a node type constructed directly calls it first in its own destructor so
    // that no hook runs on a half-destroyed object.
    void stopRuntime();
    // True once flush() or stopRuntime() ran: new requests are completed at once as cancelled.
    bool isFlushed() const;
    int configureCount() const;
    int flushCount() const;
    PipeLineType pipeType() const;
    std::map<std::string, PipeLineType> pipeTable() const;
    std::shared_ptr<plugin_info_t> pluginInfo() const;
    // Names of the plugin cases whose src_node is this node, in plugin order.
    std::vector<std::string> pluginCases() const;
    size_t resultListenerCount() const;
    // The node's parameters from the configuration store, when NodeCreator found the node there
    // (empty otherwise). Set once, before the node is shared.
    const parser_data_t& hostParams() const;
    void setHostParams(parser_data_t params);

protected:
    Node(const std::string& type, const std::string& id);

    // Hooks for node types. onProcess works on a request that reached the node, on the node's
    // worker (or inline); the runtime then passes the request on along the linked outputs, or
    // completes it when none is linked. onConfigure runs inside configure(). onResult receives
    // the results that the pipeline directs to this node (through mNodeData's notifier).
    virtual void onProcess(passerRequest& request);
    virtual void onConfigure();
    virtual void onResult(ResultMsg& msg);
    // Reports a result to every registered result listener, outside any lock.
    void reportResult(ResultMsg& msg);

    std::string mType;
    std::unique_ptr<Runtime> mRuntime;

private:
    friend struct NodeRuntimeAccess;
};

struct NodeRuntimeAccess;

class NodeCreator {
public:
    // The node of the registered type, or null when the type is unknown.
    static std::shared_ptr<Node> createEntity(std::string type, std::string id);
};

}  // namespace kiv
