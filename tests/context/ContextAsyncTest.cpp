// The asynchronous path: copies of the frame, their queue and the worker, and the
// face-detection gate.

#include <gtest/gtest.h>

#include "tests/context/ContextFixture.h"

namespace kiv::test {
namespace {

// The asynchronous copy reads the frame's memory: a frame without memory, an empty one and one
// shorter than its geometry are refused with a line that names the cause, and handed back.
TEST_F(ContextTest, AsyncFramesWhoseMemoryCannotBeCopiedAreRefused) {
    struct Case {
        const char* name;
        bool nullMemory;
        uint32_t size;
        const char* line;
    };
    // A whole 8x8 frame is 96 bytes, so the Short case declares 95, one byte under the need.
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
        // Only the declared size changes and the frame's memory stays, so Empty and Short are
        // refused for their size and not for a missing address.
        frame.entry.size = c.size;
        if (c.nullMemory) {
            frame.entry.vaddr = nullptr;
        }
        EXPECT_EQ(ctx->request(import(frame), 0, nullptr), -1);
        EXPECT_EQ(countLines(log, 1, c.line), 1U);
        EXPECT_EQ(host::bufferStats().gets, 0U) << "no copy is made";
        EXPECT_EQ(host::buffersOutstanding(), 0U);
    }
    // A path that never reads the memory takes an fd-only buffer.
    CompletionRecorder done;
    std::shared_ptr<FakePipeline> pipe;
    auto ctx = makeContext("preview_stream", &pipe);
    ctx->mCallback = done.callback();
    // Recording is off because this frame has no memory whose bytes could be kept.
    pipe->setRecording(false);
    Frame frame(4);
    frame.entry.vaddr = nullptr;
    EXPECT_EQ(ctx->request(import(frame), 0, nullptr), 0);
    // The count is read without a wait: on this path the completion has arrived by the time
    // request returns.
    EXPECT_EQ(done.count(), 1U);
}

// While the worker is busy, at most four copies wait; each further frame replaces the oldest,
// which goes back to the buffer manager with one line, and the rest are processed in order.
TEST_F(ContextTest, AsyncQueueKeepsTheNewestFourCopies) {
    host::LogCapture log;
    CompletionRecorder done;
    std::shared_ptr<FakePipeline> pipe;
    auto ctx = makeContext("async_stream", &pipe);
    ctx->mCallback = done.callback();
    host::setProperty(kBypassProperty, "async_FaceDetect");
    pipe->blockAfter(0);
    std::vector<std::unique_ptr<Frame>> frames;
    for (int32_t id = 0; id < 8; ++id) {
        frames.push_back(std::make_unique<Frame>(id));
        ASSERT_EQ(ctx->request(import(*frames.back()), 0, nullptr), 0);
        // Without this wait frame 0 could still be queued when later frames arrive. It would then
        // be the oldest copy and be dropped, and the counts below would depend on timing.
        if (id == 0) {
            pipe->waitEntered(1);  // the worker holds frame 0; the rest queue up behind it
        }
    }
    // Frames 1 to 4 fill the queue; then 5 pushes out 1, 6 pushes out 2 and 7 pushes out 3, which
    // makes three lines.
    EXPECT_EQ(log.count("async queue full, oldest copy"), 3U);
    // Five copies are out: frame 0, blocked inside the pipeline, and the four that wait behind it.
    EXPECT_EQ(host::bufferStats().pooledOutstanding, 5U);
    pipe->unblock();
    done.waitForCount(5);
    std::vector<int32_t> ids;
    for (const CompletionRecorder::Completion& item : done.completions()) {
        ids.push_back(item.frameId);
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 4, 5, 6, 7}));
    // The fifth completion can be counted while the worker is still finishing that job. Destroying
    // the context joins the worker, so the count below is final.
    ctx.reset();
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

