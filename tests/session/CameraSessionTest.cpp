/*
 * Drives a camera session through creation, start, enqueue, stop and destruction, and checks what
 * comes back: return values, status, log lines, completions at a recording HAL and the buffer
 * counters. A test first loads a JSON configuration, because createSession matches the requested
 * streams against it, then creates a session and normally sets the callback before start. Frames
 * enter through enqueueBuffer or straight through a context's bufferCompleted, and their
 * completions arrive on the calling thread, a node's thread or a worker. Where threads are
 * involved, the session is reset or the helper thread joined before final counts are read. The
 * configuration, log, buffer manager and parameter calls are shared host state, so several tests
 * clear or restore them midway.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "context/PipelineContext.h"
#include "framework/ConfigurationManager.h"
#include "host/services/HostConfig.h"
#include "host/services/HostParams.h"
#include "pipeline/IPipeline.h"
#include "session/CameraSession.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/CompletionRecorder.h"
#include "tests/support/HalHarness.h"

namespace kiv::test {
namespace {

// The fields start with direction, width, height and format, the order in which createSession logs
// them: kAsync prints as "dir 0 size 640x480 fmt 35".
const stream_t kPreview{0, 1280, 720, 35, 0};
const stream_t kCapture{0, 4000, 3000, 33, 0};
const stream_t kAsync{0, 640, 480, 35, 0};
const std::vector<stream_t> kThreeStreams{kPreview, kCapture, kAsync};

// Names parameterised cases for gtest, which accepts only letters, digits and underscores and
// needs each name to be unique within its suite. It works for any case struct with a name member
// that converts to a string.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

// The usual three pipelines of a session, plus a few broken ones for the failure cases.
nlohmann::json standardPipelines() {
    // The stream decides the context type, so preview and preview2 collide on type 0. The two
    // broken entries fail at different stages: noid has an empty id and already fails in
    // createSession, while badcapture is created normally and fails only when start configures its
    // unknown root node type.
    return nlohmann::json::array({
        pipelineJson("preview", "p0", "preview_stream"),
        pipelineJson("preview2", "p3", "preview_stream"),
        pipelineJson("capture", "p1", "capture_stream"),
        pipelineJson("async", "p2", "async_stream"),
        pipelineJson("badcapture", "p4", "capture_stream", {0}, "no_such_node_type"),
        pipelineJson("noid", "", "video_stream"),
    });
}

class CameraSessionTest : public HostFixture {
protected:
    // Loads one session of the three streams made of `pipelines`.
    void loadSession(const std::vector<std::string>& pipelines,
                     const std::vector<stream_t>& streams = kThreeStreams) {
        // The whole pipeline list is always configured; the session picks from it by name, so a
        // name absent from the list makes createSession fail.
        load(configJson({sessionJson("s", streams, pipelines)}, standardPipelines()));
    }
};

// ---------------------------------------------------------------------------------------------
// createSession outcomes.

struct CreateCase {
    const char* name;
    std::vector<stream_t> sessionStreams;
    std::vector<std::string> pipelines;
    // "default" is found by the priority lookup; "missing" makes that lookup fail, which discards
    // the session even when its pipelines were all built.
    std::string priority;
    std::vector<stream_t> requested;
    bool created;
    // Expected keys of the context map, in the order the map is iterated; empty when no session is
    // created.
    std::vector<PipeLineType> types;
    // Lines that must appear, in this order.
    std::vector<std::string> lines;
    // Lines that must not appear.
    std::vector<std::string> absent;
};

// Derives from HostFixture directly, since each case loads its own session streams and priority
// instead of the fixed three-stream setup.
class CreateSessionTest : public HostFixture, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateSessionTest, BuildsOrRefuses) {
    const CreateCase& c = GetParam();
    load(configJson({sessionJson("s", c.sessionStreams, c.pipelines)}, standardPipelines(),
                    c.priority));

    std::shared_ptr<CameraSession> session = CameraSession::createSession(c.requested, 0);

    // Stops the test on a mismatch, since the log checks below would then only add noise to the
    // real failure.
    ASSERT_EQ(session != nullptr, c.created);
    if (session) {
        EXPECT_EQ(session->status(), CameraSession::CREATED);
        std::vector<PipeLineType> types;
        for (const auto& entry : session->pipelineContexts()) {
            types.push_back(entry.first);
            EXPECT_EQ(entry.second->name(), "s") << "contexts are named after the session";
        }
        EXPECT_EQ(types, c.types);
    }
    const std::vector<host::LogLine> lines = log.lines();
    // The search position only moves forward, which is what turns the list into an ordered check.
    // A match at index 4 makes the next search begin at 5, so a text listed twice, such as
    // "mPipelineContexts size (1)", needs two separate log lines.
    int at = 0;
    for (const std::string& expected : c.lines) {
        at = lineIndex(lines, expected, at);
        ASSERT_GE(at, 0) << "missing, or out of order: " << expected;
        ++at;
    }
    // These searches cover the whole log, not just the part after the last expected line.
    for (const std::string& unexpected : c.absent) {
        EXPECT_LT(lineIndex(lines, unexpected), 0) << "unexpected: " << unexpected;
    }
}

// Here the streams do match session s, but the lookup of its record by name then fails. The
// refusal must come before any pipeline is visited, hence no "camerasession pi:" line and no
// context constructed.
TEST_F(CameraSessionTest, MatchedSessionWithoutItsRecordBuildsNothing) {
    loadSession({"preview"});
    host::setMissingSessionInfo("s");
    EXPECT_FALSE(CameraSession::createSession(kThreeStreams, 0));
    EXPECT_TRUE(log.contains("createSession: no such session named s"));
    EXPECT_FALSE(log.contains("camerasession pi:"));
    EXPECT_FALSE(log.contains("PipelineContext: E"));
}

TEST_F(CameraSessionTest, WithoutConfigurationStoreNothingIsCreated) {
    loadSession({"preview"});
    host::setConfigStoreAvailable(false);
    EXPECT_FALSE(CameraSession::createSession(kThreeStreams, 0));
    EXPECT_TRUE(log.contains("createSession: no configuration store, cannot create a session"));
    // The same loaded configuration must work once the store is back, which shows that the failed
    // attempt left nothing behind that blocks a later one.
    host::setConfigStoreAvailable(true);
    EXPECT_TRUE(CameraSession::createSession(kThreeStreams, 0));
}

// The absent lines fix how far each build gets. Without pipelines no session object exists yet, so
// no destructor line may appear. With ghost, the preview context is already built and must be torn
// down along with the session. With noid, capture is skipped but the priority is still looked up,
// so both failures are logged. A duplicate type is no failure: the second context is dropped, the
// count stays at 1 and creation goes on.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateSessionTest,
    ::testing::Values(
        CreateCase{"NoMatchListsEveryStream",
                   {kPreview},
                   {"preview"},
                   "default",
                   {kAsync, {1, 1920, 1080, 33, 0}},
                   false,
                   {},
                   {"createSession: fail to find proper session for these streams:",
                    "createSession:  > dir 0 size 640x480 fmt 35",
                    "createSession:  > dir 1 size 1920x1080 fmt 33"},
                   {"camerasession pi:"}},
        CreateCase{"SessionWithoutPipelines",
                   kThreeStreams,
                   {},
                   "default",
                   kThreeStreams,
                   false,
                   {},
                   {"createSession: bad session s with no pipelines"},
                   {"camerasession pi:", "~CameraSession"}},
        CreateCase{"UnknownPipelineStopsTheBuild",
                   kThreeStreams,
                   {"preview", "ghost", "capture"},
                   "default",
                   kThreeStreams,
                   false,
                   {},
                   {"camerasession pi:preview", "camerasession pi:ghost",
                    "createSession: no such pipeline named ghost", "~CameraSession: E",
                    "~PipelineContext"},
                   {"camerasession pi:capture", "status is CREATED"}},
        CreateCase{"EmptyPipeIdSkipsTheRestButLooksUpThePriority",
                   kThreeStreams,
                   {"preview", "noid", "capture"},
                   "missing",
                   kThreeStreams,
                   false,
                   {},
                   {"camerasession pi:noid", "createSession: fail to create pipeline noid",
                    "createSession: no such priority named missing", "~CameraSession: E"},
                   {"camerasession pi:capture"}},
        CreateCase{"MissingPriorityDiscardsABuiltSession",
                   kThreeStreams,
                   {"preview", "capture"},
                   "missing",
                   kThreeStreams,
                   false,
                   {},
                   {"camerasession pi:capture", "createSession: no such priority named missing",
                    "~CameraSession: E", "~CameraSession: X"},
                   {"status is CREATED"}},
        CreateCase{"DuplicateTypeKeepsTheFirstContext",
                   kThreeStreams,
                   {"preview", "preview2", "capture"},
                   "default",
                   kThreeStreams,
                   true,
                   {PIPE_TYPE_PREVIEW, PIPE_TYPE_CAPTURE},
                   {"addPipelineContext: type 0 count 0", "mPipelineContexts size (1)",
                    "addPipelineContext: type 0 count 1", "mPipelineContexts size (1)",
                    "addPipelineContext: type 1 count 0", "mPipelineContexts size (2)",
                    "status is CREATED"},
                   {}},
        CreateCase{"EmptyStreamListIsStillMatched",
                   {},
                   {"preview", "async"},
                   "default",
                   {},
                   true,
                   {PIPE_TYPE_PREVIEW, PIPE_TYPE_ASYNC},
                   {"createSession: E start createsession",
                    "createSession: invalid empty stream_list", "status is CREATED"},
                   {}}),
    caseName<CreateCase>);

// The values 11 and 14 lie between the two accepted modes and -10 mirrors one of them, so a range
// check or a comparison of absolute values would fail here.
TEST(CameraSessionModeTest, OnlyModesTenAndFifteenSetThePipelineFlag) {
    const struct {
        int mode;
        bool flag;
    } cases[] = {{10, true}, {15, true}, {0, false}, {11, false}, {14, false}, {-10, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(CameraSession::pipelineFlagForMode(c.mode), c.flag) << "mode " << c.mode;
    }
}

// ---------------------------------------------------------------------------------------------
// start.

TEST_F(CameraSessionTest, SecondStartIsRefusedAndLeavesTheSessionStarted) {
    loadSession({"preview", "capture"});
    std::shared_ptr<CameraSession> session = startedSession(kThreeStreams);
    ASSERT_TRUE(session);
    // Drops the lines of the first, successful start, so that the counts below belong to the
    // second call alone.
    log.clear();

    EXPECT_FALSE(session->start());

    EXPECT_EQ(session->status(), CameraSession::STARTED);
    EXPECT_EQ(log.count("start: E status 2"), 1u);
    // The refused call returns before its exit line and before configuring anything, so pipelines
    // that are already running are not configured twice.
    EXPECT_EQ(log.count("start: X status"), 0u);
    EXPECT_EQ(log.count("pipeline configure E"), 0u);
}

TEST_F(CameraSessionTest, FailingContextStopsStartButTheEarlierOneIsConnected) {
    // Types 0, 1, 4: the capture pipeline cannot create its root node.
    loadSession({"preview", "badcapture", "async"});
    std::shared_ptr<CameraSession> session = CameraSession::createSession(kThreeStreams, 0);
    ASSERT_TRUE(session);
    session->mCallback = hal.callback();

    EXPECT_FALSE(session->start());

    // A failed start does not roll the status back. The session counts as started, which is why
    // the enqueue calls below are accepted.
    EXPECT_EQ(session->status(), CameraSession::STARTED);
    EXPECT_TRUE(log.contains("start: ret -1"));
    EXPECT_TRUE(log.contains("PipelineContext size:3, create[1] now,type:1"));
    EXPECT_FALSE(log.contains("create[2]"));
    // Contexts are configured in type order and the loop ends at the first failure: index 0
    // (preview) succeeds, index 1 (capture) fails and index 2 (async) is never reached.
    EXPECT_EQ(log.count("pipeline configure E"), 2u) << "the async context is not configured";

    // Buffers of all three types reach their contexts; only the connected one answers.
    EXPECT_EQ(session->enqueueBuffer(PIPE_TYPE_CAPTURE, hal.makeEntry(1, 0), nullptr), 0);
    // A return of 0 means that the buffer was handed to a context, not that the HAL will get it
    // back: this one and the capture buffer never reach the callback.
    EXPECT_EQ(session->enqueueBuffer(PIPE_TYPE_ASYNC, hal.makeEntry(2, 0), nullptr), 0);
    EXPECT_EQ(session->enqueueBuffer(PIPE_TYPE_PREVIEW, hal.makeEntry(3, 0), nullptr), 0);
    // Waits for a single completion, as only the preview context is connected. A wrong extra one
    // would still be caught, because the list is read after the reset below has joined the
    // threads.
    ASSERT_TRUE(hal.waitForCount(1));
    session.reset();  // joins every node and worker

    const std::vector<Hal::Completion> done = hal.completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].type, PIPE_TYPE_PREVIEW);
    EXPECT_EQ(done[0].frameId, 3);
    // The unconnected contexts' completions reached nobody, so their buffers went back.
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

TEST_F(CameraSessionTest, StartWithoutContextsMovesToStartedAndFails) {
    loadSession({"preview"});
    std::shared_ptr<CameraSession> session = CameraSession::createSession(kThreeStreams, 0);
    ASSERT_TRUE(session);
    // Preview is the session's only context, so this leaves the map empty and start has nothing to
    // configure.
    session->removePipelineContext(session->pipelineContexts().begin()->second);

    EXPECT_FALSE(session->start());
    // The status moves on although nothing was started, and start returns false even though the
    // logged ret is 1.
    EXPECT_EQ(session->status(), CameraSession::STARTED);
    EXPECT_TRUE(log.contains("start: X status 2 ret 1"));
}

TEST_F(CameraSessionTest, RemoveDropsWhateverContextHoldsTheType) {
    loadSession({"preview", "capture"});
    std::shared_ptr<CameraSession> session = CameraSession::createSession(kThreeStreams, 0);
    ASSERT_TRUE(session);
    // A context the session has never seen. It gets type 0 from its preview2 pipeline, the same
    // type as the session's own preview context.
    std::shared_ptr<PipelineContext> stranger = PipelineContext::create("other");
    stranger->addPipeline(IPipeline::createPipeline(
                              *ConfigurationManager::getInstance()->getPipelineInfo("preview2")),
                          false);

    // Removal goes by type and not by identity, so passing the stranger drops the session's own
    // preview context and leaves capture.
    session->removePipelineContext(stranger);

    ASSERT_EQ(session->pipelineContexts().size(), 1u);
    EXPECT_EQ(session->pipelineContexts().begin()->first, PIPE_TYPE_CAPTURE);
}

// ---------------------------------------------------------------------------------------------
// enqueueBuffer.

TEST_F(CameraSessionTest, EnqueueBeforeStartIsRefusedWithoutImport) {
    loadSession({"preview"});
    std::shared_ptr<CameraSession> session = CameraSession::createSession(kThreeStreams, 0);
    ASSERT_TRUE(session);

    // The refusal comes before the import, so the buffer manager never takes the HAL's entry and
    // there is nothing to give back.
    EXPECT_EQ(session->enqueueBuffer(PIPE_TYPE_PREVIEW, hal.makeEntry(1, 0), nullptr), -1);

    EXPECT_TRUE(log.contains("enqueueBuffer: status 1 get bBm fail !"));
    EXPECT_TRUE(log.contains("enqueueBuffer: X"));
    EXPECT_EQ(host::bufferStats().imports, 0u);
}

TEST_F(CameraSessionTest, EnqueueWithoutEntryOrBufferManagerIsRefused) {
    loadSession({"preview"});
    std::shared_ptr<CameraSession> session = startedSession(kThreeStreams);
    ASSERT_TRUE(session);

    EXPECT_EQ(session->enqueueBuffer(PIPE_TYPE_PREVIEW, nullptr, nullptr), -1);
    host::setBufferManagerPresence(host::BufferManagerPresence::Absent);
    EXPECT_EQ(session->enqueueBuffer(PIPE_TYPE_PREVIEW, hal.makeEntry(1, 0), nullptr), -1);
    host::setBufferManagerPresence(host::BufferManagerPresence::Present);

    // A null entry and an absent buffer manager share one refusal line; a count of 2 shows that
    // both calls ended there, with status 2 because the session is started.
    EXPECT_EQ(log.count("enqueueBuffer: status 2 get bBm fail !"), 2u);
    EXPECT_EQ(host::bufferStats().imports, 0u);
}

TEST_F(CameraSessionTest, TypeWithoutContextGoesStraightBackToTheHal) {
    loadSession({"preview"});
    std::shared_ptr<CameraSession> session = startedSession(kThreeStreams);
    ASSERT_TRUE(session);
    std::vector<kiv_info_t> infos(1);

    // Unlike the refusals before import, this -1 comes with a completion: the frame is imported,
    // finds no context for its type and is handed to the callback. A caller must not take -1 to
    // mean that no callback ran.
    EXPECT_EQ(session->enqueueBuffer(PIPE_TYPE_CAPTURE, hal.makeEntry(7, 0), &infos), -1);

    // Delivered on this thread before enqueueBuffer returned.
    const std::vector<Hal::Completion> done = hal.completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].type, PIPE_TYPE_CAPTURE);
    // The priv pointer is null although the caller passed its infos.
    EXPECT_TRUE(done[0].privNull);
    EXPECT_TRUE(done[0].imported);
    EXPECT_EQ(done[0].descFrameId, 7);
    EXPECT_EQ(done[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(log.contains("enqueueBuffer: pipeline type error, type 1"));
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

// One row per context type. The entry is made with stream type 9, so a 9 in the result means that
// the import kept the HAL's value and a 4 that the asynchronous path overwrote it.
struct DescriptorCase {
    const char* name;
    PipeLineType type;
    // Stream type the completed (or, for the asynchronous type, the handed-back) buffer carries.
    int32_t streamType;
    bool graphicHandle;
};

class DescriptorTest : public CameraSessionTest,
                       public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DescriptorTest, ImportedBufferIsFilledForItsType) {
    const DescriptorCase& c = GetParam();
    loadSession({"preview", "capture", "async"});
    // The observer can run on a node's or worker's thread, so the vector it fills needs a lock.
    // Both are declared before the session and therefore outlive it, even when an assertion leaves
    // the test early.
    std::mutex mutex;
    std::vector<host::BufferEvent> returnedImports;
    host::setBufferObserver([&](const host::BufferEvent& event) {
        if (event.kind == host::BufferEvent::Kind::Returned && event.imported) {
            std::lock_guard<std::mutex> lock(mutex);
            returnedImports.push_back(event);
        }
    });
    std::shared_ptr<CameraSession> session = startedSession(kThreeStreams);
    ASSERT_TRUE(session);
    GraphicBufferEntry* entry = hal.makeEntry(5, 0, 0, /*streamType=*/9);

    ASSERT_EQ(session->enqueueBuffer(c.type, entry, nullptr), 0);
    ASSERT_TRUE(hal.waitForCount(1));

    const Hal::Completion done = hal.completions().front();
    EXPECT_EQ(done.type, c.type);
    EXPECT_EQ(done.frameId, 5);
    EXPECT_EQ(done.streamType, c.streamType);
    // The expected handle comes from the buffer manager, looked up by the entry's size and
    // descriptor. Capture must carry exactly that value, the other types 0.
    const uint64_t handle = BufferManager::getInstance()->getGraphicBufferHandle(
        static_cast<int>(entry->size), entry->fd);
    EXPECT_EQ(done.graphicHandle, c.graphicHandle ? handle : 0u);
    // In the asynchronous case the copy may reach the HAL before the imported buffer has been
    // returned. Destroying the session joins its threads, so the return has been recorded by the
    // time it is checked.
    session.reset();
    if (c.type == PIPE_TYPE_ASYNC) {
        // The HAL got the copy; the imported buffer went back to the buffer manager marked 4.
        EXPECT_FALSE(done.imported);
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(returnedImports.size(), 1u);
        EXPECT_EQ(returnedImports[0].streamType, PIPE_TYPE_ASYNC);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Types, DescriptorTest,
    ::testing::Values(DescriptorCase{"Preview", PIPE_TYPE_PREVIEW, 9, false},
                      DescriptorCase{"CaptureGetsAGraphicHandle", PIPE_TYPE_CAPTURE, 9, true},
                      DescriptorCase{"AsyncIsMarkedFour", PIPE_TYPE_ASYNC, PIPE_TYPE_ASYNC, false}),
    caseName<DescriptorCase>);

