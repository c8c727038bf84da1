/*
 * Exercises PipelineContext: how it wraps a buffer in a request, passes it to a pipeline and gives
 * the buffer back once, through its callback or to the buffer manager. Frame supplies memory,
 * import() makes a Buffer from it, request() sends it on and Completions records what the callback
 * receives. Preview and capture frames reach the pipeline within the request() call, whereas
 * async_stream frames are copied and queued for a worker thread, behind a gate that fdStatusFlag()
 * reports. ContextTest and AsyncContextTest drive a FakePipeline that can hold, drop, refuse or
 * block requests; ContextWithGraphTest runs real pipelines with host nodes. Buffer manager,
 * properties and gKivMsgBus are shared by the whole process, so the fixtures reset them around
 * each test.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "context/PipelineContext.h"
#include "framework/BufferManager.h"
#include "framework/KivMsgBus.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostProperties.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostNodes.h"
#include "host/services/HostUtils.h"
#include "pipeline/IPipeline.h"
#include "runtime/Mutex.h"
#include "tests/context/FakePipeline.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingNode.h"

namespace kiv {
namespace {

using test::boundedWait;
using test::FakePipeline;
using test::yieldUntil;

// Names listed here do not close the async gate. With "async_FaceDetect" in the value, a finished
// job leaves fdStatusFlag() at 0, so tests that queue several async frames set it to have each
// frame copied instead of returned at the gate.
constexpr const char* kBypassProperty = "persist.vendor.cam.kivbypass";

// Completions seen by a context's mCallback. Optionally hands each buffer back to the buffer
// manager, as the receiver of a completed buffer does.
class Completions {
public:
    // One callback call. After a buffer has been handed back, `buffer` serves only for comparing
    // addresses and must not be dereferenced.
    struct Item {
        PipeLineType type;
        Buffer* buffer;
        int32_t frameId;
    };

    // Pass false when the buffer lives on the test's stack, or when the test looks into the buffer
    // after completion and returns it itself.
    explicit Completions(bool returnBuffers = true) : mReturnBuffers(returnBuffers) {}

    // The lambda captures a raw `this`, so a Completions has to outlive every context, request and
    // queued job that may still call it. Tests therefore declare it before the pipeline and the
    // context, which are then destroyed first.
    PipelineContext::Callback callback() {
        return [this](PipeLineType type, Buffer* buffer, void* priv) {
            // `priv` points at the request's frame id. The value is copied out here, before the
            // buffer goes back, so the item depends on nothing that the caller may release
            // afterwards.
            Item item{type, buffer, *static_cast<int32_t*>(priv)};
            if (mReturnBuffers && buffer != nullptr) {
                BufferManager::getInstance()->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
            }
            // The item is recorded only after the buffer has been returned. A test that wakes from
            // waitFor() can thus check the buffer manager's outstanding counts at once, without
            // racing against the return.
            MutexLock lock(mMutex);
            mItems.push_back(item);
            mChanged.notify_all();
        };
    }
    // Returns once at least `count` items have arrived since construction, not exactly that many.
    // Items are never removed, so a test that loops has to pass a running total.
    void waitFor(size_t count) {
        MutexLock lock(mMutex);
        boundedWait(mChanged, lock, [&]() KIV_REQUIRES(mMutex) { return mItems.size() >= count; });
    }
    // Returns a copy made under the lock, so a test can walk the items while a worker or node
    // thread is still adding more.
    std::vector<Item> items() const {
        MutexLock lock(mMutex);
        return mItems;
    }
    size_t count() const {
        MutexLock lock(mMutex);
        return mItems.size();
    }

private:
    bool mReturnBuffers;
    mutable Mutex mMutex;
    ConditionVariable mChanged;
    std::vector<Item> mItems KIV_GUARDED_BY(mMutex);
};

// A HAL frame: its memory and the entry that describes it.
struct Frame {
    // Three bytes for every two pixels: 8 * 8 * 3 / 2 = 96 bytes, the size the async path later
    // demands of a copy. The bytes are filled from the frame id and the position, so a copy that
    // is shifted, cut short or taken from another frame does not compare equal.
    explicit Frame(int32_t frameId, int32_t frameType = 0) : bytes(kWidth * kHeight * 3 / 2) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<unsigned char>(frameId * 31 + i * 7);
        }
        entry.fd = 3;
        entry.size = static_cast<uint32_t>(bytes.size());
        // The entry points into this frame's own vector. A copied Frame would still point at the
        // memory of its source, and the Frame has to stay alive for as long as something may read
        // the buffer imported from it.
        entry.vaddr = bytes.data();
        entry.width = kWidth;
        entry.height = kHeight;
        entry.format = 35;
        entry.cameraId = 0;
        entry.frameId = frameId;
        entry.frameType = frameType;
        entry.meta0 = 0x1111;
        entry.meta1 = 0x2222;
    }
    static constexpr int32_t kWidth = 8;
    static constexpr int32_t kHeight = 8;
    std::vector<unsigned char> bytes;
    GraphicBufferEntry entry;
};

// Lines of the context's tag whose text ends with "<function>: <message>" at `level`.
size_t countLines(const host::LogCapture& log, int level, const std::string& functionAndMessage) {
    size_t n = 0;
    for (const host::LogLine& line : log.find(functionAndMessage)) {
        const std::string& t = line.text;
        if (line.tag == "PipelineContext" && line.level == level &&
            t.size() >= functionAndMessage.size() &&
            t.compare(t.size() - functionAndMessage.size(), functionAndMessage.size(),
                      functionAndMessage) == 0) {
            ++n;
        }
    }
    return n;
}

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests set properties and buffer manager faults without undoing them and rely on this
        // reset to start clean. The buffer manager is created after it, so that the instance
        // belongs to the fresh state.
        host::resetHost();
        // As the framework does at start-up; the library itself calls it only in start().
        BufferManager::createInstance();
    }
    // The bus is a global, so a listener left on this event would be counted by the next test that
    // checks listenerCount().
    void TearDown() override { gKivMsgBus.eraseEvent(GLOBAL_EVENT_SDK_FLAG); }

    // A context holding a fake pipeline made for `stream`.
    std::shared_ptr<PipelineContext> makeContext(const std::string& stream,
                                                 std::shared_ptr<FakePipeline>* pipeOut) {
        std::shared_ptr<PipelineContext> ctx = PipelineContext::create("session");
        auto pipe = std::make_shared<FakePipeline>(stream);
        ctx->addPipeline(pipe, false);
        if (pipeOut != nullptr) {
            *pipeOut = pipe;
        }
        return ctx;
    }

    // `frame` has to outlive every use of the returned buffer, except on the async path, which
    // copies the memory before request() returns.
    Buffer* import(Frame& frame) {
        Buffer* buffer = nullptr;
        BufferManager::getInstance()->importBuffer(&frame.entry, buffer);
        return buffer;
    }

    static host::BufferStats stats() { return host::bufferStats(); }
};

// The numbers in the line are the PipeLineType values that later tests meet by name, such as 4 for
// async_stream. The comparison is exact down to the uneven spacing, so any change to the table or
// the format has to be made here too.
TEST_F(ContextTest, ConstructorLogsTheStreamNameTable) {
    host::LogCapture log;
    std::shared_ptr<PipelineContext> ctx = PipelineContext::create("name");
    EXPECT_EQ(countLines(log, 4,
                         "PipelineContext: mNameTypeMap[preview_stream]:0, "
                         "mNameTypeMap[capture_stream]:1, mNameTypeMap[callback_stream]:2,"
                         "mNameTypeMap[async_stream]:4, mNameTypeMap[reprocess_stream]:5, "
                         "mNameTypeMap[video_stream]:3,mNameTypeMap[nozsl_stream]:7, "
                         "mNameTypeMap[raw_stream]:8, mNameTypeMap[preview_video_stream]:6, "
                         "mNameTypeMap[raw_video_stream]:10 mNameTypeMap[preview_raw_stream]: 13"),
              1U);
    // The address is formatted while the context is alive, because the destructor's line is looked
    // for after `ctx` has been reset and the pointer is gone.
    char address[32];
    snprintf(address, sizeof(address), "%p", static_cast<void*>(ctx.get()));
    EXPECT_EQ(countLines(log, 4, std::string("PipelineContext: E ") + address), 1U);
    EXPECT_EQ(ctx->name(), "name");
    // The table holds 12 names, one more than the 11 that the logged line prints.
    EXPECT_EQ(ctx->nameTypeMap().size(), 12U);
    // The pool is made by addPipeline(), so a context that never had a pipeline has no worker.
    EXPECT_EQ(ctx->threadPool(), nullptr);
    ctx.reset();
    EXPECT_EQ(countLines(log, 4, std::string("~PipelineContext: E ") + address), 1U);
}

// A known name leaves the table at 12 entries. An unknown one is added to it, which makes 13, and
// gets type 0, the preview type. The boolean argument changes neither result, as the two
// async_stream cases show.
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
        // The comma after the number is part of the text searched for, so that type 1 could not be
        // mistaken for 10 or 13.
        EXPECT_EQ(log.count("addPipeline: addPipeline mPipeType " + std::to_string(c.type) + ", "),
                  1U);
    }
}

// A Linux thread name holds 16 bytes including the terminating zero, and pthread_setname_np
// refuses a longer one instead of cutting it. The 20 characters used here must therefore be cut to
// the first 15 beforehand, or the worker would stay unnamed.
TEST_F(ContextTest, WorkerIsNamedAfterStreamNameCutTo15) {
    std::shared_ptr<PipelineContext> ctx = makeContext("a_stream_name_of_20c", nullptr);
    EXPECT_STREQ(ctx->threadPool()->name(), "a_stream_name_o");
    // The name is read inside a job, because pthread_self() has to be the worker's own thread. It
    // is returned as a string, since `buffer` ends with the job.
    std::future<std::string> name = ctx->threadPoolForTesting()->enqueue([] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        return std::string(buffer);
    });
    EXPECT_EQ(name.get(), "a_stream_name_o");
}

TEST_F(ContextTest, ConfigureAndFlushPassResultsAndManageBusListeners) {
    // The run with -1 shows that a failing pipeline changes only the return value: listeners are
    // added by configure() and dropped by flush() just as they are on success.
    for (int result : {0, -1}) {
        SCOPED_TRACE(result);
        host::LogCapture log;
        std::shared_ptr<FakePipeline> asyncPipe;
        std::shared_ptr<FakePipeline> otherAsyncPipe;
        std::shared_ptr<FakePipeline> previewPipe;
        auto asyncCtx = makeContext("async_stream", &asyncPipe);
        auto otherAsyncCtx = makeContext("async_stream", &otherAsyncPipe);
        auto previewCtx = makeContext("preview_stream", &previewPipe);
        asyncPipe->setConfigureResult(result);
        asyncPipe->setFlushResult(result);

        EXPECT_EQ(asyncCtx->configure(), result);
        EXPECT_EQ(countLines(log, 4, "configure: pipeline configure E"), 1U);
        EXPECT_EQ(countLines(log, 4, "configure: pipeline configure X " + std::to_string(result)),
                  1U);
        // A second configure() adds a second listener and does not replace the first, hence the
        // count of 2. The other async context then makes it 3, and the preview context adds none.
        EXPECT_EQ(asyncCtx->configure(), result);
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
        EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 1U);
        EXPECT_EQ(asyncPipe->flushCalls(), 1);
        EXPECT_EQ(previewPipe->flushCalls(), 1);

        // The other context's gate still follows the bus.
        otherAsyncCtx->configure();
        // The extra configure() above brought this context from one listener to two, and a single
        // flush() has to remove both.
        EXPECT_EQ(otherAsyncCtx->flush(), 0);
        EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 0U);
    }
}

// A framework keeps requests after the context's last reference is gone and completes them
// through their owner's notifier later, or lets go of them without completing: either way the
// context's memory is still there (ASan checks) and each buffer comes back once.
TEST_F(ContextTest, RequestsOutliveTheirContextSafely) {
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "completed later" : "released without completing");
        host::LogCapture log;
        // Declared ahead of the pipeline and the context because completions still arrive after
        // `ctx` has been reset.
        Completions done;
        std::shared_ptr<FakePipeline> pipe;
        auto ctx = makeContext("capture_stream", &pipe);
        ctx->mCallback = done.callback();
        pipe->setMode(FakePipeline::Mode::Hold);
        // Frames are held by pointer so that the vector can grow without moving a Frame whose
        // entry has already been imported.
        std::vector<std::unique_ptr<Frame>> frames;
        for (int32_t id = 0; id < 3; ++id) {
            frames.push_back(std::make_unique<Frame>(id));
            ASSERT_EQ(ctx->request(import(*frames.back()), 0, nullptr), 0);
        }
        EXPECT_EQ(ctx->liveRequestCount(), 3);
        ctx.reset();
        EXPECT_EQ(done.count(), 0U);
        if (complete) {
            pipe->completeHeld();
        } else {
            // The test's reference has to be the last one here. If the departed context still held
            // the pipeline, the requests would stay inside it and the three lines would not
            // appear. Each request that is let go completes as cancelled, so the callback runs
            // within this reset.
            pipe.reset();
            EXPECT_EQ(countLines(log, 1, "reached no node, completed as cancelled"), 3U);
        }
        EXPECT_EQ(done.count(), 3U);
        pipe.reset();
        EXPECT_EQ(host::buffersOutstanding(), 0U);
    }
}

// The asynchronous copy reads the frame's memory: a frame without memory, an empty one and one
// shorter than its geometry are refused with a line that names the cause, and handed back.
TEST_F(ContextTest, AsyncFramesWhoseMemoryCannotBeCopiedAreRefused) {
    struct Case {
        const char* name;
        bool nullMemory;
        uint32_t size;
        const char* line;
    };
    // A whole 8x8 frame is 96 bytes, so the "Short" case offers 95 and misses by a single byte.
    const uint32_t whole = Frame(0).entry.size;
    for (const Case& c :
         {Case{"NoMemory", true, whole, "async frame has no memory, refused"},
          Case{"Empty", false, 0, "async frame is empty, refused"},
          Case{"Short", false, whole - 1, "less than its 8x8 frame needs (96), refused"}}) {
        SCOPED_TRACE(c.name);
        host::LogCapture log;
        std::shared_ptr<FakePipeline> pipe;
        auto ctx = makeContext("async_stream", &pipe);
        host::setProperty(kBypassProperty, "async_FaceDetect");
        Frame frame(3);
        frame.entry.size = c.size;
        if (c.nullMemory) {
            frame.entry.vaddr = nullptr;
        }
        // The refusal is decided within the call, before a pooled buffer is asked for. The caller
        // sees -1 and must not hand the buffer back itself, since the context has already done so.
        EXPECT_EQ(ctx->request(import(frame), 0, nullptr), -1);
        EXPECT_EQ(countLines(log, 1, c.line), 1U);
        EXPECT_EQ(host::bufferStats().gets, 0U) << "no copy is made";
        EXPECT_EQ(host::buffersOutstanding(), 0U);
    }
    // A path that never reads the memory takes an fd-only buffer.
    Completions done;
    std::shared_ptr<FakePipeline> pipe;
    auto ctx = makeContext("preview_stream", &pipe);
    ctx->mCallback = done.callback();
    // A recording fake keeps the bytes of each frame it sees, and this frame has no memory to read
    // them from.
    pipe->setRecording(false);
    Frame frame(4);
    frame.entry.vaddr = nullptr;
    EXPECT_EQ(ctx->request(import(frame), 0, nullptr), 0);
    EXPECT_EQ(done.count(), 1U);
}

// While the worker is busy, at most four copies wait; each further frame replaces the oldest,
// which goes back to the buffer manager with one line, and the rest are processed in order.
TEST_F(ContextTest, AsyncQueueKeepsTheNewestFourCopies) {
    host::LogCapture log;
    Completions done;
    std::shared_ptr<FakePipeline> pipe;
    auto ctx = makeContext("async_stream", &pipe);
    ctx->mCallback = done.callback();
    host::setProperty(kBypassProperty, "async_FaceDetect");
    // Makes the first request to reach the pipeline block there, which keeps the worker busy until
    // unblock().
    pipe->blockAfter(0);
    std::vector<std::unique_ptr<Frame>> frames;
    for (int32_t id = 0; id < 8; ++id) {
        frames.push_back(std::make_unique<Frame>(id));
        ASSERT_EQ(ctx->request(import(*frames.back()), 0, nullptr), 0);
        // Without this wait frame 0 might still be in the queue when later frames arrive, and it
        // would then count among the four waiting copies and could be the one that is replaced.
        if (id == 0) {
            pipe->waitEntered(1);  // the worker holds frame 0; the rest queue up behind it
        }
    }
    // Frames 1 to 4 fill the queue. Frame 5 pushes out 1, frame 6 pushes out 2 and frame 7 pushes
    // out 3, which gives three lines. Five copies remain out: frame 0 in the pipeline and 4, 5, 6
    // and 7 waiting.
    EXPECT_EQ(log.count("async queue full, oldest copy"), 3U);
    EXPECT_EQ(host::bufferStats().pooledOutstanding, 5U);
    pipe->unblock();
    done.waitFor(5);
    std::vector<int32_t> ids;
    for (const Completions::Item& item : done.items()) {
        ids.push_back(item.frameId);
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 4, 5, 6, 7}));
    ctx.reset();
    EXPECT_EQ(host::buffersOutstanding(), 0U);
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
    // A null argument detaches whatever pipeline is attached; other tests pass the pipeline
    // itself.
    ctx->removePipeline(nullptr);
    EXPECT_EQ(ctx->pipeline(), nullptr);
    EXPECT_EQ(ctx->configure(), 0);
    EXPECT_EQ(ctx->flush(), 0);
    EXPECT_EQ(pipe->configureCalls(), 0);
    EXPECT_EQ(pipe->flushCalls(), 0);
    EXPECT_NE(ctx->threadPool(), nullptr);
    // Only the test's own reference is left, so the context has kept none hidden in its pool or
    // elsewhere.
    EXPECT_EQ(pipe.use_count(), 1);

    host::LogCapture log;
    Frame frame(1);
    EXPECT_EQ(ctx->request(import(frame), 0, nullptr), -1);
    // A null buffer is refused with the same line as a missing pipeline, so the two calls give two
    // lines, and only the first has a buffer to return.
    EXPECT_EQ(ctx->request(nullptr, 0, nullptr), -1);
    EXPECT_EQ(countLines(log, 1, "request: mIPipe or buffer is null, return fail"), 2U);
    // The refused buffer went back.
    EXPECT_EQ(stats().importedOutstanding, 0U);
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
}

// The direct path: ordinary frames go to the pipeline, cancelled ones complete at once.
TEST_F(ContextTest, DirectPathByFrameTypeAndPipelineResult) {
    struct Case {
        int32_t frameType;
        int enqueueResult;
        int expectResult;
        bool reachesPipeline;
        bool completedBeforeReturn;
    };
    // Frame types 0 and 14 go on to the pipeline, while 15 and 20 are cancelled. The pipeline's
    // result is passed through as it is, and only a negative one counts as a refusal: 7 still
    // completes. The case with type 20 and result -1 returns 0, because a cancelled frame never
    // asks the pipeline.
    for (const Case& c : {Case{0, 0, 0, true, false}, Case{14, 0, 0, true, false},
                          Case{14, 7, 7, true, false}, Case{14, -1, -1, true, false},
                          Case{15, 0, 0, false, true}, Case{20, -1, 0, false, true}}) {
        SCOPED_TRACE(testing::Message()
                     << "frameType " << c.frameType << " enqueue " << c.enqueueResult);
        // Each case gets its own buffer manager, so the return figures checked at the end belong
        // to that case alone.
        host::resetBufferManager();
        BufferManager::createInstance();
        host::LogCapture log;
        Completions done;
        std::shared_ptr<FakePipeline> pipe;
        auto ctx = makeContext("capture_stream", &pipe);
        ctx->mCallback = done.callback();
        // Holding the requests separates the two moments: a completion seen before completeHeld()
        // can only come from the cancel branch inside request().
        pipe->setMode(FakePipeline::Mode::Hold);
        pipe->setEnqueueResult(c.enqueueResult);

        Frame frame(5, c.frameType);
        EXPECT_EQ(ctx->request(import(frame), 0, nullptr), c.expectResult);
        EXPECT_EQ(pipe->seenCount(), c.reachesPipeline ? 1U : 0U);
        EXPECT_EQ(done.count(), c.completedBeforeReturn ? 1U : 0U);
        EXPECT_EQ(countLines(log, 1, "request: frame type is cancel !"),
                  c.completedBeforeReturn ? 1U : 0U);

        // After a refusal there is nothing left to complete, so the count stays at 0; a cancelled
        // frame was reported already and must not be reported a second time.
        pipe->completeHeld();
        const bool refused = c.expectResult < 0;
        ASSERT_EQ(done.count(), refused ? 0U : 1U);
        if (!refused) {
            EXPECT_EQ(done.items()[0].type, PIPE_TYPE_CAPTURE);
            EXPECT_EQ(done.items()[0].frameId, 5);
        }
        // Every buffer came back exactly once: through the callback or, refused, by the context.
        EXPECT_EQ(stats().importedOutstanding, 0U);
        EXPECT_EQ(stats().refusedReturns, 0U);
        EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
    }
}

// A cancelled frame takes its descriptor's fd from the value of the first info, so {7, 9} gives 7.
// With a null or an empty list the fd stays at 3, the one that Frame puts into its entry.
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
        // The buffer is kept, because its descriptor is read after the callback has run; the test
        // returns it at the end of each case.
        Completions done(false);
        std::shared_ptr<FakePipeline> pipe;
        auto ctx = makeContext("preview_stream", &pipe);
        ctx->mCallback = done.callback();
        // request() takes a pointer to a list it may modify and the case is const, so it is given
        // a copy.
        std::vector<kiv_info_t> infos = c.infos;
        Frame frame(8, 15);
        Buffer* buffer = import(frame);
        EXPECT_EQ(ctx->request(buffer, 0, c.withList ? &infos : nullptr), 0);
        ASSERT_EQ(done.count(), 1U);
        EXPECT_EQ(done.items()[0].buffer, buffer);
        EXPECT_EQ(buffer->mDesc->fd, c.expectFd);
        EXPECT_EQ(buffer->mDesc->infos.size(), c.infos.size());
        EXPECT_EQ(pipe->seenCount(), 0U);
        BufferManager::getInstance()->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
    }
}

TEST_F(ContextTest, BufferCompletedWithoutRequestPipelineOrCallback) {
    // Two of the buffers below are the same local object, which the buffer manager never issued,
    // so the callback must not return it.
    Completions done(false);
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
    // Without a request there is no frame id to pass on: the callback gets 0 even though the
    // descriptor says 42.
    ctx->bufferCompleted(&buffer, nullptr);
    std::shared_ptr<passerRequest> req = ctx->createInternalRequest(&buffer, 0, nullptr);
    // The type reported is looked up at completion. With the pipeline gone it becomes
    // PIPE_TYPE_NONE, while the frame id still comes from the request.
    ctx->removePipeline(pipe);
    ASSERT_EQ(ctx->mRequestNotifier.eventCount(), 1U);
    ctx->bufferCompleted(&buffer, req.get());
    // Completed through this entry: the request's listener is retired as well.
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);

    const std::vector<Completions::Item> items = done.items();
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
    // The same buffer is both input and output of the request.
    EXPECT_EQ(req->mInputBuffers, std::vector<Buffer*>{&buffer});
    EXPECT_EQ(req->mOutputBuffers, std::vector<Buffer*>{&buffer});
    EXPECT_EQ(desc.infos.size(), 1U);  // a null list leaves the descriptor's own
    EXPECT_EQ(ctx->mRequestNotifier.listenerCount(req.get()), 1U);

    std::vector<kiv_info_t> infos(3);
    // A list that is given replaces the descriptor's infos and is not appended to them: one info
    // of its own becomes three, not four.
    ctx->createInternalRequest(&buffer, 0, &infos);
    EXPECT_EQ(desc.infos.size(), 3U);
    // Here the list passed in is the descriptor's own. Clearing the target before copying would
    // leave it empty, so the replacement has to cope with source and target being the same object.
    ctx->createInternalRequest(&buffer, 0, &desc.infos);
    EXPECT_EQ(desc.infos.size(), 3U);
}

// Completion listeners retire themselves: the notifier holds only requests in flight, and a
// request that reuses the address of one that never completed gets a single listener.
TEST_F(ContextTest, NotifierHoldsOnlyRequestsInFlight) {
    Completions done(false);
    std::shared_ptr<FakePipeline> pipe;
    auto ctx = makeContext("preview_stream", &pipe);
    ctx->mCallback = done.callback();
    // A bare Buffer has no frame memory to record, and the loop below would otherwise pile up a
    // hundred thousand records.
    pipe->setRecording(false);
    Buffer buffer;
    buffer_desc_t desc;
    buffer.mDesc = &desc;

    constexpr int kRequests = 100000;
    // Each request completes inside the call, so one that left its listener behind would show up
    // as a growing eventCount().
    for (int i = 0; i < kRequests; ++i) {
        desc.frameId = i;
        ASSERT_EQ(ctx->request(&buffer, 0, nullptr), 0);
    }
    EXPECT_EQ(done.count(), static_cast<size_t>(kRequests));
    EXPECT_EQ(done.items().back().frameId, kRequests - 1);
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);

    // A request the pipeline lets go of without completing comes back at once, as cancelled;
    // its address is then free for the next request, and each completion is reported once.
    for (int i = 0; i < 2000; ++i) {
        // Drops and completions alternate, so every completing request follows one that was let go
        // and may be given its address. A listener left over from the dropped one would then fire
        // again and push the total above 102000.
        const bool drop = i % 2 == 0;
        pipe->setMode(drop ? FakePipeline::Mode::Drop : FakePipeline::Mode::Complete);
        host::LogCapture log;
        ASSERT_EQ(ctx->request(&buffer, 0, nullptr), 0);
        EXPECT_EQ(log.count("reached no node, completed as cancelled"), drop ? 1U : 0U);
    }
    EXPECT_EQ(done.count(), static_cast<size_t>(kRequests + 2000));
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
}

class AsyncContextTest : public ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        ctx = makeContext("async_stream", &pipe);
        ctx->mCallback = done.callback();
        // Registers the bus listener through which a "FdSDKFlag" message can reopen the gate.
        ASSERT_EQ(ctx->configure(), 0);
    }
    void TearDown() override {
        // The context goes first, because its destructor waits for the worker. After that no job
        // can call into `done` or the fake pipeline.
        ctx.reset();
        pipe.reset();
        ContextTest::TearDown();
    }

    // Waits until every job queued so far has run.
    void drainWorker() {
        // The worker takes jobs in the order they were queued, so when this empty one has run, all
        // earlier ones have ended, including their clean-up after the callback. A wait on `done`
        // does not give that, and jobs that report nothing have no other sign of being finished.
        boundedWait(ctx->threadPoolForTesting()->enqueue([] {}));
    }

    // Members are destroyed in reverse order, so `done`, which the callback refers to, outlasts
    // the pipeline and the context.
    Completions done;
    std::shared_ptr<FakePipeline> pipe;
    std::shared_ptr<PipelineContext> ctx;
};

TEST_F(AsyncContextTest, CopiesFrameAndReturnsIncomingAtOnce) {
    // With the job stuck in the pipeline, the checks after request() see the state in between: the
    // incoming buffer is back already and the copy is still out.
    pipe->blockAfter(0);
    Frame frame(21, 3);
    frame.entry.cameraId = 1;
    kiv_info_t info;
    info.value = 5;
    std::vector<kiv_info_t> infos{info, info};
    Buffer* incoming = import(frame);

    host::LogCapture log;
    EXPECT_EQ(ctx->request(incoming, 1, &infos), 0);
    EXPECT_EQ(stats().importedOutstanding, 0U);  // before the job could have finished
    EXPECT_EQ(stats().pooledOutstanding, 1U);
    EXPECT_EQ(countLines(log, 5, "request: surface view change p [3] [21]"), 1U);
    pipe->unblock();
    done.waitFor(1);

    const std::vector<FakePipeline::Seen> seen = pipe->seen();
    ASSERT_EQ(seen.size(), 1U);
    const buffer_desc_t& copy = seen[0].desc;
    // The pipeline has to work on a different buffer, since the incoming one may be reused as soon
    // as request() returns. The callback later gets this same copy.
    EXPECT_NE(seen[0].buffer, incoming);
    EXPECT_EQ(seen[0].bytes, frame.bytes);
    // The stream type is set to the context's own type, while the ids, geometry, meta values and
    // infos below are carried over from the incoming frame.
    EXPECT_EQ(copy.streamType, PIPE_TYPE_ASYNC);
    EXPECT_EQ(copy.frameId, 21);
    EXPECT_EQ(copy.frameType, 3);
    EXPECT_EQ(copy.cameraId, 1);
    EXPECT_EQ(copy.width, Frame::kWidth);
    EXPECT_EQ(copy.height, Frame::kHeight);
    EXPECT_EQ(copy.format, 35);
    EXPECT_EQ(copy.size, 96U);
    EXPECT_EQ(copy.meta0, 0x1111U);
    EXPECT_EQ(copy.meta1, 0x2222U);
    EXPECT_EQ(copy.infos.size(), 2U);
    EXPECT_EQ(seen[0].frameId, 21);
    EXPECT_EQ(done.items()[0].buffer, seen[0].buffer);
    EXPECT_EQ(done.items()[0].type, PIPE_TYPE_ASYNC);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

TEST_F(AsyncContextTest, GateClosesAfterJobAndReopensOnFaceDetectFlag) {
    Frame first(1);
    ASSERT_EQ(ctx->request(import(first), 0, nullptr), 0);
    done.waitFor(1);
    // The flag is read right after the completion, with no wait for the job to end, so the job has
    // to set it before the completion is reported.
    EXPECT_EQ(ctx->fdStatusFlag(), 1);

    struct Message {
        const char* name;
        std::vector<int32_t> data;
        bool opens;
    };
    int32_t frameId = 2;
    // The gate opens only when the name is "FdSDKFlag" and the first value is 0. The right name
    // with no data, or another name, leaves it closed. Frames 2, 3 and 4 meet a closed gate, and
    // frame 5 is the next one to be copied.
    for (const Message& m : {Message{"FdSDKFlag", {}, false}, Message{"OtherFlag", {1}, false},
                             Message{"FdSDKFlag", {0}, true}}) {
        SCOPED_TRACE(m.name);
        host::LogCapture log;
        const uint64_t getsBefore = stats().gets;
        Frame gated(frameId);
        // A frame stopped at the gate is not an error: the call returns 0 and the callback is
        // never told of it.
        EXPECT_EQ(ctx->request(import(gated), 0, nullptr), 0);
        EXPECT_EQ(countLines(log, 4,
                             "request: frame_id " + std::to_string(frameId) +
                                 " FdStatusFlag is 1, returnBuffer directly"),
                  1U);
        EXPECT_EQ(stats().gets, getsBefore);  // no copy, no job
        EXPECT_EQ(stats().importedOutstanding, 0U);
        ++frameId;

        KivGlobalMsg_t msg{m.name, m.data};
        gKivMsgBus.notifyMessage(GLOBAL_EVENT_SDK_FLAG, msg);
        EXPECT_EQ(ctx->fdStatusFlag(), m.opens ? 0 : 1);
    }
    Frame reopened(frameId);
    EXPECT_EQ(ctx->request(import(reopened), 0, nullptr), 0);
    done.waitFor(2);
    EXPECT_EQ(pipe->seenCount(), 2U);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

TEST_F(AsyncContextTest, BypassListDecidesWhetherGateCloses) {
    struct Case {
        const char* multiNodeBypass;
        const char* property;  // null: unset
        bool closes;
    };
    // The multi-node list is consulted first, and the property counts only when that list is
    // empty: "node_a" in the list hides a property that names async_FaceDetect. The name is
    // matched anywhere in the text, so "xasync_FaceDetectx" matches as well.
    for (const Case& c :
         {Case{"", nullptr, true}, Case{"", "node_a,async_FaceDetect", false},
          Case{"node_a", "async_FaceDetect", true}, Case{"xasync_FaceDetectx", nullptr, false},
          Case{"async_FaceDetect", "node_a", false}}) {
        SCOPED_TRACE(testing::Message() << "[" << c.multiNodeBypass << "] ["
                                        << (c.property ? c.property : "unset") << "]");
        host::setMultiNodeBypass(c.multiNodeBypass);
        host::clearProperty(kBypassProperty);
        if (c.property != nullptr) {
            host::setProperty(kBypassProperty, c.property);
        }
        // configure() also opens the gate again. The first case leaves it closed, and without this
        // call the next frame would be returned uncopied and the wait below would not be met.
        ASSERT_EQ(ctx->configure(), 0);
        // `done` gathers items across all cases, so each case waits for one more than it found.
        const size_t before = done.count();
        Frame frame(1);
        ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
        done.waitFor(before + 1);
        EXPECT_EQ(ctx->fdStatusFlag(), c.closes ? 1 : 0);
    }
}

// Each fault strikes at a different point: no copy can be had, a copy is had but holds 16 bytes
// where 96 are needed, or the incoming buffer has no entry to copy from. In the second case two
// buffers have to go back, the incoming one and the unusable copy.
TEST_F(AsyncContextTest, RefusedFramesGoBackToBufferManager) {
    enum class Fault { GetBufferFails, CopyTooSmall, NoEntry };
    struct Case {
        Fault fault;
        const char* line;
    };
    for (const Case& c :
         {Case{Fault::GetBufferFails, "request: Async pipeline new buf failed"},
          Case{Fault::CopyTooSmall,
               "request: Async pipeline new buf too small: frame_id 4 needs 96 bytes, got 16"},
          Case{Fault::NoEntry, "has no entry, return fail"}}) {
        SCOPED_TRACE(c.line);
        host::resetBufferManager();
        BufferManager::createInstance();
        host::setGetBufferFails(c.fault == Fault::GetBufferFails);
        // A capacity of 0 turns the forced size off, which also clears what an earlier case had
        // set.
        host::setForcedBufferCapacity(c.fault == Fault::CopyTooSmall ? 16 : 0);
        host::LogCapture log;
        Frame frame(4);
        Buffer* buffer = import(frame);
        if (c.fault == Fault::NoEntry) {
            buffer->mEntry = nullptr;
        }
        EXPECT_EQ(ctx->request(buffer, 0, nullptr), -1);
        EXPECT_EQ(log.find(c.line).size(), 1U);
        EXPECT_EQ(log.find(c.line)[0].level, 1);
        EXPECT_EQ(host::buffersOutstanding(), 0U);
        EXPECT_EQ(stats().refusedReturns, 0U);
    }
    // Proves that nothing was queued: a job left by a refused frame would have run by now and
    // shown up in seenCount().
    drainWorker();
    EXPECT_EQ(pipe->seenCount(), 0U);
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
}

// The manager is needed both to fetch a copy when the gate is open and to return the frame when it
// is closed, so each branch has its own check and logs the same line.
TEST_F(AsyncContextTest, WithoutBufferManagerBothBranchesFail) {
    Frame open(1);
    Frame closed(2);
    Frame first(3);
    Buffer* openBuffer = import(open);
    Buffer* closedBuffer = import(closed);
    host::LogCapture log;

    host::setBufferManagerPresence(host::BufferManagerPresence::Absent);
    EXPECT_EQ(ctx->request(openBuffer, 0, nullptr), -1);  // gate open, no job has run
    // The manager has to be back for the next step, because importing and copying `first` both
    // need it.
    host::setBufferManagerPresence(host::BufferManagerPresence::Present);

    ASSERT_EQ(ctx->request(import(first), 0, nullptr), 0);
    done.waitFor(1);  // its job closed the gate
    host::setBufferManagerPresence(host::BufferManagerPresence::Absent);
    EXPECT_EQ(ctx->request(closedBuffer, 0, nullptr), -1);
    host::setBufferManagerPresence(host::BufferManagerPresence::Present);
    EXPECT_EQ(countLines(log, 1, "request: get buffer mananger fail"), 2U);
    EXPECT_EQ(pipe->seenCount(), 1U);

    // With no manager the context had nowhere to return these two frames, so unlike after other
    // refusals they are still out and the test hands them back.
    BufferManager::getInstance()->returnBuffer(openBuffer, BUFFER_USAGE_STREAM, false);
    BufferManager::getInstance()->returnBuffer(closedBuffer, BUFFER_USAGE_STREAM, false);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

TEST_F(AsyncContextTest, FlushDropsQueuedJobsWithoutWaitingForRunningOne) {
    host::setProperty(kBypassProperty, "async_FaceDetect");  // keep the gate open
    pipe->blockAfter(0);
    std::vector<std::unique_ptr<Frame>> frames;
    // Four frames cannot overflow the queue even if the worker has not started yet, so no copy is
    // replaced before the flush.
    for (int32_t id = 1; id <= 4; ++id) {
        frames.push_back(std::make_unique<Frame>(id));
        ASSERT_EQ(ctx->request(import(*frames.back()), 0, nullptr), 0);
    }
    pipe->waitEntered(1);  // job 1 runs and is blocked inside the pipeline
    EXPECT_EQ(stats().pooledOutstanding, 4U);

    // The only unblock() comes after this call, so a flush that waited for job 1 would hang here.
    EXPECT_EQ(ctx->flush(), 0);
    EXPECT_EQ(pipe->flushCalls(), 1);
    EXPECT_EQ(stats().pooledOutstanding, 1U);  // the three dropped copies are back
    EXPECT_EQ(done.count(), 0U);               // the running job is still blocked

    pipe->unblock();
    done.waitFor(1);
    drainWorker();
    EXPECT_EQ(pipe->seenCount(), 1U);
    EXPECT_EQ(done.items()[0].frameId, 1);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
}

// A job keeps its own reference to the pipeline; one that finds none returns its copy.
TEST_F(AsyncContextTest, RemovePipelineWhileJobRuns) {
    host::setProperty(kBypassProperty, "async_FaceDetect");
    pipe->blockAfter(0);
    Frame first(1);
    Frame second(2);
    ASSERT_EQ(ctx->request(import(first), 0, nullptr), 0);
    pipe->waitEntered(1);
    ASSERT_EQ(ctx->request(import(second), 0, nullptr), 0);

    host::LogCapture log;
    std::weak_ptr<FakePipeline> watch = pipe;
    // A plain pointer does not count as an owner, so the check on `watch` is about the job's
    // reference alone. It stays good until unblock(), because the blocked job keeps the object
    // alive.
    FakePipeline* running = pipe.get();
    ctx->removePipeline(pipe);
    pipe.reset();
    EXPECT_FALSE(watch.expired());  // the running job holds it

    running->unblock();
    done.waitFor(1);
    // The callback fires before the job has let go of the pipeline, so its end has to be awaited
    // before `watch` can be expected to have expired. The second job, which finds no pipeline, has
    // then run too.
    drainWorker();
    EXPECT_TRUE(watch.expired());
    // The message comes from the job's lambda, where the function name is "operator()".
    EXPECT_EQ(countLines(log, 1, "operator(): mIPipe is null, return fail"), 1U);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
}

// The pipeline accepts the copy and then lets it go without completing it. The context reports it
// as cancelled, so the receiver still gets the copy and returns it.
TEST_F(AsyncContextTest, CopyNoNodeTookComesBackThroughCallback) {
    pipe->setMode(FakePipeline::Mode::Drop);
    Frame frame(4);
    ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
    done.waitFor(1);
    EXPECT_EQ(done.items()[0].frameId, 4);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
}

TEST_F(AsyncContextTest, RefusingPipelineGetsNoCopy) {
    pipe->setEnqueueResult(-1);
    Frame frame(1);
    // request() returns 0 although the pipeline will refuse: the refusal happens later on the
    // worker, where no caller is left to tell. The job returns the copy itself and the callback
    // stays silent.
    ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
    drainWorker();
    EXPECT_EQ(pipe->seenCount(), 1U);
    EXPECT_EQ(done.count(), 0U);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
}

// Jobs still queued when the context goes run without a pipeline and return their copies.
TEST_F(AsyncContextTest, DestroyRunsQueuedJobsWithoutPipeline) {
    host::setProperty(kBypassProperty, "async_FaceDetect");
    // Hold the worker until the destructor has released the pipeline.
    std::promise<void> pipelineGone;
    // A shared future can be copied into the job, which a plain std::future does not allow.
    std::shared_future<void> gone = pipelineGone.get_future().share();
    pipe->setOnDestroy([&pipelineGone] { pipelineGone.set_value(); });
    // This job occupies the worker until the fake pipeline is destroyed, so the three frames
    // queued behind it run only when there is no pipeline left.
    ctx->threadPoolForTesting()->enqueue([gone] { boundedWait(gone); });
    std::vector<std::unique_ptr<Frame>> frames;
    for (int32_t id = 1; id <= 3; ++id) {
        frames.push_back(std::make_unique<Frame>(id));
        ASSERT_EQ(ctx->request(import(*frames.back()), 0, nullptr), 0);
    }
    EXPECT_EQ(stats().pooledOutstanding, 3U);

    host::LogCapture log;
    // The test's reference goes first, so that the context's is the last and releasing it runs the
    // hook. The destructor has to release the pipeline before it waits for the worker; the other
    // way round, the worker would be waiting for the hook and the destructor for the worker.
    pipe.reset();
    ctx.reset();
    EXPECT_EQ(countLines(log, 1, "operator(): mIPipe is null, return fail"), 3U);
    EXPECT_EQ(done.count(), 0U);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

TEST_F(AsyncContextTest, SecondAddPipelineDrainsEarlierPool) {
    // With the gate left to close after the first job, frames 2 and 3 could be returned uncopied
    // and the count of 3 would depend on timing.
    host::setProperty(kBypassProperty, "async_FaceDetect");
    for (int32_t id = 1; id <= 3; ++id) {
        // The frame ends with each pass while its job may still be queued, which works because
        // request() has already copied the memory.
        Frame frame(id);
        ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
    }
    auto replacement = std::make_shared<FakePipeline>("async_stream");
    // There is no wait before the count is checked: addPipeline() itself has to finish the old
    // pool's jobs, and do so before the new pipeline takes over, or some of the three would land
    // in the replacement.
    ctx->addPipeline(replacement, false);
    EXPECT_EQ(pipe->seenCount(), 3U);  // all earlier jobs ran, with the earlier pipeline

    Frame later(4);
    ASSERT_EQ(ctx->request(import(later), 0, nullptr), 0);
    done.waitFor(4);
    EXPECT_EQ(replacement->seenCount(), 1U);
    EXPECT_EQ(pipe->seenCount(), 3U);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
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
    // Signals that one message has gone through and the thread is about to loop, so the contexts
    // are destroyed while messages are being sent and not before the thread has started.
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
    // Sent after the last context has gone, while the other thread is still sending too.
    gKivMsgBus.notifyMessage(GLOBAL_EVENT_SDK_FLAG, msg);
    stop.store(true);
    notifier.join();
    // Destroyed without a flush, the contexts still took their listeners off the bus.
    EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 0U);
}

// The real pipeline with host nodes: frames come back through the callback, the face-detection
// node reopens the gate, and a flushed pipeline's refusals go back to the buffer manager.
class ContextWithGraphTest : public ContextTest {
protected:
    // Describes one node of a graph. A root node also gets a parameter entry under its own id,
    // with the value 0; the other nodes have none.
    static node_info_t node(const std::string& type, const std::string& id, bool root,
                            std::vector<std::string> inputs, std::vector<std::string> outputs) {
        node_info_t n;
        n.type = type;
        n.id = id;
        n.inputs = std::move(inputs);
        n.outputs = std::move(outputs);
        if (root) {
            n.params.children[id].intValue = 0;
        }
        return n;
    }

    std::shared_ptr<PipelineContext> makeGraphContext(const pipeline_info_t& info) {
        std::shared_ptr<IPipeline> pipe = IPipeline::createPipeline(info);
        // EXPECT is used because a fatal ASSERT can only stand in a function that returns void.
        EXPECT_TRUE(pipe);
        std::shared_ptr<PipelineContext> ctx = PipelineContext::create("session");
        ctx->addPipeline(pipe, false);
        // The callback is in place before the context is returned, so no frame can complete
        // without a receiver.
        ctx->mCallback = done.callback();
        EXPECT_EQ(ctx->configure(), 0);
        return ctx;
    }

    Completions done;
};

TEST_F(ContextWithGraphTest, DirectFramesCompleteAndFlushedPipelineRefuses) {
    pipeline_info_t info;
    info.id = "p0";
    info.stream = "preview_stream";
    info.rootNodes = {"isp0"};
    info.nodes = {node("passthrough", "isp0", true, {}, {"out"}),
                  node("passthrough", "sink0", false, {"in"}, {})};
    // Joins the output "out" of isp0 to the input "in" of sink0, so a frame passes both nodes
    // before it completes.
    info.links = {{"isp0", "out", "sink0", "in"}};
    std::shared_ptr<PipelineContext> ctx = makeGraphContext(info);
    host::ScopedProperty mark("persist.vendor.cam.markafroi.enable", "1");

    std::vector<std::unique_ptr<Frame>> frames;
    for (int32_t id = 1; id <= 3; ++id) {
        frames.push_back(std::make_unique<Frame>(id));
        ASSERT_EQ(ctx->request(import(*frames.back()), 0, nullptr), 0);
    }
    // All three frames have to be back before the flush below, which might otherwise cut them off
    // on their way.
    done.waitFor(3);
    for (const Completions::Item& item : done.items()) {
        EXPECT_EQ(item.type, PIPE_TYPE_PREVIEW);
    }
    // The property set above makes each frame that passes the context be marked once.
    EXPECT_EQ(host::markAfRegionCalls(), 3);

    EXPECT_EQ(ctx->flush(), 0);
    host::LogCapture log;
    Frame late(4);
    // A flushed pipeline keeps refusing until it is configured again, and the context returns the
    // refused buffer itself, so the callback count stays at 3.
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
    pipeline_info_t info;
    info.id = "p0";
    info.stream = "preview_stream";
    info.rootNodes = {"isp0"};
    info.nodes = {node("passthrough", "isp0", true, {}, {})};
    std::shared_ptr<PipelineContext> ctx = makeGraphContext(info);
    host::LogCapture log;
    constexpr int32_t kFrames = 12;
    std::vector<std::unique_ptr<Frame>> frames;
    for (int32_t id = 1; id <= kFrames; ++id) {
        // Every third frame has type 15 and is cancelled: 3, 6, 9 and 12. The other eight pass
        // through the node, so both kinds of ending come before both kinds of start.
        frames.push_back(std::make_unique<Frame>(id, id % 3 == 0 ? 15 : 0));
        ASSERT_EQ(ctx->request(import(*frames.back()), 0, nullptr), 0);
    }
    done.waitFor(kFrames);
    // Cancelled frames come back on this thread, the others on the node's.
    std::vector<int32_t> ids;
    for (const Completions::Item& item : done.items()) {
        ids.push_back(item.frameId);
    }
    // Completions from two threads arrive in no fixed order, so only the set of ids can be
    // compared, which still catches a missing or repeated frame.
    std::sort(ids.begin(), ids.end());
    std::vector<int32_t> expected(kFrames);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(log.find("already completed").empty());
    EXPECT_TRUE(log.find("reached no node").empty());
    EXPECT_EQ(ctx->liveRequestCount(), 0);
}

// The framework reaches a context only through its requests, and a context outlives them: with
// its last reference gone while a request is still inside a node of a pipeline held elsewhere,
// the completion still lands in live memory (ASan checks) and is delivered once.
TEST_F(ContextWithGraphTest, ContextOutlivesTheRequestsInsideAPipelineHeldElsewhere) {
    test::registerRecordingNodeType();
    pipeline_info_t info;
    info.id = "p1";
    info.stream = "capture_stream";
    info.rootNodes = {"hold0"};
    info.nodes = {node("recording", "hold0", true, {}, {})};
    std::shared_ptr<PipelineContext> ctx = makeGraphContext(info);
    // Keeps the pipeline, and with it the node that `holder` points to, alive after the context's
    // reference has gone.
    std::shared_ptr<IPipeline> kept = ctx->pipeline();
    auto* holder = test::RecordingNode::find("hold0");
    ASSERT_NE(holder, nullptr);
    holder->holdRequests();
    Frame frame(9);
    ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
    // The request has to be inside the node before the context is let go, or the test would not
    // cover a late completion.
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
    pipeline_info_t info;
    info.id = "p4";
    info.stream = "async_stream";
    info.rootNodes = {"fd0"};
    info.nodes = {node("recording", "fd0", true, {}, {})};
    std::shared_ptr<PipelineContext> ctx = makeGraphContext(info);
    auto* root = test::RecordingNode::find("fd0");
    ASSERT_NE(root, nullptr);
    root->holdRequests();
    Frame frame(3);
    ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
    root->waitRunning(1);

    // The destructor starts while the job is inside the node: it drops the pipeline, then waits
    // for the job.
    PipelineContext* raw = ctx.get();
    // The destructor waits for the job, and the job waits for releaseRequests() on this thread, so
    // destroying the context here would never finish.
    std::future<void> destroyed = std::async(std::launch::async, [&ctx] { ctx.reset(); });
    // Polls through the plain pointer, because `ctx` itself is being changed by the other thread.
    // The object cannot go away meanwhile: its destructor is held up until the node lets the job
    // end.
    yieldUntil([raw] { return raw->pipeline() == nullptr; });
    root->releaseRequests();
    destroyed.get();

    EXPECT_EQ(done.count(), 1U);
    EXPECT_EQ(host::bufferStats().refusedReturns, 0U) << "a buffer was handed back twice";
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

TEST_F(ContextWithGraphTest, FaceDetectNodeReopensGate) {
    pipeline_info_t info;
    info.id = "p4";
    info.stream = "async_stream";
    info.rootNodes = {"fd0"};
    info.nodes = {node("facedetect", "fd0", true, {}, {})};
    std::shared_ptr<PipelineContext> ctx = makeGraphContext(info);

    // Each pass needs the gate that the previous frame's job closed to be open again, or the frame
    // would be returned uncopied and the wait would not be met.
    for (int32_t id = 1; id <= 3; ++id) {
        Frame frame(id);
        ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
        // The node published the flag before it completed the frame.
        done.waitFor(static_cast<size_t>(id));
        // The flag has to be 0 although the job closes the gate, so the job must set it before the
        // node runs; setting it afterwards would overwrite the node's message.
        EXPECT_EQ(ctx->fdStatusFlag(), 0);
    }
    // One copy for each of the three frames, so none was turned away at the gate.
    EXPECT_EQ(host::bufferStats().gets, 3U);
    EXPECT_EQ(ctx->flush(), 0);
    ctx.reset();
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

}  // namespace
}  // namespace kiv
