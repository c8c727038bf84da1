// kivcam check: every problem is reported with its place and a fix, errors fail the check and
// warnings do not, a clean file gets a one-line summary.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/kivcam/KivCamProcess.h"
#include "tests/kivcam/KivCamTestUtil.h"

namespace kiv::kivcam::test {
namespace {

using nlohmann::json;

// A small configuration that passes the check: one session, one pipeline of two nodes.
json baseConfig() {
    // The node isp0 is the root and carries its camera index in "params" under its own id. The
    // link joins its port "out" to the port "in" of sink0. Tests start from this and break single
    // parts, so a new check that objects to this base affects nearly every test below.
    return json::parse(R"({
      "priority": "default",
      "priorities": [ { "name": "default" } ],
      "sessions": [ { "name": "s0", "modes": [0],
                      "streams": [ { "dir": 0, "width": 64, "height": 48, "fmt": 35 } ],
                      "pipelines": ["preview"] } ],
      "pipelines": [ { "name": "preview", "id": "p0", "stream": "preview_stream",
                       "rootNodes": ["isp0"],
                       "nodes": [ { "type": "passthrough", "id": "isp0", "outputs": ["out"],
                                    "params": { "isp0": 0 } },
                                  { "type": "passthrough", "id": "sink0", "inputs": ["in"] } ],
                       "links": [ { "srcNode": "isp0", "srcPort": "out",
                                    "dstNode": "sink0", "dstPort": "in" } ] } ]
    })");
}

json& pipeline(json& config) {
    // The reference points into the array of pipelines. Adding a pipeline can move the elements,
    // so fetch it again after a push_back.
    return config["pipelines"][0];
}

// Adds a copy of the first pipeline, changed by `change`, served by a session of other streams.
void addTwinPipeline(json& config, const std::function<void(json&)>& change) {
    // A copy, so the edits below leave the first pipeline alone. The node ids stay the same, which
    // the cases about shared node ids depend on.
    json twin = pipeline(config);
    twin["name"] = "twin";
    twin["id"] = "p1";
    // Runs after the renaming and before the pipeline is added, so the callback can override the
    // new name or id too.
    change(twin);
    config["pipelines"].push_back(twin);
    json session = config["sessions"][0];
    session["name"] = "s_twin";
    // 32 instead of 64 gives this session other streams than "s0". With equal streams and modes
    // the earlier session would hide it and cause a warning of its own.
    session["streams"][0]["width"] = 32;
    // The braces make a JSON array with one string, not a plain string.
    session["pipelines"] = {"twin"};
    config["sessions"].push_back(session);
}

// Adds a session with the first one's streams and pipelines and these modes (null: none).
void addSession(json& config, const std::string& name, const json& modes) {
    json session = config["sessions"][0];
    session["name"] = name;
    // The copy brings the modes of the first session along. Without this, a null argument would
    // keep them instead of leaving the field out.
    session.erase("modes");
    if (!modes.is_null()) {
        session["modes"] = modes;
    }
    config["sessions"].push_back(session);
}

// One way to break the base configuration and the problem line it must cause. The name becomes
// both the file name and the test name, so it has to be unique and made of characters that
// GoogleTest accepts.
struct CheckCase {
    const char* name;
    // Receives a fresh base configuration and edits it in place.
    std::function<void(json&)> change;
    // Expected in the problem line, together with the JSON path that the line names.
    const char* fragment;
    const char* path;
    const char* severity;
    // Exit status of the check: 1 when there is an error, 0 when there are just warnings.
    int status;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of raw
// bytes. It must stay in the namespace of CheckCase.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

// A change may cause further findings, since the test looks at the first output line that contains
// the fragment. Choose a fragment specific enough that no earlier line matches it.
const CheckCase kCases[] = {
    {"UnknownField", [](json& c) { pipeline(c)["nodes"][1]["tpye"] = "x"; },
     "unknown field \"tpye\"", "pipelines[0].nodes[1].tpye", "error", 1},
    {"WrongFieldType", [](json& c) { c["sessions"][0]["modes"] = "0"; }, "expected an array",
     "sessions[0].modes", "error", 1},
    {"DuplicateNodeId", [](json& c) { pipeline(c)["nodes"][1]["id"] = "isp0"; },
     "duplicate node id \"isp0\"", "pipelines[0].nodes[1].id", "error", 1},
    {"UnknownPipeline", [](json& c) { c["sessions"][0]["pipelines"].push_back("nope"); },
     "no pipeline is named \"nope\"", "sessions[0].pipelines[1]", "error", 1},
    {"EmptyPipeId", [](json& c) { pipeline(c)["id"] = ""; }, "the pipe id is empty",
     "pipelines[0].id", "error", 1},
    {"RootNotANode", [](json& c) { pipeline(c)["rootNodes"].push_back("ghost"); },
     "the root node \"ghost\" is not a node of this pipeline", "pipelines[0].rootNodes[1]", "error",
     1},
    {"RootWithoutCameraIndex", [](json& c) { pipeline(c)["nodes"][0]["params"] = json::object(); },
     "the root node has no camera index", "pipelines[0].nodes[0].params", "error", 1},
    // A string reads as camera 0 to the library: silently wrong, so it is refused.
    {"RootWithTextCameraIndex", [](json& c) { pipeline(c)["nodes"][0]["params"]["isp0"] = "1"; },
     "the root node has no camera index", "pipelines[0].nodes[0].params", "error", 1},
    {"LinkToMissingNode", [](json& c) { pipeline(c)["links"][0]["dstNode"] = "sink9"; },
     "dstNode \"sink9\" is not a node of this pipeline, so the link is never made; did you mean "
     "\"sink0\"",
     "pipelines[0].links[0].dstNode", "error", 1},
    {"LinkToMissingPort", [](json& c) { pipeline(c)["links"][0]["dstPort"] = "inn"; },
     "the node \"sink0\" has no input port \"inn\"", "pipelines[0].links[0].dstPort", "error", 1},
    {"UnknownNodeType", [](json& c) { pipeline(c)["nodes"][1]["type"] = "passthru"; },
     "unknown node type \"passthru\", so the pipeline cannot be configured; did you mean "
     "\"passthrough\"",
     "pipelines[0].nodes[1].type", "error", 1},
    {"TwoPipelinesOneStreamType",
     [](json& c) {
         // The copy keeps "preview_stream", so the two pipelines compete for one stream type.
         json twin = pipeline(c);
         twin["name"] = "preview_b";
         c["pipelines"].push_back(twin);
         // Both pipelines must be in the same session for the clash. Unlisted, the copy would
         // merely be an unused pipeline, as in the case "UnusedPipelineIsOnlyAWarning".
         c["sessions"][0]["pipelines"].push_back("preview_b");
     },
     "the pipelines \"preview\" and \"preview_b\" both serve preview_stream",
     "sessions[0].pipelines[1]", "error", 1},
    {"StreamNameOutsideTable", [](json& c) { pipeline(c)["stream"] = "preview"; },
     "the stream name \"preview\" is not in the stream-name table", "pipelines[0].stream", "error",
     1},
    {"MissingPriorityRecord", [](json& c) { c["priority"] = "fast"; },
     "the priority \"fast\" has no record in \"priorities\"", "priority", "error", 1},
    {"LinkCycle",
     [](json& c) {
         // Gives both nodes the ports that the way back needs, so the new link is sound in itself
         // and the cycle is what is wrong.
         pipeline(c)["nodes"][0]["inputs"] = {"in"};
         pipeline(c)["nodes"][1]["outputs"] = {"out"};
         // Four pairs that each start with a string become a JSON object, here the link from sink0
         // back to isp0.
         pipeline(c)["links"].push_back(
             {{"srcNode", "sink0"}, {"srcPort", "out"}, {"dstNode", "isp0"}, {"dstPort", "in"}});
     },
     "the links form a cycle isp0 -> sink0 -> isp0", "pipelines[0].links", "error", 1},
    {"UnusedPipelineIsOnlyAWarning",
     [](json& c) {
         json spare = pipeline(c);
         // Shares its stream type with "preview" but appears in no session, so there is no clash
         // and the status stays 0.
         spare["name"] = "spare";
         c["pipelines"].push_back(spare);
     },
     "no session uses this pipeline", "pipelines[1]", "warning", 0},
    // The host finds a node's params and cost by id alone, across pipelines.
    {"NodeIdSharedWithOtherType",
     [](json& c) { addTwinPipeline(c, [](json& t) { t["nodes"][1]["type"] = "facedetect"; }); },
     "the node id is also used in pipeline \"preview\" (pipelines[0].nodes[1], line ",
     "pipelines[1].nodes[1]", "error", 1},
    {"NodeIdSharedWithOtherParams",
     [](json& c) { addTwinPipeline(c, [](json& t) { t["nodes"][0]["params"]["isp0"] = 1; }); },
     "with a different params;", "pipelines[1].nodes[0]", "error", 1},
    // A simulated cost past 10 s would make a run all but endless.
    {"CostAboveTenSeconds",
     [](json& c) { pipeline(c)["nodes"][1]["params"]["cost_us"] = 9223372036854775807LL; },
     "cost_us 9223372036854775807 is more than 10000000 (10 s)",
     "pipelines[0].nodes[1].params.cost_us", "error", 1},
    {"NodeIdSharedWithOtherCost",
     [](json& c) { addTwinPipeline(c, [](json& t) { t["nodes"][0]["params"]["cost_us"] = 300; }); },
     "with a different cost_us;", "pipelines[1].nodes[0]", "error", 1},
    // The store takes the first session that fits; one without modes takes every mode.
    {"SessionWithoutModesLosesTheModesOfAnEarlierOne",
     [](json& c) { addSession(c, "any", nullptr); },
     "the earlier session \"s0\" has the same streams and takes mode 0, so in that mode this "
     "session is never matched",
     "sessions[1]", "warning", 0},
    {"SessionBehindOneWithoutModesIsNeverMatched",
     [](json& c) {
         // Without modes "s0" accepts every mode, including the mode 3 that the later session asks
         // for.
         c["sessions"][0].erase("modes");
         addSession(c, "late", {3});
     },
     "the earlier session \"s0\" has the same streams and accepts every mode, so this session is "
     "never matched",
     "sessions[1]", "warning", 0},
    {"SessionWhoseModesEarlierSessionsShareIsNeverMatched",
     [](json& c) {
         addSession(c, "one", {1});
         // No single earlier session covers modes 0 and 1: "s0" takes 0 and "one" takes 1. The
         // check has to combine them to see that nothing is left for this session.
         addSession(c, "both", {0, 1});
     },
     "the earlier sessions \"s0\", \"one\" have the same streams and accept all its modes",
     "sessions[2]", "warning", 0},
    {"MisnamedPluginIsOnlyAWarning",
     [](json& c) {
         // The double braces matter: one pair that starts with a string becomes the object
         // {"name": "Other"}.
         c["plugin"] = {{"name", "Other"}};
     },
     "a plugin named \"Other\" reaches no pipeline", "plugin.name", "warning", 0},
};

// The first line of `text` that contains `fragment`.
std::string lineWith(const std::string& text, const std::string& fragment) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(fragment) != std::string::npos) {
            return line;
        }
    }
    // An empty result also fails startsWithPlace, so a missing message shows up as a failed
    // expectation.
    return {};
}