// The third argument, 15, makes the frame a cancelled one. It completes inside enqueueBuffer, so
// the list can be read at once without waiting, and the call still returns 0, unlike the case of a
// type without a context.
TEST_F(CameraSessionTest, CancelledFrameCompletesOnTheHalThreadInsideEnqueue) {
    loadSession({"preview"});
    std::shared_ptr<CameraSession> session = startedSession(kThreeStreams);
    ASSERT_TRUE(session);
    std::vector<kiv_info_t> infos(1);
    infos[0].value = 77;

    EXPECT_EQ(session->enqueueBuffer(PIPE_TYPE_PREVIEW, hal.makeEntry(9, 1, 15), &infos), 0);

    const std::vector<Hal::Completion> done = hal.completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].frameId, 9);
    EXPECT_EQ(done[0].thread, std::this_thread::get_id());
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

// ---------------------------------------------------------------------------------------------
// stop and completions around it.

TEST_F(CameraSessionTest, StopFlushesOnceThenReportsStoppedAndStartIsRefused) {
    loadSession({"preview", "async"});
    std::shared_ptr<CameraSession> session = CameraSession::createSession(kThreeStreams, 0);
    ASSERT_TRUE(session);

    // False is not a failure here: this call does the stopping, even from CREATED, and flushes
    // both pipelines. True, as in the second call, reports a session that was already stopped.
    EXPECT_FALSE(session->stop());
    EXPECT_EQ(session->status(), CameraSession::STOPPED);
    // Saved so that the later check proves that neither the second stop nor the refused start
    // flushed again.
    const size_t flushes = log.count("flush: E");
    EXPECT_EQ(flushes, 2u) << "both pipelines flushed";
    EXPECT_TRUE(session->stop());
    // Stopping is final for a session; using the camera again takes a new one.
    EXPECT_FALSE(session->start());

    EXPECT_EQ(log.count("flush: E"), flushes);
    EXPECT_EQ(session->status(), CameraSession::STOPPED);
    EXPECT_EQ(session->enqueueBuffer(PIPE_TYPE_PREVIEW, hal.makeEntry(1, 0), nullptr), -1);
    EXPECT_TRUE(log.contains("status 3 get bBm fail !"));
}

