// Every entry point given bad input, one row per case: what the call returns, the one level-1
// line that names the cause (with the lines the same failure always brings along), and that
// every buffer handed in came back exactly once with nothing left outstanding.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/platform/HostProperties.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostConfig.h"
#include "host/services/HostNodes.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/BufferLedger.h"
#include "tests/support/CompletionRecorder.h"
#include "tests/support/HalFrame.h"
#include "tests/support/HalHarness.h"
#include "tests/support/RecordingNode.h"

namespace kiv::test {
namespace {

using nlohmann::json;

// Ties a pipeline type to the stream key its pipeline is configured with and to the word that
// builds session and row names, such as sPreview and PreviewFdOnly.
struct TypeName {
    PipeLineType type;
    const char* stream;
    const char* name;
};
const TypeName kTypes[] = {
    {PIPE_TYPE_PREVIEW, "preview_stream", "Preview"},
    {PIPE_TYPE_CAPTURE, "capture_stream", "Capture"},
    {PIPE_TYPE_CALLBACK, "callback_stream", "Callback"},
    {PIPE_TYPE_VIDEO, "video_stream", "Video"},
    {PIPE_TYPE_ASYNC, "async_stream", "Async"},
    {PIPE_TYPE_REPROCESS, "reprocess_stream", "Reprocess"},
    {PIPE_TYPE_PREVIEW_VIDEO, "preview_video_stream", "PreviewVideo"},
    {PIPE_TYPE_NOZSL, "nozsl_stream", "Nozsl"},
    {PIPE_TYPE_RAW, "raw_stream", "Raw"},
    {PIPE_TYPE_YUV_CAPTURE, "yuv_capture_stream", "YuvCapture"},
    {PIPE_TYPE_RAW_VIDEO, "raw_video_stream", "RawVideo"},
    {PIPE_TYPE_PREVIEW_RAW, "preview_raw_stream", "PreviewRaw"},
};

// The stream that selects the one-pipeline session of a stream type.
stream_t streamOf(PipeLineType type) {
    // The type's value goes into the width, so each type has a size of its own and matches one
    // session: a type with value 3 gets 43x30. These sizes only select the session; the frames
    // sent are 32x24 for every type.
    return {0, 40u + static_cast<uint32_t>(type), 30, 35, 0};
}
// Streams of the sessions that cannot be built or started, and of one that takes mode 1 only.
const stream_t kModeOneStream{0, 90, 90, 35, 0};
// The sizes from 90x90 to 95x95 differ from each other and from those of streamOf, so a row
// reaches exactly the session it means to test.
const stream_t kEmptyStream{0, 91, 91, 35, 0};
const stream_t kGhostStream{0, 92, 92, 35, 0};
const stream_t kNoIdStream{0, 93, 93, 35, 0};
const stream_t kBrokenStream{0, 94, 94, 35, 0};
const stream_t kQueueStream{0, 95, 95, 35, 0};

// Frames are 32x24: 1152 bytes.
constexpr int32_t kWidth = 32;
constexpr int32_t kHeight = 24;
// 32 * 24 * 3 is 2304, and dividing last gives 1152 with no rounding. A Short frame is one byte
// less, 1151.
constexpr uint32_t kFrameBytes = kWidth * kHeight * 3 / 2;

// Builds one configuration that serves all rows: a working pipeline and session per type, followed
// by the sessions that are meant to fail. Only the priority name differs between rows, so a broken
// entry has to stay harmless until a row asks for its stream.
json config(const std::string& priority) {
    std::vector<json> sessions;
    json pipelines = json::array();
    for (const TypeName& t : kTypes) {
        const std::string name = std::string("p") + std::to_string(t.type);
        json pipeline = pipelineJson(name, name + "_id", t.stream, {0});
        // Taken by reference, since the change must be in the pipeline before push_back copies it
        // into the list.
        for (json& node : pipeline["nodes"]) {
            node["params"]["inline"] = true;
        }
        pipelines.push_back(pipeline);
        sessions.push_back(sessionJson(std::string("s") + t.name, {streamOf(t.type)}, {name}));
    }
    // Reuses the working pipeline p0, so the mode is the only thing that can keep a request for
    // this stream from matching.
    json modeOne = sessionJson("modeOne", {kModeOneStream}, {"p0"});
    modeOne["modes"] = {1};
    sessions.push_back(modeOne);
    sessions.push_back(sessionJson("empty", {kEmptyStream}, {}));
    // The first name exists and the second does not, so creation has to fail part way through the
    // list.
    sessions.push_back(sessionJson("ghost", {kGhostStream}, {"p0", "ghost"}));
    pipelines.push_back(pipelineJson("noid", "", "video_stream"));
    sessions.push_back(sessionJson("noid", {kNoIdStream}, {"noid"}));
    // Creating this session succeeds. The unknown node type only shows when start() makes the
    // nodes.
    pipelines.push_back(pipelineJson("broken", "broken_id", "nozsl_stream", {0}, "no_such_type"));
    sessions.push_back(sessionJson("broken", {kBrokenStream}, {"broken"}));
    // An asynchronous pipeline whose root can hold the worker, to fill the queue of copies.
    json queue = pipelineJson("queue", "queue_id", "async_stream", {0}, "recording");
    queue["nodes"][0]["params"]["inline"] = true;
    pipelines.push_back(queue);
    sessions.push_back(sessionJson("queue", {kQueueStream}, {"queue"}));
    return configJson(sessions, pipelines, priority);
}

// How far SetUp brings the session before the call under test. Stopped means started and then
// stopped, which is not the same as Created: stop() gives 1 on the former and 0 on the latter.
enum class Given { Nothing, Created, Started, Stopped };
// What enqueue spoils in an otherwise good frame: FdOnly clears the address, Empty sets the size
// to 0, Short takes one byte off, and NoEntry passes null in place of the entry. Whole leaves it
// as filled.
enum class Memory { Whole, FdOnly, Empty, Short, NoEntry };

// Needed up front because Row's call takes the fixture, while the fixture takes Row as its
// parameter.
class BadInputTest;

// One case of the table. SetUp reads given, stream and priority, the test body runs act and
// compares the rest. Calls that yield a bool or a session are turned into 1 or 0, so result can
// hold them as well as the codes of enqueueBuffer.
struct Row {
    std::string name;
    // The session the row starts from (for `stream`), and the call under test.
    Given given;
    stream_t stream;
    std::function<int(BadInputTest&)> act;
    int result;
    // The level-1 line that names the cause (part of its text), or empty: no level-1 line.
    std::string cause;
    // Level-1 lines that always come with this failure.
    std::vector<std::string> companions = {};
    // Name of the priority the configuration asks for; a row that sets another one makes session
    // creation fail on it.
    std::string priority = "default";
};

// GoogleTest finds this by argument lookup and prints the row's name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Runs one row with its own session, ledger and frames. A frame is booked in the ledger by
// enqueue, and the session's callback passes each completion through mCompletions back to the
// ledger, which can then tell whether every buffer returned once. session() and enqueue are public
// because the rows' lambdas live outside the class.
class BadInputTest : public HostFixture, public ::testing::WithParamInterface<Row> {
public:
    // Returns a reference so that the create rows can store their session here, where TearDown
    // releases it.
    std::shared_ptr<CameraSession>& session() { return mSession; }