// `line` is "<file>:<line>:<column>: <rest>...".
bool startsWithPlace(const std::string& line, const std::string& file, const std::string& rest) {
    // With position 0, rfind tests for a prefix and does not search the rest of the line.
    if (line.rfind(file + ":", 0) != 0) {
        return false;
    }
    size_t pos = file.size() + 1;
    // Two rounds, one for the line and one for the column. In "a.json:3:42: error" the first
    // consumes "3:" and the second "42:".
    for (int number = 0; number < 2; ++number) {
        const size_t digits = pos;
        // The cast is needed because isdigit is undefined for negative char values.
        while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) {
            ++pos;
        }
        // Rejects a number without digits and a number that is not followed by a colon.
        if (pos == digits || pos >= line.size() || line[pos] != ':') {
            return false;
        }
        ++pos;
    }
    // The extra character is the space before `rest`. `pos` is at most the length of the line
    // here, as compare requires, because the loop stepped past a colon that exists.
    return line.compare(pos, rest.size() + 1, " " + rest) == 0;
}

class CheckCaseTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckCaseTest, ReportsTheProblemWithItsPlaceAndStatus) {
    const CheckCase& c = GetParam();
    // Built anew for each case, so the changes do not add up.
    json config = baseConfig();
    c.change(config);
    // Indented output spreads the fields over several lines.
    const std::string file = writeTemp(std::string(c.name) + ".json", config.dump(2));

