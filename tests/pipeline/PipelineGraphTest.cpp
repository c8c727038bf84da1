/*
 * Checks how PipelineImpl::configure turns a description into a graph and what remains when a step
 * fails. Nodes with their ports are created first, then listeners and links are made, and each
 * node's own configuration runs on the pipeline's worker pool. Because that last part is
 * asynchronous, the tests wait on the ProbeBoard before they read what it recorded, or destroy the
 * pipeline, which drains the pool. A test that inspects a node after the pipeline is gone keeps
 * its own shared pointer to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/services/HostParams.h"
#include "runtime/Mutex.h"
#include "tests/pipeline/PipelineFixture.h"
#include "tests/support/BoundedWait.h"

namespace kiv::test {
namespace {

using PipelineGraphTest = PipelineTest;

// Being a set, this drops order and repeats: it tells which nodes were configured at least once,
// in whatever order the workers ran them.
std::set<std::string> configuredIds() {
    std::set<std::string> ids;
    for (const ProbeBoard::Configured& c : ProbeBoard::instance().configured()) {
        ids.insert(c.id);
    }
    return ids;
}

TEST_F(PipelineGraphTest, BuildsPortsListenersAndPluginFlowsAndConfiguresOnThePool) {
    pipeline_info_t info =
        pipelineDesc({nodeDesc("src", {"out", "out"}), nodeDesc("dst", {}, {"in", "in"})},
                     {linkDesc("src", "out", "dst", "in")}, {}, "odd_stream");
    std::shared_ptr<PipelineImpl> pipe = buildPipeline(info);
    auto plugin = std::make_shared<plugin_info_t>();
    plugin->cases.resize(1);
    plugin->cases[0].name = "fd";
    plugin->cases[0].src_node = "src";
    // The plugin is added before configure(), which is when the nodes receive it.
    pipe->addPlugin(plugin);

    ASSERT_EQ(pipe->configure(), 0);
    // configure() can return while the workers are still busy, so the thread names below are
    // complete only after both nodes have reported.
    ProbeBoard::instance().waitConfigured(2);

    RecordingNode* src = graphNode(*pipe, "src");
    RecordingNode* dst = graphNode(*pipe, "dst");
    ASSERT_TRUE(src != nullptr && dst != nullptr);
    // A port name listed twice makes one port.
    EXPECT_EQ(src->mOutputPorts.size(), 1u);
    EXPECT_EQ(dst->mInputPorts.size(), 1u);
    EXPECT_EQ(host::portOwner(src->mOutputPorts[0]), "src");
    // The node gets the pipeline's own table, the entry added for an unknown stream included.
    EXPECT_EQ(src->pipeType(), PIPE_TYPE_PREVIEW);
    EXPECT_EQ(src->pipeTable(), pipe->nameTypeMap());
    // The 12 standard entries plus "odd_stream", which the factory added as a preview stream.
    EXPECT_EQ(src->pipeTable().size(), 13u);
    EXPECT_EQ(src->pluginInfo(), plugin);
    EXPECT_EQ(src->pluginCases(), std::vector<std::string>{"fd"});
    ASSERT_EQ(src->listenerCalls().size(), 1u);
    // The listener is registered with the pipeline itself as owner, the link through which node
    // results come back to it.
    EXPECT_EQ(src->listenerCalls()[0].owner, static_cast<void*>(pipe.get()));
    EXPECT_EQ(src->listenerCalls()[0].priv, nullptr);

    for (const ProbeBoard::Configured& c : ProbeBoard::instance().configured()) {
        EXPECT_EQ(c.thread, "kiv_Impl") << c.id;
    }
}

TEST_F(PipelineGraphTest, FailedCreationStopsBeforeAnythingIsWired) {
    // Nodes are created in the order listed: "a" succeeds, "b" has an unregistered type and stops
    // the loop, and "c" is never reached. The map therefore holds one node.
    pipeline_info_t info =
        pipelineDesc({nodeDesc("a", {"out"}), nodeDesc("b", {}, {"in"}, "no_such_type"),
                      nodeDesc("c", {}, {"in"})},
                     {linkDesc("a", "out", "c", "in")});
    std::shared_ptr<PipelineImpl> pipe = buildPipeline(info);
    EXPECT_EQ(pipe->configure(), -1);
    EXPECT_EQ(countAt("create node instance fail, return", 1), 1u);

    ASSERT_EQ(pipe->nodeMap().size(), 1u);
    // This copy keeps "a" alive past pipe.reset(), so that its configure count can still be read.
    std::shared_ptr<Node> a = pipe->nodeMap().at("a");
    EXPECT_EQ(a->mOutputPorts.size(), 1u);
    EXPECT_EQ(host::hostNode(a)->resultListenerCount(), 0u);
    EXPECT_EQ(mLog.count("link to"), 0u);

    // Destroying the pipeline drains its pool: had anything been submitted, it would have run.
    pipe.reset();
    EXPECT_EQ(host::hostNode(a)->configureCount(), 0);
}

TEST_F(PipelineGraphTest, LinkStageStopsAtTheFirstMissingPortButNodesAreConfigured) {
    // The second of three links names a port that "a" does not have. Each of the other links has
    // its own output and target node, so a single frame shows which of them exist.
    pipeline_info_t info = pipelineDesc(
        {rootDesc("a", 0, {"out1", "out2"}), nodeDesc("b", {}, {"in"}), nodeDesc("c", {}, {"in"})},
        {linkDesc("a", "out1", "b", "in"), linkDesc("a", "nope", "b", "in"),
         linkDesc("a", "out2", "c", "in")},
        {"a"});
    std::shared_ptr<PipelineImpl> pipe = buildPipeline(info);
    EXPECT_EQ(pipe->configure(), -1);
    EXPECT_EQ(countAt("Failed to configure pipeline, from:a nope to:b in", 1), 1u);

    // The -1 from configure() reports the broken link only; the configurations of all three nodes
    // are still submitted to the pool, so waiting for three does end.
    ProbeBoard::instance().waitConfigured(3);
    EXPECT_EQ(configuredIds(), (std::set<std::string>{"a", "b", "c"}));

    // The link before the failure carries requests, the one after it was never made.
    FrameRequest frame(0);
    ASSERT_EQ(pipe->enqueueRequest(frame.request), 0);
    EXPECT_EQ(graphNode(*pipe, "b")->processedFrames().size(), 1u);
    EXPECT_TRUE(graphNode(*pipe, "c")->processedFrames().empty());
}

TEST_F(PipelineGraphTest, LinkToAnUnknownNodeIsSkippedSilently) {
    // The bad link comes first, so the frame reaching "b" proves that an unknown node skips one
    // link and does not end the link stage, unlike a missing port on a known node.
    pipeline_info_t info =
        pipelineDesc({rootDesc("a", 0, {"out"}), nodeDesc("b", {}, {"in"})},
                     {linkDesc("a", "out", "ghost", "in"), linkDesc("a", "out", "b", "in")}, {"a"});
    std::shared_ptr<PipelineImpl> pipe = buildPipeline(info);
    EXPECT_EQ(pipe->configure(), 0);
    EXPECT_TRUE(mLog.find("Failed").empty());
    EXPECT_EQ(pipe->nodeMap().count("ghost"), 0u);

    FrameRequest frame(0);
    ASSERT_EQ(pipe->enqueueRequest(frame.request), 0);
    EXPECT_EQ(graphNode(*pipe, "b")->processedFrames().size(), 1u);
}

TEST_F(PipelineGraphTest, SecondConfigureKeepsTheGraphAndConfiguresAgain) {
    pipeline_info_t info = pipelineDesc({nodeDesc("a", {"out"}), nodeDesc("b", {}, {"in"})},
                                        {linkDesc("a", "out", "b", "in")});
    std::shared_ptr<PipelineImpl> pipe = buildPipeline(info);
    ASSERT_EQ(pipe->configure(), 0);
    Node* a = pipe->nodeMap().at("a").get();

    mLog.clear();
    ASSERT_EQ(pipe->configure(), 0);
    EXPECT_EQ(mLog.count("mNodeInfoVec.size:2,mNodeMap.size:2,mLinkInfoVec.size:1"), 1u);
    EXPECT_EQ(pipe->nodeMap().size(), 2u);
    EXPECT_EQ(pipe->nodeMap().at("a").get(), a);
    EXPECT_EQ(a->mOutputPorts.size(), 1u);
    EXPECT_EQ(pipe->nodeMap().at("b")->mInputPorts.size(), 1u);
    // Nodes and ports are reused, but the listener is registered again on each configure(), so two
    // calls leave two.
    EXPECT_EQ(host::hostNode(a)->resultListenerCount(), 2u);

    // Two nodes configured twice give four reports.
    ProbeBoard::instance().waitConfigured(4);
    EXPECT_EQ(host::hostNode(a)->configureCount(), 2);
}

TEST_F(PipelineGraphTest, ConfigureAfterFlushBuildsButConfiguresNothing) {
    std::shared_ptr<PipelineImpl> pipe =
        buildPipeline(pipelineDesc({nodeDesc("a"), nodeDesc("b")}));
    // A flushed pipeline still creates its nodes, yet configure() returns -1 and no node
    // configuration runs.
    ASSERT_EQ(pipe->flush(), 0);
    EXPECT_EQ(pipe->configure(), -1);
    ASSERT_EQ(pipe->nodeMap().size(), 2u);
    // Copied before the reset because the counts are read only after the destructor has drained
    // the pool; a task that had been submitted would show up by then.
    std::vector<std::shared_ptr<Node>> nodes = {pipe->nodeMap().at("a"), pipe->nodeMap().at("b")};

    pipe.reset();
    for (const std::shared_ptr<Node>& node : nodes) {
        EXPECT_EQ(host::hostNode(node)->configureCount(), 0) << node->mName;
    }
}

TEST_F(PipelineGraphTest, PipelineWithoutNodesFails) {
    EXPECT_EQ(buildPipeline(pipelineDesc({}))->configure(), -1);
}

TEST_F(PipelineGraphTest, FaceDetectParametersFollowNodeIdOrder) {
    // The ids are listed out of order on purpose. The calls follow the node map's sorted keys, and
    // "other" makes no call, which leaves two.
    std::shared_ptr<PipelineImpl> pipe = buildPipeline(pipelineDesc(
        {nodeDesc("cap_FaceDetect"), nodeDesc("other"), nodeDesc("async_FaceDetect")}));
    ASSERT_EQ(pipe->configure(), 0);

    std::vector<host::ParamCall> calls = host::paramCalls();
    ASSERT_EQ(calls.size(), 2u);
    const uint32_t flags[] = {0, 1};  // "async_FaceDetect" sorts before "cap_FaceDetect"
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].kind, host::ParamCall::Kind::SetParam);
        EXPECT_EQ(calls[i].index, 0u);
        EXPECT_EQ(calls[i].pipeType, 1);
        EXPECT_EQ(calls[i].key, 0u);
        EXPECT_EQ(calls[i].paramId, 2054u);
        // Only the third word differs: 0 for "async_FaceDetect", the first call, and 1 for
        // "cap_FaceDetect", the second.
        EXPECT_EQ(calls[i].words, (std::array<uint32_t, 4>{0, 0, flags[i], 0}));
    }
}

// Seven nodes on four workers: "a" finishes at once, "b" to "e" hold every worker, so "f" and "g"
// are still queued when the pipeline goes. The gate opens only once the pipeline is inside its
// destructor (its line is logged); every queued configuration must still run, and every node
// must go on the destroying thread, never on a worker whose task held it last (a worker that
// destroys a node joins the node's thread, which may be the one waiting for that worker).
TEST_F(PipelineGraphTest, DestructionRunsQueuedConfigurationToTheEnd) {
    const std::set<std::string> all = {"a", "b", "c", "d", "e", "f", "g"};
    std::vector<node_info_t> nodes;
    for (const std::string& id : all) {
        nodes.push_back(nodeDesc(id));
    }
    ProbeBoard& board = ProbeBoard::instance();
    board.holdConfigure({"b", "c", "d", "e", "f", "g"});
    // Guards destroyedOn, since a faulty pipeline could destroy nodes on several threads at once.
    Mutex destroyedMutex;
    std::vector<std::thread::id> destroyedOn;
    board.setOnDestroy([&](const std::string& /*id*/) {
        MutexLock lock(destroyedMutex);
        destroyedOn.push_back(std::this_thread::get_id());
    });

    std::shared_ptr<PipelineImpl> pipe = buildPipeline(pipelineDesc(nodes));
    ASSERT_EQ(pipe->configure(), 0);
    // Four held configurations mean that every worker is blocked, so destruction really starts
    // with work still in the queue.
    board.waitHeld(4);
    // The gate needs a thread of its own, because pipe.reset() blocks this one until the held
    // configurations have finished.
    std::thread opener([&] {
        if (yieldUntil([&] { return mLog.contains("mNodeMap size 7"); })) {
            board.openGate();
        }
    });
    pipe.reset();
    opener.join();

    EXPECT_EQ(configuredIds(), all);
    EXPECT_EQ(mLog.count("mNodeMap size 7"), 1u);
    MutexLock lock(destroyedMutex);
    // Seven entries, all with this thread's id: each node was destroyed once, and none on a
    // worker.
    EXPECT_EQ(destroyedOn, std::vector<std::thread::id>(all.size(), std::this_thread::get_id()));
}

}  // namespace
}  // namespace kiv::test