    // One frame into the session; its fate goes on the books.
    int enqueue(PipeLineType type, Memory memory, uint8_t camera = 0) {
        // Growing a deque at its end leaves earlier elements in place, so entries the session
        // still holds stay valid as more frames are added.
        mFrames.emplace_back();
        // Incremented before use, so the first frame of a test is number 1, the number the
        // expected log texts name.
        const int32_t frameId = ++mFrameIds;
        GraphicBufferEntry& entry = *mFrames.back().fill(frameId, camera, kWidth, kHeight, 0x50);
        if (memory == Memory::FdOnly) {
            entry.vaddr = nullptr;
        } else if (memory == Memory::Empty) {
            entry.size = 0;
        } else if (memory == Memory::Short) {
            entry.size = kFrameBytes - 1;
        }
        // Booked before the call, because a completion can arrive while enqueueBuffer is still
        // running and the ledger must know the frame by then.
        mLedger->beginEnqueue(frameId, type, false, 1);
        const int result =
            mSession->enqueueBuffer(type, memory == Memory::NoEntry ? nullptr : &entry, nullptr);
        mLedger->endEnqueue(result);
        return result;
    }

protected:
    void SetUp() override {
        HostFixture::SetUp();
        mLedger = std::make_unique<BufferLedger>();
        const Row& row = GetParam();
        // The configuration and the node type must be in place before a session is created from
        // them, and the callback before the first frame. A failed ASSERT in here keeps the test
        // body from running.
        load(config(row.priority));
        registerRecordingNodeType();
        // Such rows create the session themselves as the call under test, so they get no callback
        // and send no frame.
        if (row.given == Given::Nothing) {
            return;
        }
        mSession = CameraSession::createSession({row.stream}, 0);
        ASSERT_TRUE(mSession);
        mSession->mCallback = mCompletions.callback();
        if (row.given != Given::Created) {
            ASSERT_TRUE(mSession->start());
        }
        if (row.given == Given::Stopped) {
            mSession->stop();
        }
    }
    void TearDown() override {
        // The callback uses mLedger, so the session that may call it is released first.
        mSession.reset();
        mLedger.reset();
        HostFixture::TearDown();
    }

