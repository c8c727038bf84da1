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

protected:
    explicit Port(std::shared_ptr<State> state) : mState(std::move(state)) {}

private:
    std::shared_ptr<State> mState;
    friend struct NodeRuntimeAccess;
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

// A node of a processing graph, made by NodeCreator. How a node runs the requests it receives,
// passes them on and completes them is the framework's; processRequest, flush and result delivery
// are safe from any thread, and ports are built and linked before requests flow.
class Node {
public:
    // Per-node data; results directed to the node are delivered on `mNotifier`, keyed by the
    // NodeData's own address.
    struct NodeData {
        MsgNotifier<NodeData*, ResultMsg&> mNotifier;
    };

    // Virtual operations, in their table order.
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

protected:
    Node();

private:
    // The framework's node runtime (worker, queue, listeners, links).
    struct Runtime;
    std::unique_ptr<Runtime> mRuntime;
    friend struct NodeRuntimeAccess;
};

struct NodeRuntimeAccess;

class NodeCreator {
public:
    // The node of the registered type, or null when the type is unknown.
    static std::shared_ptr<Node> createEntity(std::string type, std::string id);
};

}  // namespace kiv
