// How long a context lives: after its last reference, while requests and bus listeners still
// reach it.

#include <gtest/gtest.h>

#include "tests/context/ContextFixture.h"

namespace kiv::test {
namespace {

// A framework keeps requests after the context's last reference is gone and completes them
// through their owner's notifier later, or lets go of them without completing: either way the
// context's memory is still there (ASan checks) and each buffer comes back once.
TEST_F(ContextTest, RequestsOutliveTheirContextSafely) {
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "completed later" : "released without completing");
        host::LogCapture log;
        CompletionRecorder done;
        std::shared_ptr<FakePipeline> pipe;
        auto ctx = makeContext("capture_stream", &pipe);
        ctx->mCallback = done.callback();
        pipe->setMode(FakePipeline::Mode::Hold);
        std::vector<std::unique_ptr<Frame>> frames;
        for (int32_t id = 0; id < 3; ++id) {
            frames.push_back(std::make_unique<Frame>(id));
            ASSERT_EQ(ctx->request(import(*frames.back()), 0, nullptr), 0);
        }
        EXPECT_EQ(ctx->liveRequestCount(), 3);
        {
            // The context's own shared pointer is the handle, not a share of its memory alone.
            const std::shared_ptr<PipelineContext> self = ctx->shared_from_this();
            EXPECT_FALSE(self.owner_before(ctx) || ctx.owner_before(self));
        }
        const std::weak_ptr<PipelineContext> handle = ctx;
        ctx.reset();
        EXPECT_TRUE(handle.expired());
        EXPECT_EQ(pipe.use_count(), 1) << "the context kept its pipeline after its last handle";
        EXPECT_EQ(done.count(), 0U);
        if (complete) {
            pipe->completeHeld();
        } else {
            pipe.reset();
            EXPECT_EQ(countLines(log, 1, "reached no node, completed as cancelled"), 3U);
        }
        EXPECT_EQ(done.count(), 3U);
        pipe.reset();
        EXPECT_EQ(host::buffersOutstanding(), 0U);
    }
}

// Contexts destroyed without a flush leave listeners on the bus; a bus message delivered
// while or after they go must not reach them.
TEST_F(ContextTest, DestroyedContextIgnoresBusMessages) {
    std::vector<std::shared_ptr<PipelineContext>> contexts;
    for (int i = 0; i < 8; ++i) {
        contexts.push_back(makeContext("async_stream", nullptr));
        ASSERT_EQ(contexts.back()->configure(), 0);
    }
    ASSERT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 8U);

    std::atomic<bool> stop{false};
    std::promise<void> started;
    std::thread notifier([&] {
        KivGlobalMsg_t msg{"FdSDKFlag", {1}};
        gKivMsgBus.notifyMessage(GLOBAL_EVENT_SDK_FLAG, msg);
        started.set_value();
        while (!stop.load()) {
            gKivMsgBus.notifyMessage(GLOBAL_EVENT_SDK_FLAG, msg);
        }
    });
    boundedWait(started.get_future());
    contexts.clear();
    KivGlobalMsg_t msg{"FdSDKFlag", {1}};
    gKivMsgBus.notifyMessage(GLOBAL_EVENT_SDK_FLAG, msg);
    stop.store(true);
    notifier.join();
    // Destroyed without a flush, the contexts still took their listeners off the bus.
    EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 0U);
}

// The framework reaches a context only through its requests, and a context outlives them: with
// its last reference gone while a request is still inside a node of a pipeline held elsewhere,
// the completion still lands in live memory (ASan checks) and is delivered once.
TEST_F(ContextWithGraphTest, ContextOutlivesTheRequestsInsideAPipelineHeldElsewhere) {
    test::registerRecordingNodeType();
    std::shared_ptr<PipelineContext> ctx =
        makeOneNodeContext("p1", "capture_stream", "recording", "hold0");
    std::shared_ptr<IPipeline> kept = ctx->pipeline();
    auto* holder = test::RecordingNode::find("hold0");
    ASSERT_NE(holder, nullptr);
    holder->holdRequests();
    Frame frame(9);
    ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
    holder->waitRunning(1);

    ctx.reset();  // the pipeline lives on in `kept`, with the request inside a node
    holder->releaseRequests();
    kept.reset();  // joins the node: the completion has been delivered

    EXPECT_EQ(done.count(), 1U);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

TEST_F(ContextWithGraphTest, JobCompletingWhileTheContextIsDestroyedIsDeliveredOnce) {
    test::registerRecordingNodeType();
    host::setDefaultInline(true);  // the root node runs on the context's worker, inside the job
    std::shared_ptr<PipelineContext> ctx =
        makeOneNodeContext("p4", "async_stream", "recording", "fd0");
    auto* root = test::RecordingNode::find("fd0");
    ASSERT_NE(root, nullptr);
    root->holdRequests();
    Frame frame(3);
    ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
    root->waitRunning(1);

    // The destructor starts while the job is inside the node: it drops the pipeline, then waits
    // for the job.
    PipelineContext* raw = ctx.get();
    std::future<void> destroyed = std::async(std::launch::async, [&ctx] { ctx.reset(); });
    yieldUntil([raw] { return raw->pipeline() == nullptr; });
    root->releaseRequests();
    destroyed.get();

    EXPECT_EQ(done.count(), 1U);
    EXPECT_EQ(host::bufferStats().refusedReturns, 0U) << "a buffer was handed back twice";
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

}  // namespace
}  // namespace kiv::test