// Follows one frame through the copy: the incoming buffer goes back during request, while the
// pipeline and the callback both get a pooled buffer with the same bytes and description.
TEST_F(AsyncContextTest, CopiesFrameAndReturnsIncomingAtOnce) {
    // The pipeline holds the job until unblock, so the copy is certain to be outstanding when the
    // counters are read.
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
    // The brackets hold the frame type, then the frame id, the reverse of the order in Frame(21,
    // 3).
    EXPECT_EQ(countLines(log, 5, "request: surface view change p [3] [21]"), 1U);
    pipe->unblock();
    done.waitForCount(1);

    const std::vector<FakePipeline::Seen> seen = pipe->seen();
    ASSERT_EQ(seen.size(), 1U);
    const buffer_desc_t& copy = seen[0].desc;
    EXPECT_NE(seen[0].buffer, incoming);
    EXPECT_EQ(seen[0].bytes, frame.bytes);
    EXPECT_EQ(copy.streamType, PIPE_TYPE_ASYNC);
    EXPECT_EQ(copy.frameId, 21);
    EXPECT_EQ(copy.frameType, 3);
    EXPECT_EQ(copy.cameraId, 1);
    EXPECT_EQ(copy.width, Frame::kWidth);
    EXPECT_EQ(copy.height, Frame::kHeight);
    EXPECT_EQ(copy.format, 35);
    // 96 bytes are one and a half per pixel of the 8x8 frame: 64 plus 32.
    EXPECT_EQ(copy.size, 96U);
    EXPECT_EQ(copy.meta0, 0x1111U);
    EXPECT_EQ(copy.meta1, 0x2222U);
    EXPECT_EQ(copy.infos.size(), 2U);
    EXPECT_EQ(seen[0].frameId, 21);
    // The callback gets the very buffer the pipeline worked on, which is the copy; the incoming
    // one had already gone back.
    EXPECT_EQ(done.completions()[0].buffer, seen[0].buffer);
    EXPECT_EQ(done.completions()[0].type, PIPE_TYPE_ASYNC);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

// The first job closes the gate (flag 1). Later frames are then accepted but returned without a
// copy until a message named FdSDKFlag arrives that carries a 0.
TEST_F(AsyncContextTest, GateClosesAfterJobAndReopensOnFaceDetectFlag) {
    Frame first(1);
    ASSERT_EQ(ctx->request(import(first), 0, nullptr), 0);
    done.waitForCount(1);
    EXPECT_EQ(ctx->fdStatusFlag(), 1);

    struct Message {
        const char* name;
        std::vector<int32_t> data;
        bool opens;
    };
    int32_t frameId = 2;
    // The first two messages each miss one condition: the right name without data, then data under
    // another name. The opening message comes last, since frames sent after it would no longer be
    // gated.
    for (const Message& m : {Message{"FdSDKFlag", {}, false}, Message{"OtherFlag", {1}, false},
                             Message{"FdSDKFlag", {0}, true}}) {
        SCOPED_TRACE(m.name);
        host::LogCapture log;
        // The counter runs on across the cases, so each case compares it with its own starting
        // value.
        const uint64_t getsBefore = stats().gets;
        Frame gated(frameId);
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
        // The flag is read straight after notifyMessage, so the context must have handled the
        // message before that call returns.
        EXPECT_EQ(ctx->fdStatusFlag(), m.opens ? 0 : 1);
    }
    Frame reopened(frameId);
    EXPECT_EQ(ctx->request(import(reopened), 0, nullptr), 0);
    done.waitForCount(2);
    // The pipeline saw frames 1 and 5; the gated frames 2, 3 and 4 did not reach it.
    EXPECT_EQ(pipe->seenCount(), 2U);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

TEST_F(AsyncContextTest, BypassListDecidesWhetherGateCloses) {
    struct Case {
        const char* multiNodeBypass;
        const char* property;  // null: unset
        bool closes;
    };
    // A non-empty multi-node list hides the property: node_a there closes the gate although the
    // property names async_FaceDetect. The name is matched as a substring, so xasync_FaceDetectx
    // counts as well. With both lists empty or unset the gate closes.
    for (const Case& c :
         {Case{"", nullptr, true}, Case{"", "node_a,async_FaceDetect", false},
          Case{"node_a", "async_FaceDetect", true}, Case{"xasync_FaceDetectx", nullptr, false},
          Case{"async_FaceDetect", "node_a", false}}) {
        SCOPED_TRACE(testing::Message() << "[" << c.multiNodeBypass << "] ["
                                        << (c.property ? c.property : "unset") << "]");
        host::setMultiNodeBypass(c.multiNodeBypass);
        // Clearing first keeps the property of the case before from leaking into one that wants it
        // unset.
        host::clearProperty(kBypassProperty);
        if (c.property != nullptr) {
            host::setProperty(kBypassProperty, c.property);
        }
        // configure reopens a gate that the case before closed. Without it the next frame would be
        // gated, no completion would follow and the wait below would not be met.
        ASSERT_EQ(ctx->configure(), 0);
        const size_t before = done.count();
        Frame frame(1);
        ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
        done.waitForCount(before + 1);
        // There is no further wait here, so the job must have settled the gate by the time its
        // completion is recorded.
        EXPECT_EQ(ctx->fdStatusFlag(), c.closes ? 1 : 0);
    }
}

// Each fault must end in -1, one error line and no buffer left out, whether it strikes before or
// after a pooled buffer was obtained for the copy.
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
        // A new buffer manager for each case starts its counters at zero, so the checks below see
        // this case alone.
        host::resetBufferManager();
        BufferManager::createInstance();
        host::setGetBufferFails(c.fault == Fault::GetBufferFails);
        // 16 bytes cannot hold the 96 the frame needs; 0 leaves the capacity unforced for the
        // other cases.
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
    // Emptying the worker first gives a job queued by mistake the time to show up in the counts
    // below.
    drainWorker();
    EXPECT_EQ(pipe->seenCount(), 0U);
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
}

// Covers both ways request needs the buffer manager: to get a copy while the gate is open, and to
// return the incoming buffer once it is closed.
TEST_F(AsyncContextTest, WithoutBufferManagerBothBranchesFail) {
    Frame open(1);
    Frame closed(2);
    Frame first(3);
    // Both buffers are imported up front, while the buffer manager is still present.
    Buffer* openBuffer = import(open);
    Buffer* closedBuffer = import(closed);
    host::LogCapture log;

    host::setBufferManagerPresence(host::BufferManagerPresence::Absent);
    EXPECT_EQ(ctx->request(openBuffer, 0, nullptr), -1);  // gate open, no job has run
    host::setBufferManagerPresence(host::BufferManagerPresence::Present);

    ASSERT_EQ(ctx->request(import(first), 0, nullptr), 0);
    done.waitForCount(1);  // its job closed the gate
    host::setBufferManagerPresence(host::BufferManagerPresence::Absent);
    EXPECT_EQ(ctx->request(closedBuffer, 0, nullptr), -1);
    host::setBufferManagerPresence(host::BufferManagerPresence::Present);
    EXPECT_EQ(countLines(log, 1, "request: get buffer mananger fail"), 2U);
    EXPECT_EQ(pipe->seenCount(), 1U);

    // The failed requests had nowhere to return these buffers, so they are still out and the test
    // hands them back itself.
    BufferManager::getInstance()->returnBuffer(openBuffer, BUFFER_USAGE_STREAM, false);
    BufferManager::getInstance()->returnBuffer(closedBuffer, BUFFER_USAGE_STREAM, false);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

TEST_F(AsyncContextTest, FlushDropsQueuedJobsWithoutWaitingForRunningOne) {
    host::setProperty(kBypassProperty, "async_FaceDetect");  // keep the gate open
    pipe->blockAfter(0);
    std::vector<std::unique_ptr<Frame>> frames;
    for (int32_t id = 1; id <= 4; ++id) {
        frames.push_back(std::make_unique<Frame>(id));
        ASSERT_EQ(ctx->request(import(*frames.back()), 0, nullptr), 0);
    }
    // Waiting after the loop is enough here: even if job 1 were still queued, the four copies fit
    // the queue and none is pushed out.
    pipe->waitEntered(1);  // job 1 runs and is blocked inside the pipeline
    EXPECT_EQ(stats().pooledOutstanding, 4U);

    EXPECT_EQ(ctx->flush(), 0);
    EXPECT_EQ(pipe->flushCalls(), 1);
    EXPECT_EQ(stats().pooledOutstanding, 1U);  // the three dropped copies are back
    EXPECT_EQ(done.count(), 0U);               // the running job is still blocked

    pipe->unblock();
    done.waitForCount(1);
    // The worker is emptied so that a job which survived the flush would raise the seen count
    // above one.
    drainWorker();
    EXPECT_EQ(pipe->seenCount(), 1U);
    EXPECT_EQ(done.completions()[0].frameId, 1);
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
    // This plain pointer stays valid only while the blocked job holds the pipeline, so it must not
    // be used after unblock.
    FakePipeline* running = pipe.get();
    ctx->removePipeline(pipe);
    pipe.reset();
    EXPECT_FALSE(watch.expired());  // the running job holds it

    running->unblock();
    done.waitForCount(1);
    // The first completion does not cover the second job, which still has to run, find no pipeline
    // and log its line.
    drainWorker();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(countLines(log, 1, "operator(): mIPipe is null, return fail"), 1U);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
}

TEST_F(AsyncContextTest, CopyNoNodeTookComesBackThroughCallback) {
    pipe->setMode(FakePipeline::Mode::Drop);
    Frame frame(4);
    ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
    done.waitForCount(1);
    EXPECT_EQ(done.completions()[0].frameId, 4);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
    EXPECT_EQ(ctx->mRequestNotifier.eventCount(), 0U);
}

// request returns 0 because the copy was queued; the pipeline refuses it later, on the worker. The
// copy then goes back without a callback, so the test drains the worker instead of waiting for a
// completion.
TEST_F(AsyncContextTest, RefusingPipelineGetsNoCopy) {
    pipe->setEnqueueResult(-1);
    Frame frame(1);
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
    // Hold the worker until the teardown has taken the pipeline from the context (the pipeline
    // itself goes only after the worker's join).
    PipelineContext* raw = ctx.get();
    ctx->threadPoolForTesting()->enqueue(
        [raw] { yieldUntil([raw] { return raw->pipeline() == nullptr; }); });
    std::vector<std::unique_ptr<Frame>> frames;
    for (int32_t id = 1; id <= 3; ++id) {
        frames.push_back(std::make_unique<Frame>(id));
        ASSERT_EQ(ctx->request(import(*frames.back()), 0, nullptr), 0);
    }
    EXPECT_EQ(stats().pooledOutstanding, 3U);

    host::LogCapture log;
    pipe.reset();
    // The teardown takes the pipeline away, which releases the holding task; the three jobs then
    // run and return their copies before the worker is joined. The checks below therefore need no
    // wait.
    ctx.reset();
    EXPECT_EQ(countLines(log, 1, "operator(): mIPipe is null, return fail"), 3U);
    EXPECT_EQ(done.count(), 0U);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

TEST_F(AsyncContextTest, SecondAddPipelineDrainsEarlierPool) {
    host::setProperty(kBypassProperty, "async_FaceDetect");
    for (int32_t id = 1; id <= 3; ++id) {
        Frame frame(id);
        // The frame may go at the end of each pass, since the queued job works on its copy.
        ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
    }
    auto replacement = std::make_shared<FakePipeline>("async_stream");
    ctx->addPipeline(replacement, false);
    // No wait comes before this check: addPipeline returns only after the earlier pool has run its
    // jobs.
    EXPECT_EQ(pipe->seenCount(), 3U);  // all earlier jobs ran, with the earlier pipeline

    Frame later(4);
    ASSERT_EQ(ctx->request(import(later), 0, nullptr), 0);
    done.waitForCount(4);
    EXPECT_EQ(replacement->seenCount(), 1U);
    EXPECT_EQ(pipe->seenCount(), 3U);
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

// No bypass is set here, so each job closes the gate and only the node's own message opens it for
// the next frame.
TEST_F(ContextWithGraphTest, FaceDetectNodeReopensGate) {
    std::shared_ptr<PipelineContext> ctx =
        makeOneNodeContext("p4", "async_stream", "facedetect", "fd0");

    for (int32_t id = 1; id <= 3; ++id) {
        Frame frame(id);
        ASSERT_EQ(ctx->request(import(frame), 0, nullptr), 0);
        // The node published the flag before it completed the frame.
        done.waitForCount(static_cast<size_t>(id));
        EXPECT_EQ(ctx->fdStatusFlag(), 0);
    }
    // Three copies for three frames show that none was gated.
    EXPECT_EQ(host::bufferStats().gets, 3U);
    EXPECT_EQ(ctx->flush(), 0);
    ctx.reset();
    EXPECT_EQ(host::buffersOutstanding(), 0U);
}

}  // namespace
}  // namespace kiv::test
