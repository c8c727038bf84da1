/*
 * Checks what a configured PipelineImpl does with traffic: requests go to the first root that
 * serves their buffer's camera, and results that nodes emit come back to the pipeline, which
 * passes them to the node named in their direction. The fixture runs requests on the calling
 * thread, so most tests can look at the nodes as soon as enqueueRequest returns; the last one
 * turns that off and waits for a completion instead. Other tests cover flush, which permanently
 * refuses requests but not results, and destruction while a node is still emitting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/ConfigurationManager.h"
#include "host/platform/HostProperties.h"
#include "host/services/HostConfig.h"
#include "tests/pipeline/PipelineFixture.h"
#include "tests/support/BoundedWait.h"

namespace kiv::test {
namespace {

using PipelineRoutingTest = PipelineTest;

// One routing situation. The order of roots and that of nodes are set separately, since the first
// decides which root is tried first.
struct RootCase {
    const char* name;
    std::vector<std::string> roots;
    std::vector<node_info_t> nodes;
    uint8_t camera;
    // The node that receives the request; empty: none does.
    std::string receiver;
};

// Takes the description by value and returns the changed copy, so it can wrap nodeDesc() inside a
// table and use a key other than the node's own id.
node_info_t withChild(node_info_t info, const std::string& key, int64_t value) {
    info.params.children[key].intValue = value;
    return info;
}

TEST_F(PipelineRoutingTest, RequestGoesToTheFirstRootThatServesItsCamera) {
    // The camera is an 8-bit value while a parameter is 64 bits wide. Cut to 8 bits, -1 would
    // become 255 and 256 would become 0, so those rows use exactly these cameras to prove that the
    // full value is compared. Camera 255 itself is still a valid match.
    const std::vector<RootCase> cases = {
        {"second root serves camera 1", {"A", "B"}, {rootDesc("A", 0), rootDesc("B", 1)}, 1, "B"},
        {"root order wins over description order",
         {"B", "A"},
         {rootDesc("A", 1), rootDesc("B", 1)},
         1,
         "B"},
        // A's parameters name B, but only B's own description counts for B.
        {"child must be keyed by the root's own id",
         {"A", "B"},
         {withChild(nodeDesc("A"), "B", 1), withChild(nodeDesc("B"), "X", 1)},
         1,
         ""},
        {"negative value never matches", {"A"}, {rootDesc("A", -1)}, 255, ""},
        {"value above 255 never matches", {"A"}, {rootDesc("A", 256)}, 0, ""},
        {"camera 255 matches", {"A"}, {rootDesc("A", 255)}, 255, "A"},
        {"no root serves the camera", {"A", "B"}, {rootDesc("A", 0), rootDesc("B", 1)}, 2, ""},
        {"matching node that is not a root", {"A"}, {rootDesc("A", 0), rootDesc("B", 1)}, 1, ""},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<PipelineImpl> pipe = buildPipeline(pipelineDesc(c.nodes, {}, c.roots));
        ASSERT_EQ(pipe->configure(), 0);
        FrameRequest frame(c.camera);
        // Drops the lines from building and configuring, so that the count below covers the
        // request alone.
        mLog.clear();
        // A request that no root serves still returns 0; the caller cannot tell from the result
        // that it was dropped.
        EXPECT_EQ(pipe->enqueueRequest(frame.request), 0);
        for (const auto& entry : pipe->nodeMap()) {
            // Every node is checked, not just the receiver, so a request delivered to two roots
            // also fails.
            const size_t expected = entry.first == c.receiver ? 1 : 0;
            EXPECT_EQ(graphNode(*pipe, entry.first)->received().size(), expected) << entry.first;
        }
        if (c.receiver.empty()) {
            // A dropped request leaves only the opening line.
            ASSERT_EQ(mLog.lines().size(), 1u);
            EXPECT_EQ(mLog.lines()[0].level, 5);
        }
    }
}

TEST_F(PipelineRoutingTest, RequestBeforeConfigureReachesNoNode) {
    std::shared_ptr<PipelineImpl> pipe = buildPipeline(pipelineDesc({rootDesc("A", 0)}, {}, {"A"}));
    FrameRequest frame(0);
    // The description has a matching root, but its node is created only by configure(). Until then
    // the request is accepted and dropped.
    EXPECT_EQ(pipe->enqueueRequest(frame.request), 0);
    EXPECT_TRUE(pipe->nodeMap().empty());
}

TEST_F(PipelineRoutingTest, RequestWithoutUsableOutputBufferIsRefused) {
    std::shared_ptr<PipelineImpl> pipe = buildPipeline(pipelineDesc({rootDesc("A", 0)}, {}, {"A"}));
    ASSERT_EQ(pipe->configure(), 0);
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*spoil)(FrameRequest&);
    };
    const Case cases[] = {
        {"no output buffer", [](FrameRequest& f) { f.request->mOutputBuffers.clear(); }},
        {"null first buffer", [](FrameRequest& f) { f.request->mOutputBuffers[0] = nullptr; }},
        {"buffer without descriptor", [](FrameRequest& f) { f.buffer.mDesc = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new frame for each case, so that damage from one case does not carry over to the next.
        FrameRequest frame(0);
        c.spoil(frame);
        mLog.clear();
        // Unlike a request without a matching root, one whose camera cannot be read is an error:
        // -1 and a log line.
        EXPECT_EQ(pipe->enqueueRequest(frame.request), -1);
        EXPECT_EQ(countAt("has no output buffer with a descriptor", 1), 1u);
        EXPECT_TRUE(graphNode(*pipe, "A")->received().empty());
    }
}

// One emitted result and its expected effect. msgType matters only when delivered is true.
struct ResultCase {
    const char* name;
    ResultEvent event;
    std::string direction;
    bool delivered;
    uint64_t msgType;  // seen by the receiving node's listener
    const char* line;  // a line this event alone writes, or null
};

TEST_F(PipelineRoutingTest, ResultsReachTheNodeTheyAreDirectedTo) {
    // A ready result is stamped with type 11 on its way through, while forwarded and directed ones
    // keep their 0. A missing target is no error for any event.
    const std::vector<ResultCase> cases = {
        {"ready", ResultReady, "b", true, 11, "test: ResultReady priv"},
        {"ready to a missing node", ResultReady, "ghost", false, 0, "test: ResultReady priv"},
        {"ready without direction", ResultReady, "", false, 0, nullptr},
        {"forward", ResultForward, "b", true, 0, nullptr},
        {"forward to a missing node", ResultForward, "ghost", false, 0, nullptr},
        {"directed", ResultDirected, "b", true, 0, "direction b"},
        {"other event", ResultPartial, "b", false, 0, nullptr},
    };
    std::shared_ptr<PipelineImpl> pipe =
        buildPipeline(pipelineDesc({nodeDesc("a"), nodeDesc("b")}));
    ASSERT_EQ(pipe->configure(), 0);
    RecordingNode* a = graphNode(*pipe, "a");
    RecordingNode* b = graphNode(*pipe, "b");

    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The nodes are shared by all cases and their results pile up, so each case compares with
        // the count before its own emission.
        const size_t before = b->results().size();
        mLog.clear();
        a->emitResult(c.event, c.direction);
        // The pipeline logs this line for every result with private data, delivered or not, so it
        // shows that the event reached the pipeline even when no node got it.
        EXPECT_EQ(mLog.count("E priv "), 1u);
        EXPECT_EQ(mLog.count("event " + std::to_string(c.event)), 1u);
        std::vector<ResultMsg> results = b->results();
        ASSERT_EQ(results.size(), before + (c.delivered ? 1 : 0));
        if (c.delivered) {
            EXPECT_EQ(results.back().msgType, c.msgType);
        }
        // The ready line depends on a direction being given, not on the target existing: "ghost"
        // logs it, a result without direction does not.
        EXPECT_EQ(mLog.count("test: ResultReady"),
                  c.event == ResultReady && !c.direction.empty() ? 1u : 0u);
        EXPECT_EQ(mLog.count("direction "), c.event == ResultDirected ? 1u : 0u);
        if (c.line != nullptr) {
            EXPECT_EQ(mLog.count(c.line), 1u);
        }
        // Looking up "ghost" must not insert an empty node into the map, as operator[] would;
        // later loops over the map would then meet a null node.
        EXPECT_EQ(pipe->nodeMap().size(), 2u);
    }

    // The ready line names the receiving node's address, or null when there is none.
    mLog.clear();
    a->emitResult(ResultReady, "b");
    a->emitResult(ResultReady, "ghost");
    EXPECT_EQ(mLog.count("drt b " + pointerText(pipe->nodeMap().at("b").get())), 1u);
    EXPECT_EQ(mLog.count("drt ghost " + pointerText(nullptr)), 1u);
}

TEST_F(PipelineRoutingTest, ReadyResultToAMissingNodeStillGetsItsType) {
    std::shared_ptr<PipelineImpl> pipe = buildPipeline(pipelineDesc({nodeDesc("a")}));
    // msgEvent is called directly and takes the message by reference, so the type it writes can be
    // read here although no node receives it. The pipeline is not even configured.
    ResultMsg msg;
    std::snprintf(msg.direction, sizeof(msg.direction), "%s", "ghost");
    int priv = 0;
    pipe->msgEvent(msg, &priv);
    EXPECT_EQ(msg.msgType, 11u);
    EXPECT_EQ(pipe->nodeMap().count("ghost"), 0u);
}

TEST_F(PipelineRoutingTest, ResultWithoutPrivateDataIsDropped) {
    std::shared_ptr<PipelineImpl> pipe = buildPipeline(pipelineDesc({nodeDesc("b")}));
    ASSERT_EQ(pipe->configure(), 0);
    ResultMsg msg;
    std::snprintf(msg.direction, sizeof(msg.direction), "%s", "b");
    // Null private data is rejected before anything else happens: the type stays 0 and "b", which
    // does exist, gets nothing.
    pipe->msgEvent(msg, nullptr);
    EXPECT_EQ(countAt("err msg", 1), 1u);
    EXPECT_EQ(msg.msgType, 0u);
    EXPECT_TRUE(graphNode(*pipe, "b")->results().empty());
}

TEST_F(PipelineRoutingTest, FlushFlushesEveryNodeAndDumpsOnlyWhenAsked) {
    struct Case {
        const char* value;  // null: property unset
        int dumps;
    };
    // Only "1" leads to a dump; text that is not a number counts the same as an unset property.
    const Case cases[] = {{nullptr, 0}, {"1", 1}, {"abc", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        // Resetting inside the loop clears the property and the dump count left by the previous
        // case. The probe type is registered again before the next pipeline needs it.
        host::resetHost();
        registerProbeNodeType();
        if (c.value != nullptr) {
            host::setProperty("ro.vendor.cam.kiv.debug", c.value);
        }
        std::shared_ptr<PipelineImpl> pipe =
            buildPipeline(pipelineDesc({nodeDesc("b"), nodeDesc("a")}));
        ASSERT_EQ(pipe->configure(), 0);
        EXPECT_EQ(pipe->flush(), 0);
        EXPECT_TRUE(pipe->flushing());
        for (const auto& entry : pipe->nodeMap()) {
            EXPECT_EQ(host::hostNode(entry.second)->flushCount(), 1) << entry.first;
        }
        EXPECT_EQ(host::dumpDebugInfoCalls(), c.dumps);
    }
}

TEST_F(PipelineRoutingTest, FlushIsForGood) {
    std::shared_ptr<PipelineImpl> pipe = buildPipeline(pipelineDesc({rootDesc("A", 0)}, {}, {"A"}));
    ASSERT_EQ(pipe->configure(), 0);
    // Null is refused even before a flush, with the same log line that a flushed pipeline writes,
    // so the text does not tell the two causes apart.
    EXPECT_EQ(pipe->enqueueRequest(nullptr), -1);
    EXPECT_EQ(countAt("flushing or Failed to enqueue request", 1), 1u);

    ASSERT_EQ(pipe->flush(), 0);
    // A second flush is allowed and reaches the nodes again, hence the count of 2.
    ASSERT_EQ(pipe->flush(), 0);
    EXPECT_EQ(host::hostNode(pipe->nodeMap().at("A"))->flushCount(), 2);
    mLog.clear();
    FrameRequest frame(0);
    EXPECT_EQ(pipe->enqueueRequest(frame.request), -1);
    EXPECT_EQ(pipe->enqueueRequest(nullptr), -1);
    // One line for the valid frame and one for the null request, both refused after the flush.
    EXPECT_EQ(countAt("flushing or Failed to enqueue request", 1), 2u);
    EXPECT_TRUE(graphNode(*pipe, "A")->received().empty());

    // Results keep flowing after a flush.
    graphNode(*pipe, "A")->emitResult(ResultForward, "A");
    EXPECT_EQ(graphNode(*pipe, "A")->results().size(), 1u);

    // With no nodes to flush, the call still succeeds.
    EXPECT_EQ(buildPipeline(pipelineDesc({}))->flush(), 0);
}

// A node keeps reporting results from its own thread while its pipeline is destroyed: every
// result after the destructor reaches nothing.
TEST_F(PipelineRoutingTest, NodeResultsNeverReachADestroyedPipeline) {
    std::shared_ptr<PipelineImpl> pipe =
        buildPipeline(pipelineDesc({nodeDesc("a"), nodeDesc("b")}));
    ASSERT_EQ(pipe->configure(), 0);
    // The emitter thread uses the raw pointer after the pipeline is gone, so this share must
    // outlive that thread.
    std::shared_ptr<Node> keep = pipe->nodeMap().at("a");
    auto* a = static_cast<RecordingNode*>(keep.get());

    std::mutex mutex;
    std::condition_variable changed;
    int emitted = 0;
    bool destroyed = false;
    int afterDestroy = 0;
    std::thread emitter([&] {
        for (;;) {
            // Emitted outside the lock, so that results can run into the destructor freely; the
            // mutex guards only the counters.
            a->emitResult(ResultForward, "b");
            std::lock_guard<std::mutex> lock(mutex);
            ++emitted;
            // Counting starts once the main thread has set destroyed, and the thread ends after
            // 100 results made known to come after the destructor.
            if (destroyed && ++afterDestroy == 100) {
                changed.notify_all();
                return;
            }
            changed.notify_all();
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Twenty results first, so that the emitter is in full swing when destruction begins.
        boundedWait(changed, lock, [&] { return emitted >= 20; });
    }
    pipe.reset();
    // Taken after reset() has returned and before destroyed is set. Any line added later would
    // come from a result that reached the destroyed pipeline.
    const size_t reached = mLog.count("E priv ");
    {
        std::unique_lock<std::mutex> lock(mutex);
        destroyed = true;
        boundedWait(changed, lock, [&] { return afterDestroy == 100; });
    }
    emitter.join();
    EXPECT_GE(reached, 20u);
    EXPECT_EQ(mLog.count("E priv "), reached);
}

// A pipeline described in the host store: configured on its pool, a request through its graph,
// a result relayed between its nodes, then flushed for good.
TEST_F(PipelineRoutingTest, PipelineFromTheStoreRunsEndToEnd) {
    // Undoes the fixture's inline setting, so the request runs on other threads and its end has to
    // be awaited.
    host::setDefaultInline(false);
    const char* config = R"({
      "priority": "default",
      "priorities": [ { "name": "default" } ],
      "plugin": { "name": "KivPlugin", "cases": [ { "name": "fd", "src_node": "src" } ] },
      "sessions": [ { "name": "s", "pipelines": ["capture"] } ],
      "pipelines": [
        { "name": "capture", "type": "offline", "id": "p1", "stream": "capture_stream",
          "rootNodes": ["src"],
          "nodes": [
            { "type": "probe", "id": "src", "outputs": ["out"], "params": { "src": 1 } },
            { "type": "probe", "id": "sink", "inputs": ["in"] } ],
          "links": [ { "srcNode": "src", "srcPort": "out", "dstNode": "sink", "dstPort": "in" } ] }
      ]
    })";
    host::LoadResult load = host::loadConfigText(config, "inline.json");
    ASSERT_TRUE(load.ok) << (load.errors.empty() ? "" : load.errors[0]);
    std::shared_ptr<ConfigurationManager> store = ConfigurationManager::getInstance();
    std::shared_ptr<pipeline_info_t> info = store->getPipelineInfo("capture");
    ASSERT_NE(info, nullptr);

    std::shared_ptr<IPipeline> base = IPipeline::createPipeline(*info);
    ASSERT_NE(base, nullptr);
    // Added before configure(), so that "src" finds its "fd" case when it is set up.
    base->addPlugin(store->getPluginInfo("KivPlugin"));
    EXPECT_EQ(base->getPipeType(), PIPE_TYPE_CAPTURE);
    auto pipe = std::dynamic_pointer_cast<PipelineImpl>(base);
    ASSERT_EQ(pipe->configure(), 0);
    ProbeBoard::instance().waitConfigured(2);
    for (const ProbeBoard::Configured& c : ProbeBoard::instance().configured()) {
        EXPECT_EQ(c.thread, "kiv_Impl") << c.id;
    }
    EXPECT_EQ(graphNode(*pipe, "src")->pluginCases(), std::vector<std::string>{"fd"});

    // The future both waits for the request and carries its frame id back. A promise can be set
    // only once, so a second completion would throw.
    std::promise<int32_t> completed;
    // The hook is host-wide and refers to the local promise, so it is cleared at the end of the
    // test.
    host::setOrphanCompletionHook(
        [&completed](passerRequest* request, Buffer*) { completed.set_value(request->mFrameId); });
    // Camera 1 matches the value under "src" in the JSON, which makes that root the receiver of
    // frame 42.
    FrameRequest frame(1, 42);
    ASSERT_EQ(pipe->enqueueRequest(frame.request), 0);
    EXPECT_EQ(completed.get_future().get(), 42);
    EXPECT_EQ(graphNode(*pipe, "sink")->processedFrames(), std::vector<int32_t>{42});

    graphNode(*pipe, "src")->emitResult(ResultReady, "sink");
    ASSERT_EQ(graphNode(*pipe, "sink")->results().size(), 1u);
    EXPECT_EQ(graphNode(*pipe, "sink")->results()[0].msgType, 11u);

    EXPECT_EQ(pipe->flush(), 0);
    FrameRequest late(1, 43);
    EXPECT_EQ(pipe->enqueueRequest(late.request), -1);
    // Still 1: frame 42 was received before the flush, and frame 43 never got as far as the root.
    EXPECT_EQ(graphNode(*pipe, "src")->received().size(), 1u);
    host::setOrphanCompletionHook(nullptr);
}

}  // namespace
}  // namespace kiv::test
