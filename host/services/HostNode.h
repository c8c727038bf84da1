#pragma once

// The base of every host node type. A host node runs the requests it receives on its own worker
// thread (or inline, on the caller's thread), passes them on through its linked output ports and
// completes them when it has no linked output. processRequest, flush, result delivery and the
// views below are safe from any thread. NodeCreator's nodes are stopped by their owner before any
// destructor runs (queued requests completed as cancelled, the running one waited for, the worker
// joined), so no hook runs on a half-destroyed object and node types need not stop themselves.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/Node.h"

namespace kiv::host {

class HostNode : public Node {
public:
    ~HostNode() override;

    const std::string& getType() const { return mType; }

    // Runs requests on the thread that hands them over instead of the node's worker.
    void setInline(bool runInline);
    bool isInline() const;
    // Stops the worker after completing (as cancelled) what is still queued and waiting for the
    // request being run. Idempotent.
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
    HostNode(const std::string& type, const std::string& id);

    // Hooks for node types. onProcess works on a request that reached the node, on the node's
    // worker (or inline); the runtime then passes the request on along the linked outputs, or
    // completes it when none is linked. onConfigure runs inside configure(). onResult receives
    // the results that the pipeline directs to this node (through mNodeData's notifier).
    virtual void onProcess(passerRequest& request);
    virtual void onConfigure();
    virtual void onResult(ResultMsg& msg);
    // Reports a result to every registered result listener, outside any lock.
    void reportResult(ResultMsg& msg);
    // What a face-detection node does with a frame's result: reports it (frameId, value, data) to
    // the node it is paired with, if any, and publishes the face-detection flag, which reopens
    // the asynchronous gate. The pair is the one set by setFaceDetectTarget, else
    // `configuredTarget` (the node's "target" parameter as it reads it), else the destination of
    // the first plugin case that starts at this node.
    void reportFaceDetection(const std::string& configuredTarget, int32_t frameId, int32_t value,
                             void* data);
    // Waits `duration` as a node at work does, or less when the node is flushed or stopped
    // meanwhile (as real work stops on a flush); false when the wait was cut short.
    bool waitUnlessFlushed(std::chrono::microseconds duration);

private:
    std::string mType;
    friend struct kiv::NodeRuntimeAccess;
};

// The host view of a node made by the host framework; null for any other node.
HostNode* hostNode(Node* node);
inline HostNode* hostNode(const std::shared_ptr<Node>& node) {
    return hostNode(node.get());
}

// Views of ports: the owner node's name, and whether two port values are the same port.
const std::string& portOwner(const Port& port);
bool sharesPortState(const Port& a, const Port& b);

// The context a request was made for, as the framework keeps it.
PipelineContext* requestOwner(const passerRequest& request);

}  // namespace kiv::host