    const Outcome outcome = kivcam({"check", file});

    EXPECT_EQ(outcome.status, c.status) << outcome.out;
    // The line names the file, line and column, the severity and the JSON path.
    const std::string line = lineWith(outcome.out, c.fragment);
    // For "EmptyPipeId" the text after the place must begin with "error: pipelines[0].id: ". The
    // colon and space at the end stop a longer path from passing for a shorter one.
    EXPECT_TRUE(startsWithPlace(line, file, std::string(c.severity) + ": " + c.path + ": "))
        << outcome.out;
    // A file that passes with warnings gets a summary of the form "ok with", unlike the plain
    // "ok:" of a clean file.
    if (c.status == 0) {
        EXPECT_NE(outcome.out.find(": ok with "), std::string::npos) << outcome.out;
    }
}

// The generated test names are the case names, so a single case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(BrokenFiles, CheckCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A file that is no configuration file at all (endless, random, a directory) is one error line
// and a setup error, never an abort.
TEST(CheckTest, SpecialFilesAreOneErrorAndAStatusOfTwo) {
    const std::string kDevice =
        "not a regular file (a device, FIFO or socket); give the path of a readable "
        "configuration file";
    // The two devices never reach an end of file, so a check that tried to read them whole would
    // not finish. The first pair spells out its type so that the list can be deduced.
    for (const auto& [path, cause] :
         {std::pair<std::string, std::string>{"/dev/zero", kDevice},
          {"/dev/urandom", kDevice},
          {"/",
           "is a directory, not a configuration file; give the path of a JSON configuration "
           "file"}}) {
        SCOPED_TRACE(path);
        const ProcessOutcome outcome = runKivcamBinary({"check", path});
        EXPECT_EQ(outcome.status, 2) << outcome.err;
        // Compares the complete output: one error without line or column, then the totals. A
        // second finding or a stray line would fail here.
        EXPECT_EQ(outcome.out,
                  path + ": error: " + cause + "\n" + path + ": 1 error, 0 warnings\n");
    }
}

