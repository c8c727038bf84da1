// kivcam run: every enqueued buffer is accounted for, nothing is lost or left outstanding on the
// examples, and losses, refusals and gating show up where they belong.

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/Node.h"
#include "framework/PipeLineType.h"
#include "host/platform/HostLog.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostConfig.h"
#include "host/services/HostNode.h"
#include "host/services/HostNodes.h"
#include "runtime/Mutex.h"
#include "tests/kivcam/KivCamTestUtil.h"
#include "tools/kivcam/ConfigFile.h"
#include "tools/kivcam/SessionRunner.h"

namespace kiv::kivcam::test {
namespace {

using nlohmann::json;

// The counters that SummaryHasTheDocumentedShape requires in each stream of the JSON summary.
// expectBalanced spells the same names out itself, so a renamed counter has to change in both
// places.
constexpr const char* kCounters[] = {"enqueued", "completed", "cancelled", "gated",
                                     "refused",  "dropped",   "lost"};

// enqueued = completed + gated + refused + dropped + lost, for one stream or the total.
void expectBalanced(const json& s) {
    // "cancelled" is left out of the sum because a cancelled buffer also counts as completed;
    // adding it would count the buffer twice. A stream with enqueued 4, completed 4 and cancelled
    // 2 balances as 4 = 4 + 0 + 0 + 0 + 0.
    EXPECT_EQ(s.at("enqueued").get<uint64_t>(),
              s.at("completed").get<uint64_t>() + s.at("gated").get<uint64_t>() +
                  s.at("refused").get<uint64_t>() + s.at("dropped").get<uint64_t>() +
                  s.at("lost").get<uint64_t>())
        << s.dump();
    EXPECT_LE(s.at("cancelled").get<uint64_t>(), s.at("completed").get<uint64_t>());
}

// Runs "kivcam run ARGS --json" in-process and returns the parsed standard output. Its checks are
// EXPECTs, so a failed run still returns here; a caller that reads fields should first ASSERT
// is_object(), because at() throws on a discarded value.
json runJson(std::vector<std::string> args, int expectedStatus = 0) {
    args.insert(args.begin(), "run");
    args.push_back("--json");
    const Outcome outcome = kivcam(args);
    EXPECT_EQ(outcome.status, expectedStatus) << outcome.out << outcome.err;
    // The last argument turns parse exceptions off: malformed output gives a discarded value,
    // which the next check reports together with the text itself.
    json summary = json::parse(outcome.out, nullptr, false);
    EXPECT_FALSE(summary.is_discarded()) << outcome.out;
    return summary;
}

// Finds the first stream of the given type. The result refers into `summary`, so the summary has
// to outlive it; a temporary must not be passed.
const json& streamOfType(const json& summary, int type) {
    for (const json& stream : summary.at("streams")) {
        if (stream.at("type") == type) {
            return stream;
        }
    }
    // Static, so that the reference returned on failure stays valid. Reading a counter from this
    // empty object throws out_of_range, which ends the calling test after the failure recorded
    // below.
    static const json kNone = json::object();
    ADD_FAILURE() << "no stream of type " << type << " in " << summary.dump();
    return kNone;
}

// One way of running an example. `cancelEvery` repeats the value of --cancel-every in `args`, or 0
// when it is absent; the test derives the expected cancellations from it, so the two must change
// together.
struct Variant {
    const char* name;
    std::vector<std::string> args;
    int cancelEvery;
};

// Both variants must keep "--frames 4", because the test body compares against a literal 4.
const Variant kVariants[] = {
    {"Paced", {"--frames", "4", "--fps", "400"}, 0},
    {"UnpacedWithCancels", {"--frames", "4", "--fps", "0", "--cancel-every", "2"}, 2},
};

// The parameter is an example's file name paired with a variant.
class ExampleRunTest : public ::testing::TestWithParam<std::tuple<std::string, Variant>> {};

TEST_P(ExampleRunTest, AccountsForEveryBufferAndLosesNone) {
    const auto& [name, variant] = GetParam();
    // Copied because the parameter is const and shared. With the path put in front, and runJson
    // adding its own words around it, the command reads "run FILE --frames 4 ... --json".
    std::vector<std::string> args = variant.args;
    args.insert(args.begin(), example(name));
    const json summary = runJson(args);
    ASSERT_TRUE(summary.is_object());

    // The file is parsed a second time here, so the expected session, mode and streams come from
    // the configuration and an edited example needs no change in this test.
    const host::ParseResult parsed = host::parseConfigFile(example(name));
    ASSERT_TRUE(parsed.ok);
    const session_info_t& session = parsed.config.sessions.front();
    EXPECT_EQ(summary.at("session"), session.name);
    // A session that lists no modes is expected to run in mode 0, any other in the first mode it
    // lists.
    EXPECT_EQ(summary.at("mode"), session.modes.empty() ? 0 : session.modes.front());
    EXPECT_EQ(summary.at("lost"), 0);
    EXPECT_EQ(summary.at("buffers_outstanding"), 0);
    expectBalanced(summary.at("total"));

    // One stream per pipeline of the session, typed by the pipeline's stream name.
    std::map<std::string, PipeLineType> table;
    fillStreamNameTable(table);
    // An ASSERT, because the loop below indexes the summary's streams by pipeline position. It
    // also fixes the order: stream i belongs to the session's pipeline i.
    ASSERT_EQ(summary.at("streams").size(), session.pipelines.size());
    for (size_t i = 0; i < session.pipelines.size(); ++i) {
        const json& stream = summary.at("streams")[i];
        const pipeline_info_t* pipeline = parsed.config.findPipeline(session.pipelines[i]);
        ASSERT_NE(pipeline, nullptr);
        EXPECT_EQ(stream.at("name"), pipeline->stream);
        EXPECT_EQ(stream.at("type"), table[pipeline->stream]);
        EXPECT_EQ(stream.at("enqueued"), 4);
        EXPECT_EQ(stream.at("lost"), 0);
        expectBalanced(stream);
        // Cancelled frames of the synchronous types complete at once, whatever else happens.
        if (variant.cancelEvery != 0 && stream.at("type") != PIPE_TYPE_ASYNC) {
            // 4 frames with every second one cancelled give 4 / 2 = 2. For the asynchronous stream
            // only the looser rule of expectBalanced applies, cancelled <= completed.
            EXPECT_EQ(stream.at("cancelled"), 4 / variant.cancelEvery);
        }
    }
}

// Combine crosses every example with every variant: 3 examples and 2 variants make 6 cases, or 8
// when KIVCAM_WITH_OPENCV adds the fourth example.
INSTANTIATE_TEST_SUITE_P(Examples, ExampleRunTest,
                         ::testing::Combine(::testing::ValuesIn(exampleNames()),
                                            ::testing::ValuesIn(kVariants)),
                         [](const auto& test) {
                             // GoogleTest accepts only letters, digits and underscores in a case
                             // name, so the extension is cut at the first dot: "video.json" with
                             // "Paced" becomes "video_Paced".
                             std::string name = std::get<0>(test.param);
                             name = name.substr(0, name.find('.')) + "_" +
                                    std::get<1>(test.param).name;
                             return name;
                         });

TEST(RunTest, SummaryHasTheDocumentedShape) {
    const json summary = runJson({"--frames", "2", "--fps", "0"});
    for (const char* key : {"session", "mode", "streams", "lost", "buffers_outstanding"}) {
        EXPECT_TRUE(summary.contains(key)) << key;
    }
    for (const json& stream : summary.at("streams")) {
        for (const char* key : {"type", "name", "fps"}) {
            EXPECT_TRUE(stream.contains(key)) << key;
        }
        for (const char* key : kCounters) {
            // The parser stores an integer as unsigned only when it has no minus sign, so a
            // negative or fractional counter fails here, as does one written as a string.
            EXPECT_TRUE(stream.at(key).is_number_unsigned()) << key;
        }
        for (const char* key : {"p50", "p99", "max"}) {
            EXPECT_TRUE(stream.at("latency_us").at(key).is_number()) << key;
        }
        // JSON numbers compare by value even when one was parsed as an integer and the other as a
        // floating-point number, so 12 and 12.5 order correctly. Equal values pass, as with a
        // single sample.
        EXPECT_LE(stream.at("latency_us").at("p50"), stream.at("latency_us").at("p99"));
        EXPECT_LE(stream.at("latency_us").at("p99"), stream.at("latency_us").at("max"));
    }
}

TEST(RunTest, TableNamesEveryStreamAndTheResult) {
    const Outcome outcome = kivcam({"run", "--frames", "2", "--fps", "0"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Each fragment is searched for on its own, so this checks that the texts are present, not
    // their order. The first one carries the frame count 2 from the arguments above.
    for (const char* text :
         {"session \"preview_capture_fd\", mode 0: 2 frames per stream, 2 cameras",
          "preview_stream", "capture_stream", "async_stream", "total",
          "buffers outstanding after teardown: 0", "result: ok"}) {
        EXPECT_NE(outcome.out.find(text), std::string::npos) << text << "\n" << outcome.out;
    }
    // No progress line when the output is not a terminal.
    EXPECT_EQ(outcome.out.find('\r'), std::string::npos);
}

// A node that keeps every request it is given, beyond its own life, and never passes it on or
// completes it: a framework that loses requests.
class SwallowingNode : public host::HostNode {
public:
    explicit SwallowingNode(const std::string& id) : HostNode("swallow", id) {}

    // Returns 0 as if the request had been handled. The moved pointer keeps the request alive, and
    // since its buffer comes back only when the request is let go, the run sees the buffer as
    // outstanding.
    int processRequest(std::shared_ptr<passerRequest> request) override {
        Held& kept = held();
        MutexLock lock(kept.mutex);
        kept.requests.push_back(std::move(request));
        return 0;
    }

    // Lets go of the requests; the library completes each as cancelled and its buffer comes
    // back, although its session and context are gone by then.
    static void release() {
        // Declared outside the locked scope, so the requests are destroyed after the mutex is
        // released and their completion does not run under it. The swap leaves the kept list
        // empty, which makes a second call harmless.
        std::vector<std::shared_ptr<passerRequest>> released;
        {
            Held& kept = held();
            MutexLock lock(kept.mutex);
            released.swap(kept.requests);
        }
    }

private:
    // The requests kept, process-wide.
    struct Held {
        Mutex mutex;
        std::vector<std::shared_ptr<passerRequest>> requests KIV_GUARDED_BY(mutex);
    };
    static Held& held() {
        // Built on first use and kept until the process exits, so the requests outlive the node,
        // its session and the run. Nodes cannot own them, as they would be let go with the node.
        static Held kept;
        return kept;
    }
};

// Runs one pipeline that completes its frames beside one that swallows them, to show that a loss
// is charged to the right stream and turns the exit status into 1.
TEST(RunTest, BuffersThatNeverComeBackAreLostAndFailTheRun) {
    // Has to happen before the run, because the configuration names the type "swallow" and the
    // node is built through this factory.
    host::registerNodeType("swallow", [](const std::string&, const std::string& id) {
        return std::make_unique<SwallowingNode>(id);
    });
    const std::string file = writeTemp("swallow.json", R"({
      "priority": "default", "priorities": [ { "name": "default" } ],
      "sessions": [ { "name": "leaky", "streams": [ { "width": 64, "height": 48, "fmt": 35 } ],
                      "pipelines": ["kept", "swallowed"] } ],
      "pipelines": [
        { "name": "kept", "id": "k", "stream": "preview_stream", "rootNodes": ["k0"],
          "nodes": [ { "type": "passthrough", "id": "k0", "params": { "k0": 0 } } ] },
        { "name": "swallowed", "id": "s", "stream": "video_stream", "rootNodes": ["s0"],
          "nodes": [ { "type": "swallow", "id": "s0", "params": { "s0": 0 } } ] } ] })");

    // The drain timeout bounds the wait for the swallowed frames; it is long enough for the
    // kept ones even on an emulated, sanitized build.
    const json summary =
        runJson({file, "--frames", "3", "--fps", "0", "--drain-timeout", "2000"}, 1);
    // Done before the first ASSERT, so that a failed check cannot leave the type registered for
    // later tests in this process.
    host::unregisterNodeType("swallow");
    ASSERT_TRUE(summary.is_object());
    // 3 frames on the one swallowing stream make 3 lost; the "kept" stream adds none. The video
    // stream then balances as 3 = 0 + 0 + 0 + 0 + 3.
    EXPECT_EQ(summary.at("lost"), 3);
    EXPECT_EQ(summary.at("buffers_outstanding"), 3);
    EXPECT_EQ(streamOfType(summary, PIPE_TYPE_PREVIEW).at("completed"), 3);
    const json& video = streamOfType(summary, PIPE_TYPE_VIDEO);
    EXPECT_EQ(video.at("lost"), 3);
    expectBalanced(video);

    // Only after the summary has been checked: this brings the 3 buffers back and the process-wide
    // count from 3 to 0, so later tests do not start with leftovers.
    SwallowingNode::release();
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

TEST(RunTest, BypassPropertyKeepsTheAsynchronousGateOpen) {
    // With "async_FaceDetect" bypassed the gate never closes, so no frame is gated.
    const json summary = runJson(
        {"--frames", "4", "--fps", "0", "--prop", "persist.vendor.cam.kivbypass=async_FaceDetect"});
    ASSERT_TRUE(summary.is_object());
    const json& async = streamOfType(summary, PIPE_TYPE_ASYNC);
    EXPECT_EQ(async.at("gated"), 0);
    // Needed beside the gated count, which would also be 0 if the frames had been refused or
    // dropped instead.
    EXPECT_EQ(async.at("completed"), 4);
}

// No session is named here; the three streams alone have to lead to it. The end of each item, such
// as 640x480:35, corresponds to the width, height and "fmt" of a session's stream.
TEST(RunTest, StreamsSelectTheSessionThroughTheStore) {
    const json summary = runJson(
        {"--streams", "0:640x480:35,0:1280x720:35,0:3264x2448:33", "--frames", "1", "--fps", "0"});
    ASSERT_TRUE(summary.is_object());
    EXPECT_EQ(summary.at("session"), "preview_capture_fd");
    EXPECT_EQ(summary.at("streams").size(), 3u);
}

// Sessions that share streams: the store, not the name given, decides which one is created.
constexpr const char* kSharedStreams = R"({
  "priority": "default", "priorities": [ { "name": "default" } ],
  "sessions": [
    { "name": "A", "modes": [0], "streams": [ { "width": 64, "height": 48, "fmt": 35 } ],
      "pipelines": ["pa"] },
    { "name": "B", "streams": [ { "width": 64, "height": 48, "fmt": 35 } ], "pipelines": ["pb"] },
    { "name": "C", "modes": [5, 6], "streams": [ { "width": 32, "height": 24, "fmt": 35 } ],
      "pipelines": ["pa"] },
    { "name": "D", "modes": [0], "streams": [ { "width": 64, "height": 48, "fmt": 35 } ],
      "pipelines": ["pa"] } ],
  "pipelines": [
    { "name": "pa", "id": "a", "stream": "preview_stream", "rootNodes": ["a0"],
      "nodes": [ { "type": "passthrough", "id": "a0", "params": { "a0": 0 } } ] },
    { "name": "pb", "id": "b", "stream": "video_stream", "rootNodes": ["b0"],
      "nodes": [ { "type": "passthrough", "id": "b0", "params": { "b0": 0 } } ] } ] })";

// One command line and its expected result. A refused run has status 2 and no JSON, so `session`
// and `mode` are then placeholders that the test does not read.
struct SelectionCase {
    const char* name;
    // "FILE" stands for the configuration's path.
    std::vector<std::string> args;
    int status;
    const char* session;  // with status 0
    int mode;
    // May also be set with status 0: the run then succeeds but leaves a note on stderr, as when
    // another mode is chosen for a named session.
    const char* errFragment;  // nullptr: nothing on stderr
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionSelectionTest : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SessionSelectionTest, RunsTheSessionTheStoreMatches) {
    const SelectionCase& c = GetParam();
    const std::string file = writeTemp("shared_streams.json", kSharedStreams);
    std::vector<std::string> args{"run", "--frames", "2", "--fps", "0", "--json"};
    for (const std::string& arg : c.args) {
        // The path is known only when the test runs, so the static table holds a marker that is
        // replaced here, wherever in the arguments it stands.
        args.push_back(arg == "FILE" ? file : arg);
    }
    // Calls kivcam directly instead of runJson, because the refused cases print no JSON and stderr
    // is checked as well.
    const Outcome outcome = kivcam(args);
    ASSERT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    if (c.errFragment != nullptr) {
        EXPECT_NE(outcome.err.find(c.errFragment), std::string::npos) << outcome.err;
    } else {
        EXPECT_EQ(outcome.err, "");
    }
    if (c.status != 0) {
        // A refusal must leave standard output empty, so that a reader of --json never takes an
        // error for a summary. Nothing is left to parse, hence the return.
        EXPECT_EQ(outcome.out, "");
        return;
    }
    const json summary = json::parse(outcome.out, nullptr, false);
    ASSERT_TRUE(summary.is_object()) << outcome.out;
    EXPECT_EQ(summary.at("session"), c.session);
    EXPECT_EQ(summary.at("mode"), c.mode);
    // The feeds follow the created session's pipelines: every frame comes back.
    const int type = std::string(c.session) == "B" ? PIPE_TYPE_VIDEO : PIPE_TYPE_PREVIEW;
    // Each session of kSharedStreams has one pipeline. Only B uses "pb" on the video stream; A, C
    // and D share "pa" on the preview stream, so the session's name settles the expected type.
    ASSERT_EQ(summary.at("streams").size(), 1u);
    EXPECT_EQ(summary.at("streams")[0].at("type"), type);
    EXPECT_EQ(summary.at("streams")[0].at("completed"), 2);
}

// The earliest session whose streams and mode fit wins, and one without modes fits any mode. For
// 64x48, mode 0 gives A, which comes before B, while mode 3 gives B because A takes only 0. So B
// named without a mode moves on to mode 1, and D, with the streams and modes of A, can never be
// reached. C is alone with 32x24 and starts in 5, the first of its modes.
const SelectionCase kSelections[] = {
    {"NamedSessionSkipsAModeAnEarlierOneTakes",
     {"FILE", "--session", "B"},
     0,
     "B",
     1,
     "in mode 0 the store matches the earlier session \"A\" with the same streams; using mode 1"},
    {"NamedSessionInAModeAnEarlierOneTakes",
     {"FILE", "--session", "B", "--mode", "0"},
     2,
     "",
     0,
     "in mode 0 the store matches the earlier session \"A\" (modes 0), not \"B\""},
    {"NamedSessionThatIsNeverMatched",
     {"FILE", "--session", "D"},
     2,
     "",
     0,
     "session \"D\" is never matched: the earlier session \"A\" (modes 0)"},
    {"NamedSessionInItsOwnMode", {"FILE", "--session", "B", "--mode", "7"}, 0, "B", 7, nullptr},
    // --streams and --prop take one value each, so CONFIG may follow them.
    {"StreamsBeforeConfigTakeTheFirstModeOfTheirSession",
     {"--streams", "0:32x24:35", "FILE"},
     0,
     "C",
     5,
     nullptr},
    {"StreamsAfterConfig", {"FILE", "--streams", "0:64x48:35"}, 0, "A", 0, nullptr},
    {"StreamsWithAMode", {"--streams", "0:64x48:35", "--mode", "3", "FILE"}, 0, "B", 3, nullptr},
    {"PropBeforeConfig",
     {"--prop", "kiv.test.key=1", "FILE", "--session", "C"},
     0,
     "C",
     5,
     nullptr},
    {"PropAfterConfig", {"FILE", "--prop", "kiv.test.key=1", "--session", "C"}, 0, "C", 5, nullptr},
};

INSTANTIATE_TEST_SUITE_P(SharedStreams, SessionSelectionTest, ::testing::ValuesIn(kSelections),
                         [](const auto& test) { return std::string(test.param.name); });

// A way to make the copy for an asynchronous frame fail. `inject` switches the failure on before
// the runner is built; `logLine` is the message expected once per frame, or nullptr to leave the
// log unchecked.
struct RefusalCase {
    const char* name;
    std::function<void()> inject;
    const char* logLine;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {
protected:
    // The injected settings belong to the host, not to the fixture. Both are put back whichever
    // one the case used, and TearDown also runs after a failed ASSERT, so the next test starts
    // without them.
    void TearDown() override {
        host::setGetBufferFails(false);
        host::setForcedBufferCapacity(0);
    }
};

// Drives SessionRunner directly, so the counters are read from its summary structure instead of
// from JSON.
TEST_P(RefusalTest, AsynchronousFramesWithoutACopyAreRefusedAndReturned) {
    const ConfigFile file = ConfigFile::load("");
    ASSERT_TRUE(file.parsed.ok);
    RunOptions options;
    options.frames = 3;
    options.fps = 0;
    options.json = true;
    host::LogCapture log;
    // Injected after the configuration is loaded and before the runner exists, so the failure
    // covers the whole run. The log capture is already in place and sees every message.
    GetParam().inject();

    SessionRunner runner(file.parsed.config, options);
    std::ostringstream out;
    std::ostringstream err;
    // Refused frames are accounted for and their buffers come back, so the status stays 0, unlike
    // the 1 that lost buffers give.
    EXPECT_EQ(runner.run(out, err), 0) << out.str() << err.str();

    const RunSummary& summary = runner.summary();
    EXPECT_EQ(summary.buffersOutstanding, 0u);
    for (const StreamSummary& stream : summary.streams) {
        // Only the asynchronous stream depends on a copy: all 3 of its frames are refused, while
        // the other streams complete all 3 of theirs under the same failure.
        if (stream.type == PIPE_TYPE_ASYNC) {
            EXPECT_EQ(stream.refused, 3u);
        } else {
            EXPECT_EQ(stream.completed, 3u);
        }
        EXPECT_EQ(stream.lost, 0u);
    }
    if (GetParam().logLine != nullptr) {
        // One message per refused frame: 3 frames, 3 lines.
        EXPECT_EQ(log.count(GetParam().logLine), 3u);
    }
}

// The two cases differ in where the copy fails: in the first no buffer can be had at all, in the
// second one is obtained but its capacity is forced to 16.
INSTANTIATE_TEST_SUITE_P(
    Injected, RefusalTest,
    ::testing::Values(RefusalCase{"NoCopyBuffer", [] { host::setGetBufferFails(true); },
                                  "Async pipeline new buf failed"},
                      RefusalCase{"CopyTooSmall", [] { host::setForcedBufferCapacity(16); },
                                  nullptr}),
    [](const auto& test) { return std::string(test.param.name); });

struct CliError {
    std::vector<std::string> args;
    const char* fragment;
};

TEST(RunTest, CommandLineMistakesAreExplained) {
    // Well-formed JSON in which "sessions" is a number instead of a list, so the mistake is one
    // for the loader to find, not a syntax error.
    const std::string broken = writeTemp("broken_run.json", "{ \"sessions\": 3 }");
    const CliError cases[] = {
        {{"run", "--session", "nope"},
         "no session named \"nope\"; the sessions are: preview_capture_fd"},
        {{"run", "--streams", "0:1x1:1"}, "no session matches the streams 0:1x1:1 in mode 0"},
        {{"run", broken}, "has errors the loader rejects; fix them first"},
        {{"run", "--trace", ::testing::TempDir() + "no_such_dir/trace.json"},
         "--trace: cannot open "},
        // Opens, but every write fails: found at the end, after the summary.
        {{"run", "--frames", "1", "--fps", "0", "--trace", "/dev/full"},
         "--trace: cannot write /dev/full"},
    };
    for (const CliError& c : cases) {
        const Outcome outcome = kivcam(c.args);
        // Every mistake gives 2, even the trace that fails only after the frames have run; 1 is
        // the status for lost buffers.
        EXPECT_EQ(outcome.status, 2) << c.args.back();
        // Both outputs are searched, since the case does not say on which one the explanation
        // appears.
        EXPECT_NE((outcome.err + outcome.out).find(c.fragment), std::string::npos)
            << c.fragment << "\n"
            << outcome.err << outcome.out;
    }
}

// A check error refuses the run unless it is forced; a loader error (a link cycle, in which
// frames would circle until stop) refuses it also when forced.
TEST(RunTest, ConfigurationWithCheckErrorsRunsOnlyWhenForced) {
    // Unlike the other configurations written by these tests, this one gives its root node no
    // "params" entry. The links are sound, so the loader accepts the file and --force is enough to
    // run it.
    const std::string noCamera = writeTemp("no_camera.json", R"({
      "priority": "default", "priorities": [ { "name": "default" } ],
      "sessions": [ { "name": "s", "streams": [ { "width": 64, "height": 48, "fmt": 35 } ],
                      "pipelines": ["p"] } ],
      "pipelines": [ { "name": "p", "id": "p0", "stream": "preview_stream", "rootNodes": ["a"],
          "nodes": [ { "type": "passthrough", "id": "a", "outputs": ["out"] },
                     { "type": "passthrough", "id": "b", "inputs": ["in"] } ],
          "links": [ { "srcNode": "a", "srcPort": "out", "dstNode": "b", "dstPort": "in" } ] } ] })");
    const Outcome refused = kivcam({"run", noCamera});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("has 1 check error; fix them, or pass --force"), std::string::npos)
        << refused.err;
    // Forced, the frames reach no node and come back cancelled.
    const json summary = runJson({noCamera, "--force", "--frames", "3", "--fps", "0"}, 0);
    ASSERT_TRUE(summary.is_object());
    EXPECT_EQ(summary.at("lost"), 0);
    // Cancelled frames count as completed, so the 3 frames that reached no node still balance: 3 =
    // 3 + 0 + 0 + 0 + 0.
    EXPECT_EQ(summary.at("total").at("completed"), 3);
    expectBalanced(summary.at("total"));

