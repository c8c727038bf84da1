// The smaller commands and conventions of kivcam: list, test --list/--scenario, several files
// for check, standard input, a directory as CONFIG, the schema version of every JSON output.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/kivcam/KivCamTestUtil.h"

namespace kiv::kivcam::test {
namespace {

using json = nlohmann::json;

// The text form is checked on a named example, the JSON form on the configuration that list uses
// when no file is given.
TEST(CommandsTest, ListShowsSessionsWithModesAndStreamsAndPipelinesWithTypeAndCameras) {
    const Outcome text = kivcam({"list", example("portrait_plugins.json")});
    ASSERT_EQ(text.status, 0) << text.err;
    // The match includes the double spaces between the columns, so a change of layout fails here
    // as well as a change of content.
    EXPECT_NE(text.out.find("portrait  modes 10, 15  streams 0:1920x1080:35, 0:4000x3000:35"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("portrait_capture  offline  stream yuv_capture_stream (type 9)  "
                            "cameras 0"),
              std::string::npos)
        << text.out;
    const Outcome listed = kivcam({"list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const json built = json::parse(listed.out);
    ASSERT_FALSE(built["sessions"].empty());
    EXPECT_EQ(built["pipelines"][0]["cameras"], json::array({0, 1})) << listed.out;
}

TEST(CommandsTest, TestListsItsScenariosAndRunsOneByName) {
    const Outcome names = kivcam({"test", "--list"});
    ASSERT_EQ(names.status, 0);
    // The newline is part of the match: the name must end its line, with nothing after it.
    EXPECT_NE(names.out.find("stop with nothing queued\n"), std::string::npos) << names.out;
    // The name is passed exactly as --list prints it, spaces included, as a single argument.
    const Outcome one = kivcam({"test", "--scenario", "stop with nothing queued", "--json"});
    ASSERT_EQ(one.status, 0) << one.err;
    const json result = json::parse(one.out);
    for (const json& session : result["sessions"]) {
        // One entry per session shows that the filter applies to all sessions, and it guards the
        // index on the next line.
        ASSERT_EQ(session["scenarios"].size(), 1u) << one.out;
        EXPECT_EQ(session["scenarios"][0]["scenario"], "stop with nothing queued");
    }
    // An unknown name is a setup error with status 2, not an empty run that passes.
    const Outcome unknown = kivcam({"test", "--scenario", "fly"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no scenario named \"fly\""), std::string::npos) << unknown.err;
}

// The good file alone would give 0 and the broken one gives 1, so the common status is 1. The good
// file comes first, so an error in a later file must still count.
TEST(CommandsTest, CheckTakesSeveralFilesAndExitsWithTheWorst) {
    const std::string broken = writeTemp("broken_check.json", "{ \"sessions\": 3 }");
    const Outcome both = kivcam({"check", example("video.json"), broken, "--json"});
    EXPECT_EQ(both.status, 1);
    const json result = json::parse(both.out);
    // The results keep the order of the command line, which the two indices below rely on.
    ASSERT_EQ(result["files"].size(), 2u);
    EXPECT_TRUE(result["files"][0]["ok"]);
    EXPECT_FALSE(result["files"][1]["ok"]);
    // The overall verdict is false as soon as one file fails, though the first is fine.
    EXPECT_FALSE(result["ok"]);
}

TEST(CommandsTest, DashReadsTheConfigurationFromStandardInput) {
    std::ifstream file(example("video.json"));
    std::stringstream text;
    text << file.rdbuf();
    std::istringstream input(text.str());
    // Swapping the buffer works because kivcam() runs inside the test process and reads the same
    // std::cin. The old buffer is kept so that it can be put back.
    std::streambuf* saved = std::cin.rdbuf(input.rdbuf());
    const Outcome checked = kivcam({"check", "-"});
    // Must happen before input goes out of scope, or std::cin would be left pointing at a
    // destroyed buffer and later tests would read from it.
    std::cin.rdbuf(saved);
    EXPECT_EQ(checked.status, 0) << checked.out;
    // "<stdin>" takes the place of the file name in the report.
    EXPECT_NE(checked.out.find("<stdin>: ok: 2 sessions"), std::string::npos) << checked.out;
}

TEST(CommandsTest, ADirectoryAsConfigIsASetupErrorThatSaysSo) {
    const std::string dir = tempPath("a_directory");
    // Does nothing if an earlier run left the directory behind, so the test can be repeated.
    std::filesystem::create_directories(dir);
    for (const char* command : {"check", "run", "test", "list", "graph"}) {
        SCOPED_TRACE(command);
        const Outcome outcome = kivcam({command, dir});
        // The status is 2 for check and graph as well: a directory cannot be read as a
        // configuration, so there is nothing to report findings on.
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE((outcome.out + outcome.err).find(dir + ": error: is a directory"),
                  std::string::npos)
            << outcome.out << outcome.err;
    }
    std::filesystem::remove_all(dir);
}

TEST(CommandsTest, TestOfAFileWithCheckErrorsDoesNotAdviseAForceItLacks) {
    // The node type "nosuch" is the intended error; the names that the session, pipeline and root
    // node refer to all exist, so no missing reference gets in the way.
    const std::string file = writeTemp("unknown_type.json", R"({
      "priority": "default", "priorities": [ { "name": "default" } ],
      "sessions": [ { "name": "s", "streams": [ { "width": 64, "height": 48, "fmt": 35 } ],
                      "pipelines": ["p"] } ],
      "pipelines": [ { "name": "p", "id": "p0", "stream": "preview_stream", "rootNodes": ["a"],
                       "nodes": [ { "type": "nosuch", "id": "a", "params": { "a": 0 } } ] } ] })");
    const Outcome outcome = kivcam({"test", file});
    EXPECT_EQ(outcome.status, 2);
    // Checks for absence: the advice may name only options that test accepts.
    EXPECT_EQ(outcome.err.find("--force"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("fix them first"), std::string::npos) << outcome.err;
}

TEST(CommandsTest, EveryJsonOutputStartsWithItsSchemaVersion) {
    // check appears without files and with two, since both forms must give the same kind of
    // top-level object. The run is cut to one frame to keep it short.
    const std::vector<std::vector<std::string>> commands = {
        {"check", "--json"},
        {"check", "--json", example("video.json"), example("portrait_plugins.json")},
        {"list", "--json"},
        {"run", "--json", "--frames", "1", "--fps", "0"},
        {"test", "--json", "--scenario", "stop with nothing queued"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const Outcome outcome = kivcam(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        // ordered_json keeps the keys in the order of the text. Plain json sorts them by name, so
        // "files" would come before "schema_version" and the check of the first key would mean
        // nothing.
        const nlohmann::ordered_json result = nlohmann::ordered_json::parse(outcome.out);
        // key() on the iterator below is valid only for an object, so anything else has to stop
        // the test here.
        ASSERT_TRUE(result.is_object());
        EXPECT_EQ(result.begin().key(), "schema_version");
        EXPECT_EQ(result["schema_version"], 1);
    }
}

}  // namespace
}  // namespace kiv::kivcam::test