TEST(CheckTest, CleanFilePrintsOneLineSummary) {
    const std::string file = writeTemp("clean.json", baseConfig().dump(2));
    const Outcome outcome = kivcam({"check", file});
    EXPECT_EQ(outcome.status, 0);
    // The counts come from baseConfig(), so they change with it. The text also fixes singular and
    // plural: "1 link" but "2 nodes".
    EXPECT_EQ(outcome.out, file + ": ok: 1 session, 1 pipeline, 2 nodes, 1 link\n");
}

TEST(CheckTest, PlacesAProblemAtTheLineAndColumnOfItsField) {
    // Written by hand instead of dumped, because the expected position depends on the exact
    // layout.
    const std::string text =
        "{ \"priority\": \"default\", \"priorities\": [ { \"name\": \"default\" } ],\n"
        "  \"sessions\": [ { \"name\": \"s0\", \"pipelines\": [\"preview\",\n"
        "                                         \"missing\"] } ] }\n";
    const std::string file = writeTemp("placed.json", text);
    const Outcome outcome = kivcam({"check", file});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.out.find(file + ":3:42: error: sessions[0].pipelines[1]: "),
              std::string::npos)
        << outcome.out;
}

TEST(CheckTest, SyntaxErrorNamesItsPosition) {
    const std::string file = writeTemp("syntax.json", "{\n  \"sessions\": [ }\n");
    const Outcome outcome = kivcam({"check", file});
    EXPECT_EQ(outcome.status, 1);
    // Columns count from 1: the bracket is at 15, a space at 16 and the unexpected brace at 17.
    // The status is 1, as for other errors in the content, while a path that is no regular file
    // gives 2.
    EXPECT_NE(outcome.out.find(file + ":2:17: error: parse error"), std::string::npos)
        << outcome.out;
}

TEST(CheckTest, EveryProblemOfAFileIsReported) {
    json config = baseConfig();
    // Three unrelated errors in the pipe id, a link and a session, so none can be a consequence of
    // another.
    pipeline(config)["id"] = "";
    pipeline(config)["links"][0]["dstPort"] = "inn";
    config["sessions"][0]["pipelines"].push_back("nope");
    const Outcome outcome = kivcam({"check", writeTemp("several.json", config.dump(2))});
    EXPECT_EQ(outcome.status, 1);
    // The exact totals catch a check that stops at the first error as well as one that reports an
    // error twice.
    EXPECT_NE(outcome.out.find(": 3 errors, 0 warnings\n"), std::string::npos) << outcome.out;
}

TEST(CheckTest, SharedIdsAndSessionsThatStillMatchPassClean) {
    json config = baseConfig();
    addTwinPipeline(config, [](json&) {});  // the same nodes again: the host cannot mix them up
    addSession(config, "other_mode", {1});  // same streams, a mode nobody else takes
    const std::string file = writeTemp("shared_clean.json", config.dump(2));
    const Outcome outcome = kivcam({"check", file});
    EXPECT_EQ(outcome.status, 0);
    // The sessions are "s0", "s_twin" and "other_mode". Nodes and links count per pipeline, so ids
    // that occur in both count twice: 2 * 2 = 4 nodes. The plain "ok:" means no warnings.
    EXPECT_EQ(outcome.out, file + ": ok: 3 sessions, 2 pipelines, 4 nodes, 2 links\n");
}