    // Here the root node has its "params" entry, and the two links lead from a to b and back to a,
    // so the refusal comes from the cycle.
    const std::string cycle = writeTemp("cycle.json", R"({
      "priority": "default", "priorities": [ { "name": "default" } ],
      "sessions": [ { "name": "loop", "streams": [ { "width": 64, "height": 48, "fmt": 35 } ],
                      "pipelines": ["p"] } ],
      "pipelines": [ { "name": "p", "id": "p0", "stream": "preview_stream", "rootNodes": ["a"],
          "nodes": [ { "type": "passthrough", "id": "a", "inputs": ["in"], "outputs": ["out"],
                       "params": { "a": 0 } },
                     { "type": "passthrough", "id": "b", "inputs": ["in"], "outputs": ["out"] } ],
          "links": [ { "srcNode": "a", "srcPort": "out", "dstNode": "b", "dstPort": "in" },
                     { "srcNode": "b", "srcPort": "out", "dstNode": "a", "dstPort": "in" } ] } ] })");
    const Outcome forcedCycle = kivcam({"run", cycle, "--force"});
    EXPECT_EQ(forcedCycle.status, 2);
    EXPECT_EQ(forcedCycle.out, "");
    EXPECT_NE(forcedCycle.err.find("the links form a cycle a -> b -> a"), std::string::npos)
        << forcedCycle.err;
    EXPECT_NE(forcedCycle.err.find("has errors the loader rejects"), std::string::npos)
        << forcedCycle.err;
}

