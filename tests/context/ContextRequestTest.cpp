// The direct path: requests made from buffers, cancelled frames, completions and the
// notifier's listeners, with a fake pipeline and with a real graph.

#include <gtest/gtest.h>

#include "tests/context/ContextFixture.h"

namespace kiv::test {
namespace {

// The direct path: ordinary frames go to the pipeline, cancelled ones complete at once.
TEST_F(ContextTest, DirectPathByFrameTypeAndPipelineResult) {
    struct Case {
        int32_t frameType;
        int enqueueResult;
        int expectResult;
        bool reachesPipeline;
        bool completedBeforeReturn;
    };
    for (const Case& c : {Case{0, 0, 0, true, false}, Case{14, 0, 0, true, false},
                          Case{14, 7, 7, true, false}, Case{14, -1, -1, true, false},
                          Case{15, 0, 0, false, true}, Case{20, -1, 0, false, true}}) {
        SCOPED_TRACE(testing::Message()
                     << "frameType " << c.frameType << " enqueue " << c.enqueueResult);
        host::resetBufferManager();
        BufferManager::createInstance();
        host::LogCapture log;
        CompletionRecorder done;
        std::shared_ptr<FakePipeline> pipe;
        auto ctx = makeContext("capture_stream", &pipe);
        ctx->mCallback = done.callback();
        pipe->setMode(FakePipeline::Mode::Hold);
        pipe->setEnqueueResult(c.enqueueResult);

        Frame frame(5, c.frameType);
        EXPECT_EQ(ctx->request(import(frame), 0, nullptr), c.expectResult);
        EXPECT_EQ(pipe->seenCount(), c.reachesPipeline ? 1U : 0U);
        EXPECT_EQ(done.count(), c.completedBeforeReturn ? 1U : 0U);
        EXPECT_EQ(countLines(log, 1, "request: frame type is cancel !"),
                  c.completedBeforeReturn ? 1U : 0U);

        pipe->completeHeld();
        const bool refused = c.expectResult < 0;
        ASSERT_EQ(done.count(), refused ? 0U : 1U);
        if (!refused) {
            EXPECT_EQ(done.completions()[0].type, PIPE_TYPE_CAPTURE);
            EXPECT_EQ(done.completions()[0].frameId, 5);
        }
        // Every buffer came back exactly once: through the callback or, refused, by the context.
        EXPECT_EQ(stats().importedOutstanding, 0U);
        EXPECT_EQ(stats().refusedReturns, 0U);
        EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
    }
}

TEST_F(ContextTest, CancelTakesFdFromFirstInfo) {
    struct Case {
        const char* name;
        bool withList;
        std::vector<kiv_info_t> infos;
        int32_t expectFd;
    };
    kiv_info_t seven;
    seven.value = 7;
    kiv_info_t nine;
    nine.value = 9;
    for (const Case& c : {Case{"null list", false, {}, 3}, Case{"empty list", true, {}, 3},
                          Case{"two infos", true, {seven, nine}, 7}}) {
        SCOPED_TRACE(c.name);
        host::LogCapture log;
        CompletionRecorder done(CompletionRecorder::Options::keepingBuffers());
        std::shared_ptr<FakePipeline> pipe;
        auto ctx = makeContext("preview_stream", &pipe);
        ctx->mCallback = done.callback();
        std::vector<kiv_info_t> infos = c.infos;
        Frame frame(8, 15);
        Buffer* buffer = import(frame);
        EXPECT_EQ(ctx->request(buffer, 0, c.withList ? &infos : nullptr), 0);
        ASSERT_EQ(done.count(), 1U);
        EXPECT_EQ(done.completions()[0].buffer, buffer);
        EXPECT_EQ(buffer->mDesc->fd, c.expectFd);
        EXPECT_EQ(buffer->mDesc->infos.size(), c.infos.size());
        EXPECT_EQ(pipe->seenCount(), 0U);
        BufferManager::getInstance()->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
    }
}

TEST_F(ContextTest, BufferCompletedWithoutRequestPipelineOrCallback) {
    CompletionRecorder done(CompletionRecorder::Options::keepingBuffers());
    std::shared_ptr<FakePipeline> pipe;
    auto ctx = makeContext("video_stream", &pipe);
    Buffer buffer;
    buffer_desc_t desc;
    desc.frameId = 42;
    buffer.mDesc = &desc;

    // Without a callback nobody would ever get the buffer: it goes back to the buffer manager.
    Frame frame(42);
    ctx->bufferCompleted(import(frame), nullptr);
    EXPECT_EQ(stats().importedOutstanding, 0U);
    EXPECT_EQ(stats().refusedReturns, 0U);
    ctx->mCallback = done.callback();
    ctx->bufferCompleted(&buffer, nullptr);
    std::shared_ptr<passerRequest> req = ctx->createInternalRequest(&buffer, 0, nullptr);
    ctx->removePipeline(pipe);
    ASSERT_EQ(ctx->mRequestNotifier.eventCount(), 1U);
    ctx->bufferCompleted(&buffer, req.get());
    // Completed through this entry: the request's listener is retired as well.
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);

    const std::vector<CompletionRecorder::Completion> items = done.completions();
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0].type, PIPE_TYPE_VIDEO);
    EXPECT_EQ(items[0].frameId, 0);
    EXPECT_EQ(items[1].type, PIPE_TYPE_NONE);
    EXPECT_EQ(items[1].frameId, 42);
}

