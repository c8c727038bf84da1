// kivcam test: every scenario on every session of the examples, run by the binary, with a
// verdict and the figure behind it; a session that cannot be created fails the run.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/services/HostConfig.h"
#include "tests/kivcam/KivCamProcess.h"
#include "tests/kivcam/KivCamTestUtil.h"

namespace kiv::kivcam::test {
namespace {

using nlohmann::json;

// These are the names in the order in which kivcam reports them. There are 16, ten queue depths
// and six others, and the totals expected further down, 16 and 17, depend on that count. Adding a
// scenario means changing this list and those totals together.
const std::vector<std::string> kScenarios = {"queue depth 1",
                                             "queue depth 2",
                                             "queue depth 3",
                                             "queue depth 5",
                                             "queue depth 8",
                                             "queue depth 13",
                                             "queue depth 21",
                                             "queue depth 34",
                                             "queue depth 55",
                                             "queue depth 89",
                                             "unbalanced calls",
                                             "stop with nothing queued",
                                             "stop with frames in flight",
                                             "100 create/start/stop/destroy",
                                             "cancelled frames",
                                             "every stream type"};

// The parameter is the bare file name of an example; example() turns it into the path to pass on.
class ComplianceExampleTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ComplianceExampleTest, EverySessionPassesEveryScenario) {
    const ProcessOutcome outcome = runKivcamBinary({"test", example(GetParam()), "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const json results = json::parse(outcome.out, nullptr, false);
    ASSERT_TRUE(results.is_object()) << outcome.out;
    EXPECT_EQ(results.at("ok"), true);

    // The test reads the same file with the host's own parser to learn how many sessions it has,
    // so a session that kivcam skipped would show up as a wrong count.
    const host::ParseResult parsed = host::parseConfigFile(example(GetParam()));
    ASSERT_EQ(results.at("sessions").size(), parsed.config.sessions.size());
    for (const json& session : results.at("sessions")) {
        std::vector<std::string> names;
        for (const json& scenario : session.at("scenarios")) {
            // The conversion to a string throws if the field is of another type, which also fails
            // the test.
            names.push_back(scenario.at("scenario"));
            EXPECT_EQ(scenario.at("pass"), true) << scenario.dump();
            // A pass without a figure is not enough: each verdict must come with the measurement
            // behind it.
            EXPECT_FALSE(scenario.at("figure").get<std::string>().empty());
        }
        // Comparing the whole list catches a missing, repeated, extra or reordered scenario in any
        // session.
        EXPECT_EQ(names, kScenarios);
        EXPECT_FALSE(session.at("streams").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, ComplianceExampleTest, ::testing::ValuesIn(exampleNames()),
                         [](const auto& param) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the part from the first dot on is cut: "video.json"
                             // becomes "video". Two examples that differ only after the dot would
                             // clash.
                             return param.param.substr(0, param.param.find('.'));
                         });

// Checks the table meant for people, column widths included. The figure for depth 89 follows from
// the numbers: 178 frames per stream is twice the depth, and two streams make 356. The last line
// counts 16 scenarios because --session leaves one session.
TEST(ComplianceTest, TablePerSessionWithVerdictsAndFigures) {
    const ProcessOutcome outcome =
        runKivcamBinary({"test", example("video.json"), "--session", "video_1080p"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    for (const char* text :
         {"session \"video_1080p\", mode 1 (preview_stream, video_stream)",
          "  scenario                        result  figure",
          "  queue depth 89                  pass    178 frames per stream: 356/356 accounted",
          "  100 create/start/stop/destroy   pass    100 cycles: threads ",
          "video.json: 16 scenarios on 1 session: 16 passed, 0 failed"}) {
        EXPECT_NE(outcome.out.find(text), std::string::npos) << text << "\n" << outcome.out;
    }
    // The other session must not appear anywhere, not even as skipped.
    EXPECT_EQ(outcome.out.find("video_4k"), std::string::npos);
}

// The failure is a finding of the test and not a setup error, so the status is 1 and the sessions
// that can be created still run.
TEST(ComplianceTest, SessionThatCannotBeCreatedFails) {
    // "late" has the streams of "first", which accepts every mode: the store never makes it.
    const std::string file = writeTemp("compliance_shadowed.json", R"({
      "priority": "default", "priorities": [ { "name": "default" } ],
      "sessions": [
        { "name": "first", "streams": [ { "width": 64, "height": 48, "fmt": 35 } ],
          "pipelines": ["p"] },
        { "name": "late", "modes": [3], "streams": [ { "width": 64, "height": 48, "fmt": 35 } ],
          "pipelines": ["p"] } ],
      "pipelines": [ { "name": "p", "id": "p0", "stream": "preview_stream", "rootNodes": ["a"],
                       "nodes": [ { "type": "passthrough", "id": "a", "params": { "a": 0 } } ] } ] })");
    const ProcessOutcome outcome = runKivcamBinary({"test", file});
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    // A session that cannot be created gets this single row in place of its scenarios.
    EXPECT_NE(outcome.out.find("  create                          FAIL    "), std::string::npos)
        << outcome.out;
    // "first" adds its 16 scenarios, all passed, and "late" adds only the failed create row, which
    // makes 17.
    EXPECT_NE(outcome.out.find("17 scenarios on 2 sessions: 16 passed, 1 failed"),
              std::string::npos)
        << outcome.out;
}

TEST(ComplianceTest, ConfigurationWithCheckErrorsIsRefused) {
    // The session lists two pipelines, but only "p" is defined, so the reference to "missing" is
    // the error that check finds.
    const std::string file = writeTemp("compliance_broken.json", R"({
      "priority": "default", "priorities": [ { "name": "default" } ],
      "sessions": [ { "name": "s", "streams": [ { "width": 64, "height": 48, "fmt": 35 } ],
                      "pipelines": ["p", "missing"] } ],
      "pipelines": [ { "name": "p", "id": "p0", "stream": "preview_stream", "rootNodes": ["a"],
                       "nodes": [ { "type": "passthrough", "id": "a", "params": { "a": 0 } } ] } ] })");
    const ProcessOutcome outcome = runKivcamBinary({"test", file});
    // Status 2 sets a refused configuration apart from a scenario that failed, which gives 1.
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("no pipeline is named \"missing\""), std::string::npos)
        << outcome.err;
    // The refusal comes before any table is printed, so stdout stays empty.
    EXPECT_EQ(outcome.out, "");
}

}  // namespace
}  // namespace kiv::kivcam::test