TEST(RunTest, StatsGivePerNodeRequestCountsAndLatencies) {
    const json summary = runJson({example("video.json"), "--frames", "5", "--fps", "0", "--stats"});
    ASSERT_TRUE(summary.is_object());
    // video_4k: vp_isp and vp_display on preview, vr_isp, vr_eis, vr_tnr, vr_encoder on video;
    // every node runs every frame of its stream.
    std::vector<std::string> nodes;
    // Collects the node names in the order of the summary, to be compared as a list below. Each of
    // the 5 frames passes every node of its stream once, hence 5 requests per node.
    for (const json& node : summary.at("nodes")) {
        nodes.push_back(node.at("node"));
        EXPECT_EQ(node.at("requests"), 5) << node.dump();
        const json& latency = node.at("latency_us");
        EXPECT_LE(latency.at("p50"), latency.at("p99"));
        EXPECT_LE(latency.at("p99"), latency.at("max"));
    }
    const host::ParseResult parsed = host::parseConfigFile(example("video.json"));
    std::vector<std::string> expected;
    for (const std::string& name : parsed.config.sessions.front().pipelines) {
        for (const node_info_t& node : parsed.config.findPipeline(name)->nodes) {
            expected.push_back(node.id);
        }
    }
    // Comparing the lists in order also catches a missing, repeated or misplaced node: nodes
    // follow the session's pipelines and, within one, the order of the configuration.
    EXPECT_EQ(nodes, expected);
    // A node's simulated cost shows in its latency.
    for (const json& node : summary.at("nodes")) {
        if (node.at("node") == "vr_eis") {  // "cost_us": 1200
            // Every request spends at least 1200 microseconds in this node, so the median cannot
            // be lower. There is no upper bound, because a loaded machine may take far longer.
            EXPECT_GE(node.at("latency_us").at("p50").get<double>(), 1200);
        }
    }

    const Outcome table =
        kivcam({"run", example("video.json"), "--frames", "2", "--fps", "0", "--stats"});
    EXPECT_EQ(table.status, 0) << table.err;
    const size_t result = table.out.find("result: ok");
    // The spacing is part of the match, so a change to the table's column widths has to be
    // repeated here.
    const size_t header = table.out.find("node                     requests   p50(us)");
    EXPECT_NE(header, std::string::npos) << table.out;
    // A missing header would give npos, the largest value, and pass this comparison; the check
    // before it rules that out. A missing result line fails here by itself, as npos is less than
    // nothing.
    EXPECT_LT(result, header) << "the node table follows the summary";
    // Without --stats the JSON must not have the "nodes" key at all, not even with an empty list.
    EXPECT_EQ(kivcam({"run", "--frames", "1", "--fps", "0", "--json"}).out.find("\"nodes\""),
              std::string::npos);
}

}  // namespace
}  // namespace kiv::kivcam::test