TEST_F(CameraSessionTest, StopResetsTheParameterSetsOfEveryContextType) {
    loadSession({"preview", "async"});
    std::shared_ptr<CameraSession> session = startedSession(kThreeStreams);
    ASSERT_TRUE(session);
    // Forgets the calls made up to and including start, leaving only those of stop to count.
    host::clearParamCalls();

    session->stop();

    using Kind = host::ParamCall::Kind;
    const std::vector<host::ParamCall> calls = host::paramCalls();
    // Two context types times five indices times two calls gives 20. Erase and reset alternate, so
    // preview fills calls 0 to 9 and async calls 10 to 19; for example, calls[12] is the async
    // erase of index 1.
    ASSERT_EQ(calls.size(), 20u);
    size_t i = 0;
    for (int type : {PIPE_TYPE_PREVIEW, PIPE_TYPE_ASYNC}) {
        for (unsigned int k = 0; k < 5; ++k) {
            const host::ParamCall& erase = calls[i++];
            EXPECT_EQ(erase.kind, Kind::Erase);
            EXPECT_EQ(erase.index, k);
            EXPECT_EQ(erase.pipeType, type);
            EXPECT_EQ(erase.key, 0xFFFFFFFFu);
            const host::ParamCall& reset = calls[i++];
            EXPECT_EQ(reset.kind, Kind::SetPsParam);
            EXPECT_EQ(reset.index, k);
            // The reset is issued with pipe type 0 for the async context too; only the erase
            // before it carries the context's own type.
            EXPECT_EQ(reset.pipeType, 0);
            EXPECT_EQ(reset.key, 0u);
            EXPECT_EQ(reset.paramId, 65640u);
            EXPECT_TRUE(reset.hasValue);
            EXPECT_EQ(reset.value64, 0u);
        }
    }
}

