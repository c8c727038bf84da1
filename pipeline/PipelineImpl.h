#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Node.h"
#include "pipeline/IPipeline.h"
#include "runtime/LifetimeGuard.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"
#include "runtime/ThreadPool.h"

namespace kiv {

// The concrete pipeline: builds the node graph (configure), routes requests to the root node of
// their camera (enqueueRequest), relays node results (msgEvent) and flushes for good (flush).
// configure and flush are called by the owning context, which serialises them; enqueueRequest
// and msgEvent may run on any thread. Node configuration runs on 4 "kiv_Impl" workers; the
// destructor lets every queued configuration task finish, then releases the nodes on its own
// thread. Nodes reach the pipeline only through a result forwarder guarded by mGuard, so none
// reaches a pipeline being destroyed.
class PipelineImpl : public IPipeline {
public:
    explicit PipelineImpl(const std::string& streamName);
    void msgEvent(ResultMsg& msg, void* priv) override;
    int configure() override;
    int enqueueRequest(std::shared_ptr<passerRequest> request) override;
    int flush() override;
    ~PipelineImpl() override;

    // False when none of the pool's workers could start: the nodes could not be configured.
    bool ready() const { return mThreadPool.workerCount() > 0; }

    // For tests only: read-only views that no part of the library relies on.
    const std::map<std::string, std::shared_ptr<Node>>& nodeMap() const { return mNodeMap; }
    bool flushing() const { return mFlushing.load(); }

private:
    // Camera index to the root node that serves it (null: none), as the graph was last built.
    using Routes = std::array<Node*, 256>;

    // The stages of configure, in their order. createNodes makes the missing nodes and their
    // ports (false when a node cannot be made); publishRoutes resolves each camera's root node;
    // attachPluginsAndListeners gives every node the plugin and a result forwarder; linkNodes
    // joins the ports (-1 at the first link that lacks one); configureNodes configures the nodes
    // on the pool (-1 once flushing or with no node).
    bool createNodes();
    void publishRoutes() KIV_EXCLUDES(mNodeMapMutex);
    Node* rootFor(int64_t cameraId) const;
    void attachPluginsAndListeners();
    int linkNodes();
    int configureNodes() KIV_EXCLUDES(mMutex);

    // The node of that id, or null; never adds an entry. Safe from any thread.
    std::shared_ptr<Node> findNode(const std::string& id) const KIV_EXCLUDES(mNodeMapMutex);
    // A copy of the node map, for walking it without holding mNodeMapMutex.
    std::map<std::string, std::shared_ptr<Node>> nodeMapSnapshot() const
        KIV_EXCLUDES(mNodeMapMutex);
    // The callable that nodes call with their results: reaches msgEvent only while mGuard says
    // the pipeline is alive.
    std::function<void(ResultMsg&, void*)> makeResultForwarder();
    // Hands a result to the node's own notifier, keyed by its data record; drops it when there
    // is no node or no record.
    void deliverToNode(const std::shared_ptr<Node>& node, ResultMsg& msg);

    // Node id to node; written only by configure's node stage (under mNodeMapMutex). Read by
    // configure's own thread without the lock, by other threads with it. Declared before
    // mThreadPool on purpose: destroyed after it, so that no node outlives the map in a
    // configure task and goes on a pool worker (see the destructor).
    std::map<std::string, std::shared_ptr<Node>> mNodeMap;
    // Set for good by flush, under mMutex; read without it.
    std::atomic<bool> mFlushing{false};
    // Orders the node-configure stage of configure, flush and the destructor.
    Mutex mMutex;
    ThreadPool mThreadPool;
    // Liveness of this pipeline for the result forwarders held by nodes.
    std::shared_ptr<LifetimeGuard> mGuard;
    // Innermost; held only to change mNodeMap or mRouteTables, or to look a node up from another
    // thread (results arrive on node threads while a later configure may still add nodes). Never
    // held while a node is called.
    mutable Mutex mNodeMapMutex;
    // The newest routing table, read without a lock by enqueueRequest; the tables live as long
    // as the pipeline, so a reader never sees one freed.
    std::atomic<const Routes*> mRoutes{nullptr};
    std::vector<std::unique_ptr<Routes>> mRouteTables KIV_GUARDED_BY(mNodeMapMutex);
};

}  // namespace kiv