TEST_F(ContextTest, InternalRequestCarriesBufferAndInfos) {
    auto ctx = makeContext("preview_stream", nullptr);
    Buffer buffer;
    buffer_desc_t desc;
    desc.frameId = 11;
    kiv_info_t own;
    own.value = 1;
    desc.infos = {own};
    buffer.mDesc = &desc;

    std::shared_ptr<passerRequest> req = ctx->createInternalRequest(&buffer, 0, nullptr);
    EXPECT_EQ(req->mFrameId, 11);
    EXPECT_EQ(host::requestOwner(*req), ctx.get());
    EXPECT_EQ(req->mInputBuffers, std::vector<Buffer*>{&buffer});
    EXPECT_EQ(req->mOutputBuffers, std::vector<Buffer*>{&buffer});
    EXPECT_EQ(desc.infos.size(), 1U);  // a null list leaves the descriptor's own
    EXPECT_EQ(ctx->mRequestNotifier.listenerCount(req.get()), 1U);

    std::vector<kiv_info_t> infos(3);
    ctx->createInternalRequest(&buffer, 0, &infos);
    EXPECT_EQ(desc.infos.size(), 3U);
    ctx->createInternalRequest(&buffer, 0, &desc.infos);
    EXPECT_EQ(desc.infos.size(), 3U);
}

// Completion listeners retire themselves: the notifier holds only requests in flight, and a
// request that reuses the address of one that never completed gets a single listener.
TEST_F(ContextTest, NotifierHoldsOnlyRequestsInFlight) {
    CompletionRecorder done(CompletionRecorder::Options::keepingBuffers());
    std::shared_ptr<FakePipeline> pipe;
    auto ctx = makeContext("preview_stream", &pipe);
    ctx->mCallback = done.callback();
    pipe->setRecording(false);
    Buffer buffer;
    buffer_desc_t desc;
    buffer.mDesc = &desc;

    constexpr int kRequests = 100000;
    for (int i = 0; i < kRequests; ++i) {
        desc.frameId = i;
        ASSERT_EQ(ctx->request(&buffer, 0, nullptr), 0);
    }
    EXPECT_EQ(done.count(), static_cast<size_t>(kRequests));
    EXPECT_EQ(done.completions().back().frameId, kRequests - 1);
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);

    // A request the pipeline lets go of without completing comes back at once, as cancelled;
    // its address is then free for the next request, and each completion is reported once.
    for (int i = 0; i < 2000; ++i) {
        const bool drop = i % 2 == 0;
        pipe->setMode(drop ? FakePipeline::Mode::Drop : FakePipeline::Mode::Complete);
        host::LogCapture log;
        ASSERT_EQ(ctx->request(&buffer, 0, nullptr), 0);
        EXPECT_EQ(log.count("reached no node, completed as cancelled"), drop ? 1U : 0U);
    }
    EXPECT_EQ(done.count(), static_cast<size_t>(kRequests + 2000));
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
}

TEST_F(ContextWithGraphTest, DirectFramesCompleteAndFlushedPipelineRefuses) {
    pipeline_info_t info;
    info.id = "p0";
    info.stream = "preview_stream";
    info.rootNodes = {"isp0"};
    info.nodes = {node("passthrough", "isp0", true, {}, {"out"}),
                  node("passthrough", "sink0", false, {"in"}, {})};
    info.links = {{"isp0", "out", "sink0", "in"}};
    std::shared_ptr<PipelineContext> ctx = makeGraphContext(info);
    host::ScopedProperty mark("persist.vendor.cam.markafroi.enable", "1");

    std::vector<std::unique_ptr<Frame>> frames;
    for (int32_t id = 1; id <= 3; ++id) {
        frames.push_back(std::make_unique<Frame>(id));
        ASSERT_EQ(ctx->request(import(*frames.back()), 0, nullptr), 0);
    }
    done.waitForCount(3);
    for (const CompletionRecorder::Completion& item : done.completions()) {
        EXPECT_EQ(item.type, PIPE_TYPE_PREVIEW);
    }
    EXPECT_EQ(host::markAfRegionCalls(), 3);

    EXPECT_EQ(ctx->flush(), 0);
    host::LogCapture log;
    Frame late(4);
    EXPECT_EQ(ctx->request(import(late), 0, nullptr), -1);
    EXPECT_EQ(countLines(log, 1, "enqueueRequest: flushing or Failed to enqueue request"), 1U);
    EXPECT_EQ(done.count(), 3U);
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
    ctx.reset();
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

// Requests are kept and made new for later frames: each starts clean whatever the one before it
// went through (cancelled at once, or completed by the framework, whose bookkeeping would
// otherwise refuse the next completion as a repeat), so every frame comes back once.
TEST_F(ContextWithGraphTest, RecycledRequestsStartCleanWhateverTheirLastFrameWas) {
    std::shared_ptr<PipelineContext> ctx =
        makeOneNodeContext("p0", "preview_stream", "passthrough", "isp0");
    host::LogCapture log;
    constexpr int32_t kFrames = 12;
    std::vector<std::unique_ptr<Frame>> frames;
    for (int32_t id = 1; id <= kFrames; ++id) {
        frames.push_back(std::make_unique<Frame>(id, id % 3 == 0 ? 15 : 0));
        ASSERT_EQ(ctx->request(import(*frames.back()), 0, nullptr), 0);
    }
    done.waitForCount(kFrames);
    // Cancelled frames come back on this thread, the others on the node's.
    std::vector<int32_t> ids;
    for (const CompletionRecorder::Completion& item : done.completions()) {
        ids.push_back(item.frameId);
    }
    std::sort(ids.begin(), ids.end());
    std::vector<int32_t> expected(kFrames);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(log.find("already completed").empty());
    EXPECT_TRUE(log.find("reached no node").empty());
    EXPECT_EQ(ctx->liveRequestCount(), 0);
}

}  // namespace
}  // namespace kiv::test