// A change that makes the loader reject a field, with the fragments the output must contain and
// those it must not.
struct MaskCase {
    const char* name;
    std::function<void(json&)> change;
    std::vector<const char*> reported;
    // Findings drawn from a field the loader rejected: they would only echo its error.
    std::vector<const char*> hidden;
};

TEST(CheckTest, LoaderErrorHidesOnlyFindingsDrawnFromTheRejectedField) {
    const MaskCase cases[] = {
        {"UnknownField",
         [](json& c) {
             json& p = pipeline(c);
             // The loader rejects just this unknown field. The six faults set below sit in other
             // fields, so all of them must still be reported.
             p["extra"] = 1;
             p["id"] = "";
             p["stream"] = "preview";
             p["nodes"][1]["type"] = "passthru";
             p["rootNodes"] = {"ghost"};
             // Both ends of one link are broken, and a finding for one must not suppress the
             // other.
             p["links"][0]["srcPort"] = "outt";
             p["links"][0]["dstNode"] = "sink9";
         },
         {"pipelines[0].extra: unknown field \"extra\"", "the pipe id is empty",
          "the stream name \"preview\"", "unknown node type \"passthru\"",
          "the root node \"ghost\" is not a node", "no output port \"outt\"",
          "dstNode \"sink9\" is not a node"},
         {}},
        {"RejectedNodeList",
         [](json& c) {
             // With the list unreadable, "no nodes" and the failed lookups of isp0 and sink0 would
             // follow from this one error. The empty pipe id does not depend on the nodes and must
             // still appear.
             pipeline(c)["nodes"] = 5;
             pipeline(c)["id"] = "";
         },
         {"pipelines[0].nodes: expected an array", "the pipe id is empty"},
         {"the pipeline has no nodes", "is not a node of this pipeline"}},
        {"RejectedNodeId",
         [](json& c) { pipeline(c)["nodes"][1]["id"] = 7; },
         {"pipelines[0].nodes[1].id: expected a string"},
         {"the node has no id", "dstNode \"sink0\" is not a node"}},
    };
    for (const MaskCase& c : cases) {
        json config = baseConfig();
        c.change(config);
        const Outcome outcome =
            kivcam({"check", writeTemp(std::string("mask_") + c.name + ".json", config.dump(2))});
        // Each case contains a loader error, so the check fails whichever findings are hidden.
        EXPECT_EQ(outcome.status, 1) << c.name;
        for (const char* fragment : c.reported) {
            EXPECT_NE(outcome.out.find(fragment), std::string::npos)
                << c.name << ": " << fragment << "\n"
                << outcome.out;
        }
        for (const char* fragment : c.hidden) {
            EXPECT_EQ(outcome.out.find(fragment), std::string::npos)
                << c.name << ": " << fragment << "\n"
                << outcome.out;
        }
    }
}

TEST(CheckTest, ByteOrderMarkDoesNotShiftPositions) {
    // The text starts with the three bytes of a UTF-8 byte order mark. In both cases the reported
    // character is the third one after it; counting the mark's bytes would give column 6 instead
    // of 3. A wrong value in an object is placed at its key, here the opening quote of "sessions".
    const struct {
        const char* text;
        const char* place;
    } cases[] = {
        {"\xEF\xBB\xBF{ \"sessions\": 3 }", ":1:3: error: sessions: expected an array"},
        {"\xEF\xBB\xBF{ , }", ":1:3: error: parse error"},
    };
    for (const auto& c : cases) {
        const std::string file = writeTemp("bom.json", c.text);
        const Outcome outcome = kivcam({"check", file});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.out.find(file + c.place), std::string::npos) << outcome.out;
    }
}

