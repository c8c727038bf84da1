// A context's construction, its pipeline and worker, configure and flush.

#include <gtest/gtest.h>

#include "tests/context/ContextFixture.h"

namespace kiv::test {
namespace {

// Checks what a context reports and returns as it is built, given a pipeline, configured, flushed
// and detached. A FakePipeline supplies the results and counts the calls, so a test can compare
// what the context returned with what the pipeline was told to answer. Further evidence comes from
// captured log lines and from the listener count on gKivMsgBus. That bus is shared by all
// contexts, so its counts are totals across them and depend on earlier listeners having been
// removed. A LogCapture has to exist before the action whose lines it counts.
TEST_F(ContextTest, ConstructorLogsTheStreamNameTable) {
    host::LogCapture log;
    std::shared_ptr<PipelineContext> ctx = PipelineContext::create("name");
    // countLines compares the end of the logged text exactly, so the uneven spaces and commas in
    // this string are part of the expectation.
    EXPECT_EQ(countLines(log, 4,
                         "PipelineContext: mNameTypeMap[preview_stream]:0, "
                         "mNameTypeMap[capture_stream]:1, mNameTypeMap[callback_stream]:2,"
                         "mNameTypeMap[async_stream]:4, mNameTypeMap[reprocess_stream]:5, "
                         "mNameTypeMap[video_stream]:3,mNameTypeMap[nozsl_stream]:7, "
                         "mNameTypeMap[raw_stream]:8, mNameTypeMap[preview_video_stream]:6, "
                         "mNameTypeMap[raw_video_stream]:10 mNameTypeMap[preview_raw_stream]: 13"),
              1U);
    // The address is saved as text while the context is alive, because the destructor's line is
    // checked after the pointer has been reset.
    char address[32];
    snprintf(address, sizeof(address), "%p", static_cast<void*>(ctx.get()));
    EXPECT_EQ(countLines(log, 4, std::string("PipelineContext: E ") + address), 1U);
    EXPECT_EQ(ctx->name(), "name");
    // The line above names eleven streams; the table holds one more entry that the log leaves out.
    EXPECT_EQ(ctx->nameTypeMap().size(), 12U);
    EXPECT_EQ(ctx->threadPool(), nullptr);
    ctx.reset();
    EXPECT_EQ(countLines(log, 4, std::string("~PipelineContext: E ") + address), 1U);
}

// A known stream keeps its table type whichever flag is passed. An unknown one falls back to
// preview and is added to the table, which grows from 12 to 13.
TEST_F(ContextTest, AddPipelineTakesTypeFromStreamName) {
    struct Case {
        const char* stream;
        bool flag;
        PipeLineType type;
        size_t tableSize;
    };
    for (const Case& c : {Case{"async_stream", false, PIPE_TYPE_ASYNC, 12},
                          Case{"async_stream", true, PIPE_TYPE_ASYNC, 12},
                          Case{"no_such_stream", true, PIPE_TYPE_PREVIEW, 13}}) {
        SCOPED_TRACE(c.stream);
        host::LogCapture log;
        std::shared_ptr<PipelineContext> ctx = PipelineContext::create("s");
        auto pipe = std::make_shared<FakePipeline>(c.stream);
        ctx->addPipeline(pipe, c.flag);
        EXPECT_EQ(ctx->pipeType(), c.type);
        EXPECT_EQ(ctx->nameTypeMap().size(), c.tableSize);
        EXPECT_EQ(ctx->nameTypeMap().at(c.stream), c.type);
        EXPECT_EQ(ctx->pipeline(), pipe);
        ASSERT_NE(ctx->threadPool(), nullptr);
        // Ending the text with the comma keeps a type such as 1 from matching a longer number such
        // as 10.
        EXPECT_EQ(log.count("addPipeline: addPipeline mPipeType " + std::to_string(c.type) + ", "),
                  1U);
    }
}

// Linux thread names hold 16 bytes including the terminator, so the 20-character stream name loses
// its last five characters, "f_20c".
TEST_F(ContextTest, WorkerIsNamedAfterStreamNameCutTo15) {
    std::shared_ptr<PipelineContext> ctx = makeContext("a_stream_name_of_20c", nullptr);
    EXPECT_STREQ(ctx->threadPool()->name(), "a_stream_name_o");
    // The name is read inside a job because pthread_self() must be the worker's own thread.
    std::future<std::string> name = ctx->threadPoolForTesting()->enqueue([] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        return std::string(buffer);
    });
    EXPECT_EQ(name.get(), "a_stream_name_o");
}

TEST_F(ContextTest, ConfigureAndFlushPassResultsAndManageBusListeners) {
    for (int result : {0, -1}) {
        SCOPED_TRACE(result);
        host::LogCapture log;
        std::shared_ptr<FakePipeline> asyncPipe;
        std::shared_ptr<FakePipeline> otherAsyncPipe;
        std::shared_ptr<FakePipeline> previewPipe;
        auto asyncCtx = makeContext("async_stream", &asyncPipe);
        auto otherAsyncCtx = makeContext("async_stream", &otherAsyncPipe);
        auto previewCtx = makeContext("preview_stream", &previewPipe);
        // Only this pipeline gets the round's result; the other two keep the default 0, even in
        // the -1 round.
        asyncPipe->setConfigureResult(result);
        asyncPipe->setFlushResult(result);

        EXPECT_EQ(asyncCtx->configure(), result);
        // Counted before the next configure, which would log the same lines again.
        EXPECT_EQ(countLines(log, 4, "configure: pipeline configure E"), 1U);
        EXPECT_EQ(countLines(log, 4, "configure: pipeline configure X " + std::to_string(result)),
                  1U);
        EXPECT_EQ(asyncCtx->configure(), result);
        // Configuring twice registers two listeners, and a failing result does not prevent it.
        EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 2U);
        EXPECT_EQ(otherAsyncCtx->configure(), 0);
        EXPECT_EQ(previewCtx->configure(), 0);
        EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 3U);
        EXPECT_EQ(asyncPipe->configureCalls(), 2);
        EXPECT_EQ(previewCtx->fdStatusFlag(), 0);

