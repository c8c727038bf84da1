#pragma once

// Host controls of the node runtime: the node-type registry behind NodeCreator, settings of the
// built-in node types, request completion and the list of live nodes. Thread-safe.
//
// NodeCreator looks the node up in the installed configuration (first node of that type and id,
// in file order) and gives it its params (Node::hostParams()); the parameter "inline" (true or
// non-zero) makes it run on the caller's thread.
//
// Built-in types:
//   "passthrough"  passes every request on unchanged; setNodeCost() gives a node a simulated
//                  processing cost (tools set it from the node's "cost_us" parameter), a wait
//                  that a flush ends; with the parameter "ignore_flush" true the node keeps its
//                  request for the whole cost, as a node that does not answer its flush.
//   "facedetect"   reads a few luma bytes of the request's first output buffer, reports a
//                  ResultReady result directed to the node named by setFaceDetectTarget(), else
//                  by its "target" parameter, else by the dst_node of a plugin case whose
//                  src_node is this node, and, when the frame is done, publishes
//                  {"FdSDKFlag", {1}} on gKivMsgBus for GLOBAL_EVENT_SDK_FLAG if anyone listens.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/Buffer.h"
#include "framework/Node.h"
#include "framework/passerRequest.h"
#include "host/services/HostNode.h"

namespace kiv::host {

// Makes a node of a registered type; `id` becomes the node's mName.
using NodeFactory =
    std::function<std::unique_ptr<Node>(const std::string& type, const std::string& id)>;

// Adds or replaces a node type. Built-in types can be replaced; resetNodeRegistry() restores
// them.
void registerNodeType(const std::string& type, NodeFactory factory);
void unregisterNodeType(const std::string& type);
bool isNodeTypeRegistered(const std::string& type);
std::vector<std::string> registeredNodeTypes();
// Makes `type` one of the built-in types (registered now and by every resetNodeRegistry()), for
// node types that live outside this file (the image nodes).
void addBuiltinNodeType(const std::string& type, NodeFactory factory);
// Drops every registered type and registers the built-in ones again.
void resetNodeRegistry();

// Nodes constructed from now on run inline (on the caller's thread) when true. Default false.
void setDefaultInline(bool runInline);
bool defaultInline();

// Simulated processing cost of the passthrough node with this id, in microseconds (0: none).
void setNodeCost(const std::string& nodeId, int64_t micros);
int64_t nodeCost(const std::string& nodeId);
// A node's copy of its cost: the generation of the costs it was read at (high half) and the cost
// (low half), in one word so that threads running the node at once never see a torn pair.
using NodeCostCache = std::atomic<uint64_t>;
// nodeCost(nodeId), taken from `cache` while no cost has been set or cleared since it was filled,
// so that a request costs no lookup by name. bench_primitives, BM_NodeCostCached against
// BM_NodeCostByName (another node's cost set): 2.8 ns against 16.4 ns; 13 instructions a frame
// fewer under callgrind with no cost set.
int64_t nodeCost(const std::string& nodeId, NodeCostCache& cache);
// The node a facedetect node with this id directs its result to; overrides the plugin case.
void setFaceDetectTarget(const std::string& nodeId, const std::string& targetId);
// The target set by setFaceDetectTarget for this node; empty when none.
std::string faceDetectTarget(const std::string& nodeId);
// How long Node::flush waits for the request a node is running before it gives up with -1.
// Default 500 ms.
void setNodeFlushTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds nodeFlushTimeout();
// Clears node costs, face-detection targets, the default-inline switch and the flush timeout.
void resetNodeSettings();

// Completion of a request whose owner context is null goes here instead (buffer: the first
// output buffer, or null). Without a hook such a completion is logged and dropped.
using OrphanCompletionHook = std::function<void(passerRequest*, Buffer*)>;
void setOrphanCompletionHook(OrphanCompletionHook hook);

// Delivers the completion of `request` once: to its owner's request notifier, or to the orphan
// hook. A second call for the same request is refused with a log line; returns false then.
bool completeRequest(const std::shared_ptr<passerRequest>& request);
// Ends one branch of `request`; the last branch completes it. A request counts one branch for
// each place that holds it: processRequest adds one, a node that passes it on adds one per linked
// input before ending its own, so a fanned-out request completes once, when its last branch ends.
// `cancelled` marks the request as cancelled (mCancel is set when it completes).
void releaseBranch(const std::shared_ptr<passerRequest>& request, bool cancelled);

// Names ("<type>:<id>") of the nodes alive right now, in creation order.
std::vector<std::string> liveNodes();
size_t liveNodeCount();

}  // namespace kiv::host