// --json prints the same diagnostics as records; the text is each record formatted.
TEST(CheckTest, JsonHoldsTheDiagnosticRecords) {
    // Two errors from different stages: the port is found by the checker, the extra session field
    // by the loader.
    json config = baseConfig();
    pipeline(config)["links"][0]["dstPort"] = "inn";
    config["sessions"][0]["extra"] = 1;
    const std::string file = writeTemp("check_json.json", config.dump(2));
    // Both runs read the same file, so the text output can be compared with the records further
    // down.
    const ProcessOutcome text = runKivcamBinary({"check", file});
    const ProcessOutcome outcome = runKivcamBinary({"check", "--json", file});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(text.status, 1);
    // With exceptions off, invalid output yields a discarded value. The assertion below then fails
    // and shows the output, where an exception would hide it.
    const json report = json::parse(outcome.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << outcome.out;
    EXPECT_EQ(report.at("file"), file);
    EXPECT_EQ(report.at("ok"), false);
    EXPECT_EQ(report.at("errors"), 2);
    EXPECT_EQ(report.at("warnings"), 0);
    // Counts are filled in even though the check failed.
    EXPECT_EQ(report.at("nodes"), 2);
    ASSERT_EQ(report.at("diagnostics").size(), 2u);
    // The loader's record comes first, ahead of what the checker found.
    const json& loader = report.at("diagnostics")[0];
    EXPECT_EQ(loader.at("path"), "sessions[0].extra");
    EXPECT_EQ(loader.at("severity"), "error");
    EXPECT_EQ(loader.at("message"), "unknown field \"extra\"");
    EXPECT_EQ(loader.at("hint"), "expected one of: name, modes, streams, pipelines");
    const json& checker = report.at("diagnostics")[1];
    EXPECT_EQ(checker.at("path"), "pipelines[0].links[0].dstPort");
    // The subject shows the link as written in the file, including the port name "inn" that does
    // not exist.
    EXPECT_EQ(checker.at("subject"), "pipeline \"preview\", link isp0:out -> sink0:inn");
    EXPECT_GT(checker.at("line"), 0);
    EXPECT_GT(checker.at("column"), 0);
    // Each text line is its record: place, severity, path, subject, message, hint.
    for (const json& d : report.at("diagnostics")) {
        // Rebuilds the text line from the record. "error" can be fixed here because the report has
        // no warnings.
        std::string line = file + ":" + std::to_string(d.at("line").get<int>()) + ":" +
                           std::to_string(d.at("column").get<int>()) +
                           ": error: " + d.at("path").get<std::string>() + ": ";
        // An empty subject is left out together with its separator, so the message follows the
        // path directly.
        if (!d.at("subject").get<std::string>().empty()) {
            line += d.at("subject").get<std::string>() + ": ";
        }
        line += d.at("message").get<std::string>() + "; " + d.at("hint").get<std::string>();
        // The newline in the search makes sure that the text line ends with the hint.
        EXPECT_NE(text.out.find(line + "\n"), std::string::npos) << line << "\n" << text.out;
    }
    // A file that is not JSON: one record without a path.
    const ProcessOutcome broken =
        runKivcamBinary({"check", "--json", writeTemp("check_json_broken.json", "{ \"a\": ")});
    const json parseError = json::parse(broken.out, nullptr, false);
    ASSERT_TRUE(parseError.is_object()) << broken.out;
    // The path is present but null, so a reader of the JSON can tell "no path" from a path to a
    // field.
    EXPECT_TRUE(parseError.at("diagnostics")[0].at("path").is_null());
    EXPECT_EQ(parseError.at("diagnostics")[0].at("line"), 1);
}

TEST(CheckTest, EveryExampleAndTheBuiltInConfigurationPass) {
    std::vector<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(examplesDir())) {
        if (entry.path().extension() == ".json") {
            listed.push_back(entry.path().filename().string());
        }
    }
    // Directory iteration has no defined order, so both lists are sorted before they are compared.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> known = exampleFiles();
    std::sort(known.begin(), known.end());
    // Equality works both ways: it catches an example file missing from the list and a listed file
    // that no longer exists.
    EXPECT_EQ(listed, known) << "the example list of the tests is out of date";

    for (const std::string& name : exampleNames()) {
        const Outcome outcome = kivcam({"check", example(name)});
        EXPECT_EQ(outcome.status, 0) << name << "\n" << outcome.out;
        // Stricter than the status: a file with warnings also returns 0 but prints "ok with",
        // which does not match.
        EXPECT_NE(outcome.out.find(": ok: "), std::string::npos) << outcome.out;
    }
    // Without a file argument the command checks the built-in configuration.
    const Outcome builtIn = kivcam({"check"});
    EXPECT_EQ(builtIn.status, 0) << builtIn.out;
    // The output must begin with this text: the built-in name takes the place of the path, and the
    // plain "ok: " rules out warnings.
    EXPECT_EQ(builtIn.out.rfind("<built-in preview_capture_fd.json>: ok: ", 0), 0u) << builtIn.out;
}

}  // namespace
}  // namespace kiv::kivcam::test