    std::unique_ptr<BufferLedger> mLedger;
    // Books each completion in the ledger, which hands its buffer back.
    CompletionRecorder mCompletions{CompletionRecorder::Options::bookedBy(
        [this](PipeLineType type, Buffer* buffer, void* priv) {
            mLedger->onCompleted(type, buffer, priv);
        })};
    std::shared_ptr<CameraSession> mSession;

private:
    std::deque<HalFrame> mFrames;
    int32_t mFrameIds = 0;
};

// The two kinds of line use different scales: platform lines count from level 6 upwards, the
// others at level 1 only. A platform line at 5 or another line at 2 is ignored.
bool isFailureLine(const host::LogLine& line) {
    return line.platform ? line.level >= 6 : line.level == 1;
}

TEST_P(BadInputTest, ReturnsTheCodeNamesTheCauseAndLosesNothing) {
    const Row& row = GetParam();
    // Drops what SetUp logged while creating, starting or stopping the session, so that only lines
    // of the call under test are judged.
    log.clear();
    const int result = row.act(*this);
    // Completions may come after the call has returned. Waiting for them first makes sure the log
    // and the count of outstanding buffers are read when the books are settled.
    ASSERT_TRUE(mLedger->waitSettled(kTestWaitLimit)) << mLedger->describeUnsettled();

    EXPECT_EQ(result, row.result);
    size_t causes = 0;
    for (const host::LogLine& line : log.lines()) {
        if (!isFailureLine(line)) {
            continue;
        }
        // The test for an empty cause is needed because find("") matches any line, and a row that
        // expects silence would then accept every failure.
        if (!row.cause.empty() && line.text.find(row.cause) != std::string::npos) {
            ++causes;
            continue;
        }
        bool companion = false;
        for (const std::string& text : row.companions) {
            companion = companion || line.text.find(text) != std::string::npos;
        }
        // Companions are allowed but not demanded; a failure line that is neither the cause nor a
        // companion fails the row.
        EXPECT_TRUE(companion) << "unexpected level-1 line: " << line.text;
    }
    // The cause must appear exactly once, so a line logged twice fails just like a missing one.
    EXPECT_EQ(causes, row.cause.empty() ? 0u : 1u) << "the line naming the cause: " << row.cause;
    EXPECT_EQ(mLedger->violation(), "");
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

// A frame of `type` with this memory; the value of enqueueBuffer.
std::function<int(BadInputTest&)> frameOf(PipeLineType type, Memory memory, uint8_t camera = 0) {
    // Captures by copy, since the rows are built before the tests run and the arguments are long
    // gone when the call is made.
    return [=](BadInputTest& t) { return t.enqueue(type, memory, camera); };
}

// Crosses the 12 types with five kinds of input, giving 60 rows. Each starts from a running
// session of its own type, so the only variable is what is handed in.
std::vector<Row> memoryRows() {
    std::vector<Row> rows;
    for (const TypeName& t : kTypes) {
        const bool copied = t.type == PIPE_TYPE_ASYNC;
        const stream_t stream = streamOf(t.type);
        const std::string name = t.name;
        // Only the asynchronous copy reads the memory; every other type passes fd-only, empty
        // and short buffers on untouched.
        rows.push_back({name + "FdOnly", Given::Started, stream, frameOf(t.type, Memory::FdOnly),
                        copied ? -1 : 0,
                        copied ? "request: frame_id 1: async frame has no memory, refused" : ""});
        rows.push_back({name + "Empty", Given::Started, stream, frameOf(t.type, Memory::Empty),
                        copied ? -1 : 0,
                        copied ? "request: frame_id 1: async frame is empty, refused" : ""});
        rows.push_back({name + "Short", Given::Started, stream, frameOf(t.type, Memory::Short),
                        copied ? -1 : 0,
                        copied ? "request: frame_id 1: async frame holds 1151 bytes, less than its "
                                 "32x24 frame needs (1152), refused"
                               : ""});
        // A null entry is refused for every type, copied or not. The text carries the session
        // status: 2 here, while the rows for a session not yet started and a stopped one expect 1
        // and 3.
        rows.push_back({name + "NoEntry", Given::Started, stream, frameOf(t.type, Memory::NoEntry),
                        -1, "enqueueBuffer: status 2 get bBm fail !"});
        // No root node serves camera 5: the frame completes as cancelled.
        rows.push_back({name + "UnservedCamera", Given::Started, stream,
                        frameOf(t.type, Memory::Whole, 5), 0,
                        "request: frame 1 camera 5 reached no node, completed as cancelled"});
    }
    return rows;
}

std::vector<Row> typeAndStateRows() {
    const stream_t preview = streamOf(PIPE_TYPE_PREVIEW);
    std::vector<Row> rows;
    // Types without a context go straight back to the HAL through its callback.
    for (const int32_t type : {11, 12, 14, 99, -1}) {
        // GoogleTest takes no minus sign in a parameter name, so -1 becomes TypeMinus1 while the
        // expected log text keeps the real number.
        rows.push_back(
            {"Type" + std::string(type < 0 ? "Minus" : "") + std::to_string(std::abs(type)),
             Given::Started, preview, frameOf(static_cast<PipeLineType>(type), Memory::Whole), -1,
             "enqueueBuffer: pipeline type error, type " + std::to_string(type)});
    }
    auto start = [](BadInputTest& t) { return t.session()->start() ? 1 : 0; };
    auto stop = [](BadInputTest& t) { return t.session()->stop() ? 1 : 0; };
    rows.push_back({"EnqueueBeforeStart", Given::Created, preview,
                    frameOf(PIPE_TYPE_PREVIEW, Memory::Whole), -1,
                    "enqueueBuffer: status 1 get bBm fail !"});
    rows.push_back({"EnqueueAfterStop", Given::Stopped, preview,
                    frameOf(PIPE_TYPE_PREVIEW, Memory::Whole), -1,
                    "enqueueBuffer: status 3 get bBm fail !"});
    // A session starts once: a second start() gives 0, even after a stop. Stopping a stopped
    // session gives 1, stopping one that never started gives 0. None of the four logs a failure
    // line.
    rows.push_back({"StartTwice", Given::Started, preview, start, 0, ""});
    rows.push_back({"StartAfterStop", Given::Stopped, preview, start, 0, ""});
    rows.push_back({"StopTwice", Given::Stopped, preview, stop, 1, ""});
    rows.push_back({"StopWithoutStart", Given::Created, preview, stop, 0, ""});
    rows.push_back({"StartWithAnUnknownNodeType",
                    Given::Created,
                    kBrokenStream,
                    start,
                    0,
                    "unknown node type \"no_such_type\" for node broken_root0",
                    {"create node instance fail, return", "start: ret -1"}});
    return rows;
}

// Each row here expects 0, that is, no session. The outer lambda returns an inner one that holds
// its own copy of the streams and the mode, because the row runs long after this function has
// returned.
std::vector<Row> createRows() {
    auto create = [](std::vector<stream_t> streams, int mode) {
        return [=](BadInputTest& t) {
            t.session() = CameraSession::createSession(streams, mode);
            return t.session() ? 1 : 0;
        };
    };
    // Names the cause in two rows, but is only a companion for the empty stream list, which has a
    // more exact line of its own.
    const char* const kNoMatch = "createSession: fail to find proper session for these streams:";
    std::vector<Row> rows;
    rows.push_back({"CreateWithoutStreams",
                    Given::Nothing,
                    {},
                    create({}, 0),
                    0,
                    "createSession: invalid empty stream_list",
                    {kNoMatch}});
    rows.push_back({"CreateWithUnmatchedStreams",
                    Given::Nothing,
                    {},
                    create({{1, 1, 1, 1, 0}}, 0),
                    0,
                    kNoMatch,
                    {"createSession:  > dir 1 size 1x1 fmt 1"}});
    // The stream is known and only the mode is wrong: its session takes mode 1 and the row asks
    // for 0.
    rows.push_back({"CreateWithUnmatchedMode",
                    Given::Nothing,
                    {},
                    create({kModeOneStream}, 0),
                    0,
                    kNoMatch,
                    {"createSession:  > dir 0 size 90x90 fmt 35"}});
    rows.push_back({"CreateWithoutStore",
                    Given::Nothing,
                    {},
                    [](BadInputTest& t) {
                        // Switched off inside the call, after SetUp has loaded a valid
                        // configuration, so the missing store is the only reason to fail.
                        host::setConfigStoreAvailable(false);
                        t.session() =
                            CameraSession::createSession({streamOf(PIPE_TYPE_PREVIEW)}, 0);
                        return t.session() ? 1 : 0;
                    },
                    0,
                    "createSession: no configuration store, cannot create a session"});
    rows.push_back({"CreateSessionWithoutPipelines",
                    Given::Nothing,
                    {},
                    create({kEmptyStream}, 0),
                    0,
                    "createSession: bad session empty with no pipelines"});
    rows.push_back({"CreateWithAnUnknownPipeline",
                    Given::Nothing,
                    {},
                    create({kGhostStream}, 0),
                    0,
                    "createSession: no such pipeline named ghost"});
    rows.push_back({"CreateWithAnEmptyPipeId",
                    Given::Nothing,
                    {},
                    create({kNoIdStream}, 0),
                    0,
                    "createSession: fail to create pipeline noid"});
    rows.push_back({"CreateWithoutPriority",
                    Given::Nothing,
                    {},
                    create({streamOf(PIPE_TYPE_PREVIEW)}, 0),
                    0,
                    "createSession: no such priority named missing",
                    {},
                    "missing"});
    return rows;
}

std::vector<Row> bufferManagerRows() {
    const stream_t async = streamOf(PIPE_TYPE_ASYNC);
    std::vector<Row> rows;
    rows.push_back({"NoBufferManager", Given::Created, streamOf(PIPE_TYPE_PREVIEW),
                    [](BadInputTest& t) {
                        // The row begins at Created so that the manager is already gone when
                        // start() runs. The frame is then refused with status 2, and the manager
                        // is put back before the row returns.
                        host::setBufferManagerPresence(host::BufferManagerPresence::Absent);
                        t.session()->start();
                        const int result = t.enqueue(PIPE_TYPE_PREVIEW, Memory::Whole);
                        host::setBufferManagerPresence(host::BufferManagerPresence::Present);
                        return result;
                    },
                    -1, "enqueueBuffer: status 2 get bBm fail !"});
    rows.push_back({"GetBufferFailsForTheCopy",
                    Given::Started,
                    async,
                    [](BadInputTest& t) {
                        host::setGetBufferFails(true);
                        return t.enqueue(PIPE_TYPE_ASYNC, Memory::Whole);
                    },
                    -1,
                    "request: Async pipeline new buf failed",
                    {"getBuffer: no buffer for 32x24 (1152 bytes)"}});
    rows.push_back({"GetBufferFailingLeavesOtherTypesAlone", Given::Started,
                    streamOf(PIPE_TYPE_PREVIEW),
                    [](BadInputTest& t) {
                        // The counterpart of the row above: a preview frame is passed on without a
                        // copy, so a failing getBuffer must neither change the result nor log a
                        // failure.
                        host::setGetBufferFails(true);
                        return t.enqueue(PIPE_TYPE_PREVIEW, Memory::Whole);
                    },
                    0, ""});
    rows.push_back(
        {"CopyTooSmall", Given::Started, async,
         [](BadInputTest& t) {
             // The new buffer is granted but holds 16 of the 1152 bytes needed, so the frame must
             // be refused rather than copied.
             host::setForcedBufferCapacity(16);
             return t.enqueue(PIPE_TYPE_ASYNC, Memory::Whole);
         },
         -1, "request: Async pipeline new buf too small: frame_id 1 needs 1152 bytes, got 16"});
    // The worker is held in the first frame's node, so the next four copies fill the queue and
    // the sixth frame pushes the oldest queued copy (frame 2) out.
    rows.push_back({"AsyncQueueFull", Given::Started, kQueueStream,
                    [](BadInputTest& t) {
                        host::setProperty("persist.vendor.cam.kivbypass", "async_FaceDetect");
                        RecordingNode* root = RecordingNode::find("queue_root0");
                        root->holdRequests();
                        int result = t.enqueue(PIPE_TYPE_ASYNC, Memory::Whole);
                        // Frame 1 must have left the queue for the node before more are sent.
                        // Frames 2 to 5 then take the four places and frame 6 pushes out frame 2;
                        // without the wait, frame 1 could still hold a place.
                        root->waitRunning(1);
                        for (int i = 0; i < 5; ++i) {
                            result = t.enqueue(PIPE_TYPE_ASYNC, Memory::Whole);
                        }
                        // Released before the row returns, because the test then waits for the
                        // books to settle and expects no buffer outstanding. The value returned is
                        // that of frame 6: a full queue costs an old copy, not the new frame.
                        root->releaseRequests();
                        return result;
                    },
                    0, "request: frame_id 6: async queue full, oldest copy (frame_id 2) dropped"});
    return rows;
}

std::vector<Row> allRows() {
    std::vector<Row> rows;
    // The braces hold four functions of one signature. The list returned by part() lives until the
    // inner loop ends, so its rows can be moved out.
    for (auto part : {memoryRows, typeAndStateRows, createRows, bufferManagerRows}) {
        for (Row& row : part()) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, ::testing::ValuesIn(allRows()),
                         [](const ::testing::TestParamInfo<Row>& param) {
                             // Row names become test names, so they must be unique in the whole
                             // table and made of letters, digits or underscores.
                             return param.param.name;
                         });

}  // namespace
}  // namespace kiv::test
