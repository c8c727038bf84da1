/*
 * Exercises the runtime that moves requests through linked nodes. A request enters a node through
 * processRequest, runs on the node's worker or inline on the calling thread, passes over the links
 * to the next nodes, and ends in one completion, which may be marked cancelled. Requests without
 * an owner complete into the orphan hook, where a CompletionRecorder collects them for the checks;
 * those with a PipelineContext complete through its notifier. Tests of stopping hold a request
 * inside a RecordingNode, act while it is held, and then release it. Result listeners, node
 * creation, face detection and tracing are checked on the same fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "context/PipelineContext.h"
#include "framework/KivMsgBus.h"
#include "framework/Node.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostTrace.h"
#include "host/services/HostConfig.h"
#include "host/services/HostNodes.h"
#include "host/services/HostUtils.h"
#include "runtime/Mutex.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/CompletionRecorder.h"
#include "tests/support/RecordingNode.h"

namespace kiv {
namespace {

using test::boundedWait;
using test::RecordingNode;

// Frames out of 0..frames-1 that `recorder` saw completed other than exactly once.
std::vector<int> notOnce(const test::CompletionRecorder& recorder, int frames) {
    // Counts completions per frame first, so that a lost frame and a repeated one are both found.
    // With frames = 3 and completions for 0, 2 and 2 the result is {1, 2}: frame 1 is missing and
    // frame 2 came twice. Frames outside the range are not reported, so tests that care about
    // extra completions also check the total.
    std::map<int32_t, int> seen;
    for (const test::CompletionRecorder::Completion& done : recorder.completions()) {
        ++seen[done.frameId];
    }
    std::vector<int> wrong;
    for (int frame = 0; frame < frames; ++frame) {
        auto it = seen.find(frame);
        if (it == seen.end() || it->second != 1) {
            wrong.push_back(frame);
        }
    }
    return wrong;
}

int cancelledCount(const std::vector<test::CompletionRecorder::Completion>& all) {
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [](const auto& done) { return done.cancelled; }));
}

// Without an owner the completion goes to the orphan hook that the fixture installs; with one it
// goes to the mRequestNotifier of that context.
std::shared_ptr<passerRequest> makeRequest(int32_t frameId, PipelineContext* owner = nullptr) {
    auto request = std::make_shared<passerRequest>(owner);
    request->mFrameId = frameId;
    return request;
}

class NodeRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come first, because it would remove the hook installed below.
        host::resetHost();
        test::registerRecordingNodeType();
        // Owner-less completions come here; host::resetHost() removes the hook.
        host::setOrphanCompletionHook(mCompletions.orphanHook());
    }
    void TearDown() override {
        // Destroying a node completes what it still has queued, so the nodes go while the hook is
        // in place. The reset after it takes the hook away before the recorder itself is
        // destroyed.
        mNodes.clear();
        host::resetHost();
    }

    // Creates a node the way the runtime does, by type name, and adds its ports. The fixture's map
    // holds the owning pointer; the returned raw pointer is only for the RecordingNode extras and
    // is valid as long as the node lives.
    RecordingNode* node(const std::string& id, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs) {
        std::shared_ptr<Node> made = NodeCreator::createEntity("recording", id);
        for (const std::string& name : outputs) {
            made->mOutputPorts.push_back(OutputPort::createOutput(name, made->mName));
        }
        for (const std::string& name : inputs) {
            made->addInputPort(name);
        }
        mNodes[id] = made;
        return RecordingNode::find(id);
    }
    // Both nodes must have been made with node() before, since the map's operator[] would insert a
    // null pointer for an unknown id. A failing ASSERT leaves only this helper, not the test that
    // called it.
    void link(const std::string& from, const std::string& out, const std::string& to,
              const std::string& in) {
        ASSERT_EQ(mNodes[from]->getOutput(out)->linkTo(mNodes[to]->getInput(in)), 0);
    }

    // Declared before mNodes and therefore destroyed after it, so that the recorder outlives the
    // nodes that report to it.
    test::CompletionRecorder mCompletions;
    std::map<std::string, std::shared_ptr<Node>> mNodes;
};

TEST_F(NodeRuntimeTest, LinksSurvivePortVectorGrowthAndPortCopies) {
    RecordingNode* src = node("src", {}, {"out"});
    RecordingNode* dst = node("dst", {"in"}, {});
    // Link through copies of the ports, then grow both vectors so that they reallocate.
    OutputPort outCopy = *src->getOutput("out");
    InputPort inCopy = *dst->getInput("in");
    ASSERT_EQ(outCopy.linkTo(&inCopy), 0);
    for (int i = 0; i < 64; ++i) {
        // Growing by 64 ports makes the vectors move their elements, so port pointers taken
        // earlier are no longer usable and the checks below fetch them again. The link must hold
        // all the same, which means that it lives in state shared by the copies of a port and not
        // in the port object at one address.
        src->mOutputPorts.push_back(OutputPort::createOutput("spare" + std::to_string(i), "src"));
        dst->addInputPort("spare" + std::to_string(i));
    }
    EXPECT_TRUE(host::sharesPortState(*src->getOutput("out"), outCopy));
    EXPECT_EQ(host::portOwner(*dst->getInput("in")), "dst");

    src->processRequest(makeRequest(0));
    mCompletions.waitForCount(1);
    EXPECT_EQ(dst->processedFrames(), std::vector<int32_t>{0});
    EXPECT_EQ(cancelledCount(mCompletions.completions()), 0);
}

TEST_F(NodeRuntimeTest, AddInputPortKeepsAnExistingName) {
    RecordingNode* dst = node("dst", {"in"}, {});
    InputPort* before = dst->getInput("in");
    dst->addInputPort("in");
    EXPECT_EQ(dst->mInputPorts.size(), 1u);
    // The same address and an unchanged count show that the second call neither added nor replaced
    // a port; a replaced one could have lost its links. Input and output ports are looked up
    // apart, so the name "in" gives no output.
    EXPECT_EQ(dst->getInput("in"), before);
    EXPECT_EQ(before->mListener, dst->mDataListener);
    EXPECT_EQ(dst->getOutput("in"), nullptr);
}

// A diamond a -> {b, c} -> d: the request reaches d twice and still completes once.
class DiamondTest : public NodeRuntimeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DiamondTest, EveryRequestCompletesExactlyOnce) {
    // Runs the whole diamond in both modes; the parameter decides whether nodes use workers or run
    // on the caller's thread.
    host::setDefaultInline(GetParam());
    RecordingNode* a = node("a", {}, {"left", "right"});
    RecordingNode* b = node("b", {"in"}, {"out"});
    node("c", {"in"}, {"out"});
    RecordingNode* d = node("d", {"l", "r"}, {});
    link("a", "left", "b", "in");
    link("a", "right", "c", "in");
    link("b", "out", "d", "l");
    link("c", "out", "d", "r");

    constexpr int kFrames = 200;
    std::vector<std::future<void>> feeders;
    for (int part = 0; part < 2; ++part) {
        feeders.push_back(std::async(std::launch::async, [a, part] {
            // The feeders share the frames without overlap: part 0 sends 0, 2, up to 198 and part
            // 1 sends 1, 3, up to 199. Node a is thus entered from two threads at the same time.
            for (int frame = part; frame < kFrames; frame += 2) {
                a->processRequest(makeRequest(frame));
            }
        }));
    }
    for (auto& feeder : feeders) {
        feeder.get();
    }
    mCompletions.waitForCount(kFrames);
    // Each frame reaches d over both branches, so d has 400 arrivals to record against 200
    // completions, and these are awaited separately before the counts are compared.
    d->waitProcessed(2 * kFrames);
    EXPECT_TRUE(notOnce(mCompletions, kFrames).empty());
    EXPECT_EQ(cancelledCount(mCompletions.completions()), 0);
    EXPECT_EQ(b->processedFrames().size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(d->processedFrames().size(), static_cast<size_t>(2 * kFrames));
}

INSTANTIATE_TEST_SUITE_P(WorkerAndInline, DiamondTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Inline" : "Worker";
                         });

// With one request running (held) and more queued, stopping the node completes the queued ones
// as cancelled, lets the running one finish, and completes later arrivals at once.
struct StopCase {
    const char* name;
    bool destroy;  // destroy the node instead of flushing it
};

class StopTest : public NodeRuntimeTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, QueuedRequestsCompleteCancelledAndNoneIsLost) {
    RecordingNode* src = node("src", {}, {"out"});
    RecordingNode* dst = node("dst", {"in"}, {});
    link("src", "out", "dst", "in");
    // A second owner besides the map: it keeps the node alive for the checks after a flush, and it
    // has to be dropped as well for the node to be destroyed.
    std::shared_ptr<Node> srcNode = mNodes["src"];
    src->holdRequests();
    constexpr int kFrames = 5;
    for (int frame = 0; frame < kFrames; ++frame) {
        src->processRequest(makeRequest(frame));
    }
    // Makes the starting point definite: one request is running and held, the other four are
    // waiting in the queue.
    src->waitRunning(1);

    // Stopping may wait for the running request, which is released further down on this thread.
    // Done here directly, it would block before the release was reached.
    std::future<int> stopped = std::async(std::launch::async, [&] {
        if (GetParam().destroy) {
            mNodes.erase("src");
            srcNode.reset();
            return 0;
        }
        return srcNode->flush();
    });
    // The four queued requests have to complete as cancelled while the fifth is still held.
    // Waiting for them also makes sure that the stop has taken effect; released any earlier, the
    // running request could still move on to dst.
    mCompletions.waitUntil([&](const auto& all) { return cancelledCount(all) >= kFrames - 1; });
    src->releaseRequests();
    // In the destroy case the node is gone once this returns, so src must not be used from here on
    // and srcNode is null. The checks that need the node are therefore limited to the flush case.
    EXPECT_EQ(stopped.get(), 0);
    // The running request ends in the flushed node, cancelled, instead of starting again in dst.
    mCompletions.waitForCount(kFrames);
    EXPECT_TRUE(notOnce(mCompletions, kFrames).empty());
    EXPECT_EQ(cancelledCount(mCompletions.completions()), kFrames);
    EXPECT_TRUE(dst->processedFrames().empty());

    if (!GetParam().destroy) {
        // A request arriving after the flush is completed at once, on this thread.
        srcNode->processRequest(makeRequest(kFrames));
        // Checked without waiting, because the completion must already be there when
        // processRequest returns.
        EXPECT_EQ(static_cast<int>(mCompletions.count()), kFrames + 1);
        EXPECT_EQ(cancelledCount(mCompletions.completions()), kFrames + 1);
        EXPECT_TRUE(host::hostNode(srcNode)->isFlushed());
    }
}

// Flushing a node flushes every node downstream of it at once: what they have queued is
// cancelled and what they are running ends there, so nothing moves on while the flush waits.
TEST_F(NodeRuntimeTest, FlushReachesEveryNodeDownstream) {
    node("a", {}, {"out"});
    RecordingNode* b = node("b", {"in"}, {"out"});
    RecordingNode* c = node("c", {"in"}, {});
    link("a", "out", "b", "in");
    link("b", "out", "c", "in");
    b->holdRequests();
    mNodes["a"]->processRequest(makeRequest(0));
    b->waitRunning(1);
    // Frame 1 may still be in a or already queued in b when the flush starts. Both ways it must
    // end cancelled, so the test needs no further synchronisation here.
    mNodes["a"]->processRequest(makeRequest(1));

    // Returns 0 although b is still holding frame 0: the flush marks the nodes downstream, but its
    // result does not depend on their running requests.
    EXPECT_EQ(mNodes["a"]->flush(), 0);
    EXPECT_TRUE(host::hostNode(mNodes["b"])->isFlushed());
    EXPECT_TRUE(host::hostNode(mNodes["c"])->isFlushed());
    b->releaseRequests();
    mCompletions.waitForCount(2);
    EXPECT_EQ(cancelledCount(mCompletions.completions()), 2);
    EXPECT_TRUE(c->processedFrames().empty());
}

INSTANTIATE_TEST_SUITE_P(FlushAndDestroy, StopTest,
                         ::testing::Values(StopCase{"Flush", false}, StopCase{"Destroy", true}),
                         [](const ::testing::TestParamInfo<StopCase>& p) { return p.param.name; });

TEST_F(NodeRuntimeTest, FlushGivesUpOnARequestThatKeepsRunningYetLosesNothing) {
    RecordingNode* busy = node("busy", {}, {});
    std::shared_ptr<Node> busyNode = mNodes["busy"];
    busy->holdRequests();
    busyNode->processRequest(makeRequest(0));
    busy->waitRunning(1);
    // Set only once the request is known to be running. One millisecond keeps the test short, and
    // the outcome does not hang on the value, since the request cannot finish before it is
    // released.
    host::setNodeFlushTimeout(std::chrono::milliseconds(1));
    host::LogCapture capture;

    // The request stays held, so the bounded wait must run out.
    EXPECT_EQ(busyNode->flush(), -1);
    EXPECT_EQ(capture.count("node busy: request still running after flush timeout"), 1U);
    // Giving up must not complete the request behind the back of the code that is still running
    // it. Its one completion comes after the release below.
    EXPECT_EQ(static_cast<int>(mCompletions.count()), 0);

    busy->releaseRequests();
    mCompletions.waitForCount(1);
    EXPECT_TRUE(notOnce(mCompletions, 1).empty());
}

TEST_F(NodeRuntimeTest, FlushFromInsideTheNodesOwnCompletionDoesNotWaitForItself) {
    RecordingNode* only = node("only", {}, {});
    std::shared_ptr<Node> self = mNodes["only"];
    std::promise<int> flushed;
    // The hook runs inside the completion of the only request, on the node's own thread. A flush
    // that waited for the running request would be waiting for its own caller until the timeout
    // ran out, hence the check for a result of 0 and for no timeout message in the log.
    host::setOrphanCompletionHook(
        [&](passerRequest*, Buffer*) { flushed.set_value(self->flush()); });
    host::LogCapture capture;
    only->processRequest(makeRequest(0));
    EXPECT_EQ(flushed.get_future().get(), 0);
    EXPECT_FALSE(capture.contains("flush timeout"));
}

TEST_F(NodeRuntimeTest, CompletionReachesTheOwnersNotifierWithTheFirstOutputBuffer) {
    PipelineContext context;
    RecordingNode* only = node("only", {}, {});
    Buffer first;
    Buffer second;
    auto request = makeRequest(9, &context);
    request->mInputBuffers.push_back(&first);
    // The first buffer is also an input and is followed by a second output, so the buffer
    // delivered can be told apart from the last output.
    request->mOutputBuffers.push_back(&first);
    request->mOutputBuffers.push_back(&second);
    std::promise<std::pair<passerRequest*, Buffer*>> delivered;
    // The raw request pointer is both the key of the registration and the private pointer handed
    // back, which lets the test check that the right request was reported.
    context.mRequestNotifier.registerEvent(
        request.get(),
        [&](Buffer*& buffer, void* priv) {
            delivered.set_value({static_cast<passerRequest*>(priv), buffer});
        },
        request.get());
    only->processRequest(request);
    // Kept for the comparison of addresses only; after the reset the test no longer owns the
    // request and must not dereference it.
    passerRequest* raw = request.get();
    request.reset();  // the runtime keeps the request alive until its completion is delivered
    auto future = delivered.get_future();
    // A completion that never comes turns into a failed assertion here, where get() alone would
    // wait for ever.
    ASSERT_TRUE(boundedWait(future));
    const auto got = future.get();
    EXPECT_EQ(got.first, raw);
    EXPECT_EQ(got.second, &first);
}

TEST_F(NodeRuntimeTest, CompletingARequestTwiceIsRefused) {
    auto request = makeRequest(3);
    host::LogCapture capture;
    // The first call completes the request and returns true. The second returns false, leaves a
    // message in the log and delivers nothing, so the count stays at 1. No node takes part: the
    // request itself has to remember that it is done.
    EXPECT_TRUE(host::completeRequest(request));
    EXPECT_FALSE(host::completeRequest(request));
    EXPECT_EQ(static_cast<int>(mCompletions.count()), 1);
    EXPECT_TRUE(capture.contains("already completed"));
}

TEST_F(NodeRuntimeTest, ResultListenersGetANonNullPrivateOutsideTheLock) {
    RecordingNode* src = node("src", {}, {});
    int marker = 0;
    std::vector<void*> privs;
    // The first listener registers another one while it is being called: a lock held during the
    // delivery would deadlock here.
    src->registerResultListener(
        nullptr,
        [&](ResultMsg& msg, void* priv) {
            privs.push_back(priv);
            EXPECT_STREQ(msg.direction, "dst");
            src->registerResultListener(
                nullptr, [](ResultMsg&, void*) {}, nullptr);
        },
        nullptr);
    src->registerResultListener(
        nullptr, [&](ResultMsg&, void* priv) { privs.push_back(priv); }, &marker);
    src->emitResult(ResultReady, "dst", 4);
    // A listener registered with a null private pointer is handed the node's own data, while one
    // that gave a pointer gets it back unchanged. The third listener has an empty body and adds
    // nothing to privs, so the list shows the first two in the order of their registration.
    EXPECT_EQ(privs, (std::vector<void*>{src->mNodeData, &marker}));
    EXPECT_EQ(src->resultListenerCount(), 3u);
    EXPECT_EQ(src->listenerCalls().size(), 3u);
}

TEST_F(NodeRuntimeTest, ResultsDirectedToANodeReachItThroughItsNodeData) {
    RecordingNode* dst = node("dst", {}, {});
    ResultMsg msg;
    msg.event = ResultReady;
    msg.msgType = 11;
    ASSERT_NE(dst->mNodeData, nullptr);
    // The node data plays two parts: it carries the notifier and is also the key under which the
    // node listens. A sender needs only this pointer, with no link between the nodes.
    dst->mNodeData->mNotifier.notifyMessage(dst->mNodeData, msg);
    ASSERT_EQ(dst->results().size(), 1u);
    EXPECT_EQ(dst->results()[0].msgType, 11u);
}

TEST_F(NodeRuntimeTest, NodeCreatorUsesTheRegistry) {
    host::LogCapture capture;
    EXPECT_EQ(NodeCreator::createEntity("nosuchtype", "x"), nullptr);
    EXPECT_TRUE(capture.contains("unknown node type \"nosuchtype\""));
    // Whatever its type, a created node must come with its name, its node data and its data
    // listener already set, since linking and result delivery rely on them.
    for (const char* type : {"passthrough", "facedetect", "recording"}) {
        std::shared_ptr<Node> made = NodeCreator::createEntity(type, "n");
        ASSERT_NE(made, nullptr) << type;
        EXPECT_EQ(host::hostNode(made)->getType(), type);
        EXPECT_EQ(made->mName, "n");
        EXPECT_NE(made->mNodeData, nullptr);
        EXPECT_NE(made->mDataListener, nullptr);
    }
    // Once unregistered, a type that worked a moment ago is treated like an unknown one, and
    // creation returns null.
    host::unregisterNodeType("recording");
    EXPECT_EQ(NodeCreator::createEntity("recording", "n"), nullptr);
    host::resetNodeRegistry();
    EXPECT_NE(NodeCreator::createEntity("passthrough", "n"), nullptr);
}

TEST_F(NodeRuntimeTest, ConfiguredNodesGetTheirParametersAndInlineSwitch) {
    host::HostConfig config;
    node_info_t threaded{"recording", "r0", "", 0, {}, {}, {}};
    node_info_t inlined{"recording", "r1", "", 0, {}, {}, {}};
    // The "inline" flag in the parameters switches a single node, without touching the default. r0
    // has no such entry and so stays on a worker.
    inlined.params.children["inline"].flag = 1;
    inlined.params.children["r1"].intValue = 2;
    config.pipelines.push_back({"p", "", "p0", "preview_stream", {}, {threaded, inlined}, {}});
    host::setConfig(config);
    std::shared_ptr<Node> r0 = NodeCreator::createEntity("recording", "r0");
    std::shared_ptr<Node> r1 = NodeCreator::createEntity("recording", "r1");
    // A node of another type with the same id is not the configured one.
    std::shared_ptr<Node> other = NodeCreator::createEntity("passthrough", "r1");
    EXPECT_FALSE(host::hostNode(r0)->isInline());
    EXPECT_TRUE(host::hostNode(r1)->isInline());
    EXPECT_EQ(host::hostNode(r1)->hostParams().children.at("r1").intValue, 2);
    EXPECT_FALSE(host::hostNode(other)->isInline());
    EXPECT_TRUE(host::hostNode(other)->hostParams().children.empty());
}

TEST_F(NodeRuntimeTest, KeepsPipeTypePluginCasesAndConfigureCalls) {
    RecordingNode* fd = node("fd0", {}, {});
    std::map<std::string, PipeLineType> table;
    fillStreamNameTable(table);
    fd->setPipeType(PIPE_TYPE_ASYNC, table);
    auto plugin = std::make_shared<plugin_info_t>();
    plugin->name = "KivPlugin";
    // The sixth value names the node a case belongs to. Only "fd" and "fd2" name fd0, so the node
    // keeps these two, in the order of the plugin, and skips the case meant for isp0.
    plugin->cases = {{"fd", "", "", 0, 0, "fd0", "", "", {}},
                     {"other", "", "", 0, 0, "isp0", "", "", {}},
                     {"fd2", "", "", 0, 0, "fd0", "", "", {}}};
    fd->addPluginFlow(plugin, mNodes);
    fd->configure();
    fd->configure();
    EXPECT_EQ(fd->pipeType(), PIPE_TYPE_ASYNC);
    EXPECT_EQ(fd->pipeTable().size(), 12u);
    EXPECT_EQ(fd->pluginInfo(), plugin);
    EXPECT_EQ(fd->pluginCases(), (std::vector<std::string>{"fd", "fd2"}));
    // Both calls are passed on; a repeated configure is not folded into the first.
    EXPECT_EQ(fd->configureCalls(), 2);
}

// The face-detection node directs its result to the plugin case's dst_node (or the host
// setting) and reopens the asynchronous gate through the bus.
struct FaceDetectCase {
    const char* name;
    const char* hostTarget;    // "" for none
    const char* configTarget;  // the node's "target" parameter in the configuration; "" for none
    const char* expected;
};

class FaceDetectTest : public NodeRuntimeTest,
                       public ::testing::WithParamInterface<FaceDetectCase> {};

TEST_P(FaceDetectTest, ReportsAReadyResultAndPublishesTheFlag) {
    // Inline processing finishes everything before processRequest returns. The listeners can
    // therefore fill plain local vectors without locks, and the checks need no waiting.
    host::setDefaultInline(true);
    host::setFaceDetectTarget("fd0", GetParam().hostTarget);
    // An empty target stands for "not configured": no configuration is installed then, instead of
    // one with an empty parameter.
    if (*GetParam().configTarget != '\0') {
        host::HostConfig config;
        node_info_t info{"facedetect", "fd0", "", 0, {}, {}, {}};
        info.params.children["target"].strValue = GetParam().configTarget;
        config.pipelines.push_back({"p", "", "p0", "async_stream", {}, {info}, {}});
        host::setConfig(config);
    }
    std::shared_ptr<Node> fd = NodeCreator::createEntity("facedetect", "fd0");
    auto plugin = std::make_shared<plugin_info_t>();
    plugin->cases = {{"fd", "", "", 0, 0, "fd0", "cap_FaceDetect", "", {}}};
    fd->addPluginFlow(plugin, mNodes);
    std::vector<std::string> directions;
    fd->registerResultListener(
        nullptr,
        [&](ResultMsg& msg, void* priv) {
            EXPECT_EQ(msg.event, ResultReady);
            EXPECT_NE(priv, nullptr);
            directions.push_back(msg.direction);
        },
        nullptr);
    std::vector<KivGlobalMsg_t> flags;
    gKivMsgBus.registerEvent(
        GLOBAL_EVENT_SDK_FLAG, [&](KivGlobalMsg_t& msg, void*) { flags.push_back(msg); }, nullptr);

    // The request refers to the image through raw pointers, from buffer to descriptor to bytes, so
    // these locals have to live until the node has processed it.
    unsigned char luma[32] = {1, 2, 3};
    buffer_desc_t desc;
    Buffer buffer;
    buffer.mDesc = &desc;
    desc.vaddr = luma;
    desc.size = sizeof(luma);
    auto request = makeRequest(1);
    request->mOutputBuffers.push_back(&buffer);
    fd->processRequest(request);

    EXPECT_EQ(directions, std::vector<std::string>{GetParam().expected});
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0].name, "FdSDKFlag");
    EXPECT_FALSE(flags[0].data.empty());
    EXPECT_EQ(static_cast<int>(mCompletions.count()), 1);
}

// The rows show the order of precedence. The plugin case names cap_FaceDetect in each of them; the
// node's "target" parameter overrides it, giving bokeh0, and the host setting overrides both,
// giving async_FaceDetect.
INSTANTIATE_TEST_SUITE_P(Targets, FaceDetectTest,
                         ::testing::Values(FaceDetectCase{"PluginCase", "", "", "cap_FaceDetect"},
                                           FaceDetectCase{"Parameter", "", "bokeh0", "bokeh0"},
                                           FaceDetectCase{"HostSetting", "async_FaceDetect",
                                                          "bokeh0", "async_FaceDetect"}),
                         [](const ::testing::TestParamInfo<FaceDetectCase>& p) {
                             return p.param.name;
                         });

TEST_F(NodeRuntimeTest, FaceDetectWithoutBusListenerStaysQuiet) {
    host::setDefaultInline(true);
    std::shared_ptr<Node> fd = NodeCreator::createEntity("facedetect", "fd0");
    host::LogCapture capture;
    // This request has no output buffer, and nobody listens on the bus. It must still complete
    // once, and the missing listener must not leave a message in the log.
    fd->processRequest(makeRequest(1));
    EXPECT_EQ(static_cast<int>(mCompletions.count()), 1);
    EXPECT_FALSE(capture.contains("the event is null"));
}

TEST_F(NodeRuntimeTest, RecordsOneSpanPerRequestWhileTracing) {
    // Inline, so that the span is finished when processRequest returns and recording can stop
    // right after it.
    host::setDefaultInline(true);
    RecordingNode* only = node("isp0", {}, {});
    host::setTracingEnabled(true);
    host::startTraceRecording();
    only->processRequest(makeRequest(7));
    host::stopTraceRecording();
    int spans = 0;
    for (const host::TraceEvent& event : host::traceEvents()) {
        // The recording may hold other events as well, so the count takes only those that carry
        // the node's id as name and "node" as category. The frame number, 7 here, has to be among
        // the arguments of the span.
        if (event.phase == 'X' && event.name == "isp0" && event.category == "node") {
            ++spans;
            EXPECT_NE(std::find(event.args.begin(), event.args.end(),
                                std::pair<std::string, int64_t>("frame", 7)),
                      event.args.end());
        }
    }
    EXPECT_EQ(spans, 1);
}

}  // namespace
}  // namespace kiv