        // A flush drops the listeners its own context registered, and no other: the preview
        // context has none, the first async context two, the other async context keeps its one.
        EXPECT_EQ(previewCtx->flush(), 0);
        EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 3U);
        EXPECT_EQ(asyncCtx->flush(), result);
        // Three listeners minus this context's two leaves one, also when the pipeline's flush
        // returns -1.
        EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 1U);
        EXPECT_EQ(asyncPipe->flushCalls(), 1);
        EXPECT_EQ(previewPipe->flushCalls(), 1);

        // The other context's gate still follows the bus.
        otherAsyncCtx->configure();
        EXPECT_EQ(otherAsyncCtx->flush(), 0);
        // The extra configure made it two and the flush removed both, so the next round starts
        // from an empty bus.
        EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 0U);
    }
}

TEST_F(ContextTest, WithoutPipelineConfigureAndFlushTouchNothing) {
    // Never attached: no pool to clear.
    std::shared_ptr<PipelineContext> bare = PipelineContext::create("s");
    EXPECT_EQ(bare->configure(), 0);
    EXPECT_EQ(bare->flush(), 0);
    EXPECT_EQ(bare->allocateBuffers(), 0);
    EXPECT_EQ(bare->freeBuffers(), 0);

    // Detached: the pool stays, the pipeline is not called, requests are refused.
    std::shared_ptr<FakePipeline> pipe;
    auto ctx = makeContext("preview_stream", &pipe);
    // Passing null still detaches the current pipeline.
    ctx->removePipeline(nullptr);
    EXPECT_EQ(ctx->pipeline(), nullptr);
    EXPECT_EQ(ctx->configure(), 0);
    EXPECT_EQ(ctx->flush(), 0);
    EXPECT_EQ(pipe->configureCalls(), 0);
    EXPECT_EQ(pipe->flushCalls(), 0);
    EXPECT_NE(ctx->threadPool(), nullptr);
    // The test's own pointer is the last reference, so the context has released its share.
    EXPECT_EQ(pipe.use_count(), 1);

    host::LogCapture log;
    Frame frame(1);
    // A valid buffer without a pipeline and a null buffer are refused alike, hence two identical
    // log lines.
    EXPECT_EQ(ctx->request(import(frame), 0, nullptr), -1);
    EXPECT_EQ(ctx->request(nullptr, 0, nullptr), -1);
    EXPECT_EQ(countLines(log, 1, "request: mIPipe or buffer is null, return fail"), 2U);
    // The refused buffer went back.
    EXPECT_EQ(stats().importedOutstanding, 0U);
    // A refused request must leave no completion listener behind.
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
}

}  // namespace
}  // namespace kiv::test
