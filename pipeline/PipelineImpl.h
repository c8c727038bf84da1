#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/Node.h"
#include "pipeline/IPipeline.h"
#include "runtime/LifetimeGuard.h"
#include "runtime/ThreadAnnotations.h"
#include "runtime/ThreadPool.h"

namespace kiv {

// The concrete pipeline: builds the node graph (configure), routes requests to the root node of
// their camera (enqueueRequest), relays node results (msgEvent) and flushes for good (flush).
// configure and flush are called by the owning context, which serialises them; enqueueRequest
// and msgEvent may run on any thread. Node configuration runs on 4 "kiv_Impl" workers; the
// destructor lets every queued configuration task finish. Nodes reach the pipeline only through
// a result forwarder guarded by mGuard, so none reaches a pipeline being destroyed.
class PipelineImpl : public IPipeline {
public:
    explicit PipelineImpl(const std::string& streamName);
    void msgEvent(ResultMsg& msg, void* priv) override;
    int configure() override;
    int enqueueRequest(std::shared_ptr<passerRequest> request) override;
    int flush() override;
    ~PipelineImpl() override;

    // Views for tests.
    const std::map<std::string, std::shared_ptr<Node>>& nodeMap() const { return mNodeMap; }
    bool flushing() const { return mFlushing.load(); }

private:
    // Node id to node; written only by configure's node stage and emptied by the destructor.
    std::map<std::string, std::shared_ptr<Node>> mNodeMap;
    // Set for good by flush, under mMutex; read without it.
    std::atomic<bool> mFlushing{false};
    std::mutex mMutex;
    ThreadPool mThreadPool;
    // Liveness of this pipeline for the result forwarders held by nodes.
    std::shared_ptr<LifetimeGuard> mGuard;
};

}  // namespace kiv