struct UndeliveredCase {
    const char* name;
    bool halCallback;
    bool stopFirst;
    // End of the log line that names why the completion was not delivered.
    const char* cause;
};

class UndeliveredTest : public CameraSessionTest,
                        public ::testing::WithParamInterface<UndeliveredCase> {};

// A completion that nobody will receive hands its buffer back to the buffer manager.
TEST_P(UndeliveredTest, CompletionGoesBackToTheBufferManager) {
    const UndeliveredCase& c = GetParam();
    loadSession({"preview"});
    std::shared_ptr<CameraSession> session = CameraSession::createSession(kThreeStreams, 0);
    ASSERT_TRUE(session);
    if (c.halCallback) {
        session->mCallback = hal.callback();
    }
    ASSERT_TRUE(session->start());
    // Stopping keeps the contexts in the session's map, so the lookup below still finds the
    // preview context and the copied pointer can complete buffers after the stop.
    if (c.stopFirst) {
        session->stop();
    }
    std::shared_ptr<PipelineContext> ctx = session->pipelineContexts().at(PIPE_TYPE_PREVIEW);
    Buffer* buffer = nullptr;
    Buffer* buffer2 = nullptr;
    ASSERT_EQ(BufferManager::getInstance()->getBuffer(BUFFER_USAGE_STREAM, 64, 48, buffer, false),
              0);
    ASSERT_EQ(BufferManager::getInstance()->getBuffer(BUFFER_USAGE_STREAM, 64, 48, buffer2, false),
              0);

    // Calls the context's completion entry directly, without a frame passing through the pipeline.
    // Two buffers are needed to show that the cause is logged once while both buffers go back.
    ctx->bufferCompleted(buffer, nullptr);

    ctx->bufferCompleted(buffer2, nullptr);

    EXPECT_EQ(hal.count(), 0u);
    // One line names the cause, however many completions share it.
    EXPECT_EQ(log.count(std::string("reached no callback: ") + c.cause), 1u);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
    // Together with zero outstanding buffers, this shows that each one was returned exactly once.
    EXPECT_EQ(host::bufferStats().refusedReturns, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UndeliveredTest,
                         ::testing::Values(UndeliveredCase{"AfterStop", true, true,
                                                           "the session is stopped"},
                                           UndeliveredCase{"WithoutHalCallback", false, false,
                                                           "no HAL callback was set"}),
                         caseName<UndeliveredCase>);

// A context kept alive elsewhere keeps completing buffers from another thread while the session
// is destroyed: nothing reaches the session's callback once it is gone, and no buffer is lost.
TEST_F(CameraSessionTest, ContextHeldElsewhereDeliversNothingOnceTheSessionIsGone) {
    loadSession({"preview"});
    std::shared_ptr<CameraSession> session = CameraSession::createSession(kThreeStreams, 0);
    ASSERT_TRUE(session);
    // Counts deliveries and, once closed, counts further ones as late, which is how a callback
    // after the session's end would show up.
    CompletionRecorder delivered;
    session->mCallback = delivered.callback();
    ASSERT_TRUE(session->start());
    // This reference keeps the context alive after the session is destroyed, so the thread below
    // can go on using it.
    std::shared_ptr<PipelineContext> ctx = session->pipelineContexts().at(PIPE_TYPE_PREVIEW);

    std::atomic<bool> destroyed{false};
    std::promise<void> destroyedPromise;
    const std::shared_future<void> destroyedFuture = destroyedPromise.get_future().share();
    std::atomic<int> sent{0};
    std::thread completer([&] {
        BufferManager* bm = BufferManager::getInstance();
        auto completeOne = [&] {
            Buffer* buffer = nullptr;
            bm->getBuffer(BUFFER_USAGE_STREAM, 64, 48, buffer, false);
            ctx->bufferCompleted(buffer, nullptr);
            ++sent;
        };
        // Races with the destruction until it is over (or for as many completions as the log
        // capture holds the lines of), then, once the session is surely gone, keeps going a
        // little.
        while (!destroyed.load() && sent.load() < 500) {
            completeOne();
        }
        // The future is fulfilled after the session is gone and the recorder closed, so none of
        // the 16 completions that follow may be delivered.
        boundedWait(destroyedFuture);
        for (int i = 0; i < 16; ++i) {
            completeOne();
        }
    });
    // Makes sure that the thread is completing buffers and that the session still delivers them
    // before the destruction starts; without it the reset could win outright and nothing would be
    // raced.
    delivered.waitForCount(1);
    session.reset();
    // Has to follow the reset: deliveries during the destruction are legitimate, while any after
    // it must count as late.
    delivered.close();
    destroyed.store(true);
    destroyedPromise.set_value();
    // The thread captures these locals by reference, so it must end before they go, and the totals
    // below are final only after it has.
    completer.join();

    EXPECT_EQ(delivered.lateCount(), 0);
    EXPECT_GE(delivered.count(), 1u);
    // At least the last 16 completions are undelivered, and some of the racing ones may be too.
    // With 40 delivered and 3 lost in the race, sent is 59, and 40 + 16 = 56 stays within it.
    EXPECT_LE(static_cast<int>(delivered.count()) + 16, sent.load());
    EXPECT_EQ(log.count("reached no callback: the session is gone"), 1u);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
    EXPECT_EQ(host::bufferStats().refusedReturns, 0u);
}

}  // namespace
}  // namespace kiv::test
