#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/ConfigurationManager.h"
#include "host/services/HostConfig.h"
#include "host/services/HostUtils.h"

namespace kiv {
namespace {

// Line numbers matter: the location test points into this text.
const char* const kGoodConfig = R"({
  "priority": "default",
  "priorities": [ { "name": "default" } ],
  "plugin": { "name": "KivPlugin",
              "cases": [ { "name": "fd", "src_node": "fd0", "dst_node": "cap_FaceDetect",
                           "flags": 18446744073709551615, "priority": -2, "nodes": ["a"] } ] },
  "sessions": [
    { "name": "preview_capture", "modes": [0],
      "streams": [ { "dir": 0, "width": 1920, "height": 1080, "fmt": 35 } ],
      "pipelines": ["preview"] }
  ],
  "pipelines": [
    { "name": "preview", "type": "realtime", "id": "p0", "stream": "preview_stream",
      "rootNodes": ["isp0"],
      "nodes": [
        { "type": "passthrough", "id": "isp0", "outputs": ["out"],
          "params": { "isp0": 0, "scale": 1.5, "on": true, "label": "x", "list": [1, [2]],
                      "nested": { "k": 3 } } },
        { "type": "passthrough", "id": "sink0", "inputs": ["in"], "attr": -7 } ],
      "links": [ { "srcNode": "isp0", "srcPort": "out", "dstNode": "sink0", "dstPort": "in" } ] }
  ]
}
)";

class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override { host::resetHost(); }
    void TearDown() override { host::resetHost(); }

    static std::shared_ptr<ConfigurationManager> store() {
        return ConfigurationManager::getInstance();
    }
};

TEST_F(ConfigStoreTest, LoadsEveryRecordOfAGoodFile) {
    const host::LoadResult loaded = host::loadConfigText(kGoodConfig, "good.json");
    ASSERT_TRUE(loaded.ok) << (loaded.errors.empty() ? "" : loaded.errors[0]);
    auto pipeline = store()->getPipelineInfo("preview");
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->id, "p0");
    EXPECT_EQ(pipeline->stream, "preview_stream");
    EXPECT_EQ(pipeline->rootNodes, std::vector<std::string>{"isp0"});
    ASSERT_EQ(pipeline->nodes.size(), 2u);
    EXPECT_EQ(pipeline->nodes[1].attr, -7);
    EXPECT_EQ(pipeline->nodes[1].inputs, std::vector<std::string>{"in"});
    ASSERT_EQ(pipeline->links.size(), 1u);
    EXPECT_EQ(pipeline->links[0].dstPort, "in");

    const parser_data_t& params = pipeline->nodes[0].params;
    EXPECT_EQ(params.children.at("isp0").intValue, 0);
    EXPECT_DOUBLE_EQ(params.children.at("scale").auxValue, 1.5);
    EXPECT_EQ(params.children.at("on").flag, 1);
    EXPECT_EQ(params.children.at("label").strValue, "x");
    ASSERT_EQ(params.children.at("list").items.size(), 2u);
    EXPECT_EQ(params.children.at("list").items[1].items.at(0).intValue, 2);
    EXPECT_EQ(params.children.at("nested").children.at("k").intValue, 3);

    auto plugin = store()->getPluginInfo("KivPlugin");
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->cases.size(), 1u);
    EXPECT_EQ(plugin->cases[0].flags, UINT64_MAX);
    EXPECT_EQ(plugin->cases[0].priority, -2);
    EXPECT_EQ(plugin->cases[0].dst_node, "cap_FaceDetect");
    EXPECT_EQ(store()->getPluginInfo("OtherPlugin"), nullptr);

    EXPECT_EQ(store()->matchPriority(), "default");
    EXPECT_NE(store()->getPriorityInfo("default"), nullptr);
    EXPECT_EQ(store()->getPriorityInfo("fast"), nullptr);
    EXPECT_EQ(store()->getSessionInfo("preview_capture")->pipelines,
              std::vector<std::string>{"preview"});
    EXPECT_EQ(store()->getSessionInfo("nope"), nullptr);
    EXPECT_EQ(store()->getPipelineInfo("nope"), nullptr);
}

TEST_F(ConfigStoreTest, ParsedConfigKnowsWhereEachElementBegan) {
    const host::ParseResult parsed = host::parseConfigText(kGoodConfig, "good.json");
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.config.locationOf("pipelines[0].nodes[1]").line, 19);
    EXPECT_EQ(parsed.config.locationOf("pipelines[0].nodes[1]").column, 9);
    EXPECT_EQ(parsed.config.locationOf("pipelines[0].links[0].dstNode").line, 20);
    // A path without an entry of its own falls back to its closest enclosing element.
    EXPECT_EQ(parsed.config.locationOf("sessions[0].missing").line, 8);
    // Parsing installs nothing.
    EXPECT_EQ(store()->getPipelineInfo("preview"), nullptr);
}

struct BrokenFile {
    const char* name;
    const char* text;
    // Every problem the file must produce, as substrings of the messages, in order.
    std::vector<std::string> expected;
};

class BrokenFileTest : public ConfigStoreTest, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(BrokenFileTest, ReportsEveryProblemAndKeepsTheStore) {
    ASSERT_TRUE(host::loadConfigText(kGoodConfig, "good.json").ok);
    const host::LoadResult loaded = host::loadConfigText(GetParam().text, "bad.json");
    EXPECT_FALSE(loaded.ok);
    ASSERT_EQ(loaded.errors.size(), GetParam().expected.size())
        << ::testing::PrintToString(loaded.errors);
    for (size_t i = 0; i < loaded.errors.size(); ++i) {
        EXPECT_NE(loaded.errors[i].find(GetParam().expected[i]), std::string::npos)
            << "message: " << loaded.errors[i] << "\nwanted: " << GetParam().expected[i];
    }
    // Nothing of the bad file was installed; the earlier configuration is intact.
    EXPECT_EQ(store()->matchSession({{0, 1920, 1080, 35, 0}}, 0), "preview_capture");
    EXPECT_NE(store()->getPipelineInfo("preview"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenFileTest,
    ::testing::Values(
        BrokenFile{"ParseError",
                   "{\n  \"priority\": \"default\"\n  \"sessions\": []\n}\n",
                   {"bad.json:3:3: parse error: syntax error"}},
        BrokenFile{"TruncatedFile", "{\n  \"sessions\": [\n", {"bad.json:3:1: parse error"}},
        BrokenFile{"UnknownField",
                   "{\n \"pipelines\": [ { \"name\": \"p\", \"nodes\": [ {},\n"
                   "   { \"id\": \"n\", \"outptus\": [\"out\"] } ] } ]\n}",
                   {"bad.json:3:17: pipelines[0].nodes[1].outptus: unknown field \"outptus\" "
                    "(expected one of: type, id, desc, attr, inputs, outputs, params)"}},
        BrokenFile{"WrongType",
                   R"({ "sessions": [ { "name": "s", "pipelines": ["a", 5] } ] })",
                   {"sessions[0].pipelines[1]: expected a string, got number 5"}},
        BrokenFile{"OutOfRange",
                   R"({ "sessions": [ { "streams": [ { "width": -1, "dir": 2147483648 } ] } ] })",
                   {"bad.json:1:34: sessions[0].streams[0].width: expected an unsigned 32-bit "
                    "integer, got number -1",
                    "bad.json:1:47: sessions[0].streams[0].dir: expected a 32-bit integer, got "
                    "number 2147483648"}},
        BrokenFile{
            "NotAnObject", "[1, 2]", {"bad.json:1:1: (root): expected an object, got an array"}},
        BrokenFile{"DuplicateName",
                   R"({ "pipelines": [ { "name": "preview" }, { "name": "preview" } ] })",
                   {"pipelines[1].name: duplicate pipeline \"preview\" (first at "
                    "pipelines[0].name)"}},
        BrokenFile{"DuplicateNodeAndPort",
                   R"({ "pipelines": [ { "nodes": [ { "id": "a", "inputs": ["in", "in"] },
                                                   { "id": "a" } ] } ] })",
                   {"pipelines[0].nodes[0].inputs[1]: duplicate input port \"in\"",
                    "pipelines[0].nodes[1].id: duplicate node id \"a\""}},
        BrokenFile{"DuplicateField",
                   R"({ "priority": "a", "priority": "b" })",
                   {"bad.json:1:20: priority: duplicate field \"priority\""}},
        BrokenFile{"SeveralProblems",
                   R"({ "sesions": [],
                        "plugin": { "cases": [ { "flags": "x" } ] },
                        "pipelines": [ { "links": [ { "srcNode": 1 } ] } ] })",
                   {"bad.json:1:3: sesions: unknown field",
                    "bad.json:2:50: plugin.cases[0].flags: expected an unsigned 64-bit integer, "
                    "got string \"x\"",
                    "bad.json:3:55: pipelines[0].links[0].srcNode: expected a string, got "
                    "number 1"}}),
    [](const ::testing::TestParamInfo<BrokenFile>& p) { return std::string(p.param.name); });

TEST_F(ConfigStoreTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    constexpr int kDepth = 100000;
    const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
    const std::string params =
        R"({ "pipelines": [ { "nodes": [ { "params": )" + nested + " } ] } ] }";
    host::ParseResult parsed = host::parseConfigText(params, "deep.json");
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_NE(parsed.errors[0].find("expected at most 64 levels of nesting in params"),
              std::string::npos);
    parsed = host::parseConfigText(nested, "deep.json");
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_NE(parsed.errors[0].find("(root): expected an object, got an array"), std::string::npos);
}

TEST_F(ConfigStoreTest, MissingFileIsAnError) {
    const host::LoadResult loaded = host::loadConfigFile("/nonexistent/kiv.json");
    EXPECT_FALSE(loaded.ok);
    ASSERT_EQ(loaded.errors.size(), 1u);
    EXPECT_NE(loaded.errors[0].find("/nonexistent/kiv.json: cannot open file"), std::string::npos);
}

TEST_F(ConfigStoreTest, StoreCanBeMissing) {
    host::setConfigStoreAvailable(false);
    EXPECT_EQ(ConfigurationManager::getInstance(), nullptr);
    host::setConfigStoreAvailable(true);
    EXPECT_NE(ConfigurationManager::getInstance(), nullptr);
}

struct MatchCase {
    const char* name;
    std::vector<stream_t> streams;
    int mode;
    const char* expected;
};

class MatchSessionTest : public ConfigStoreTest, public ::testing::WithParamInterface<MatchCase> {
protected:
    void SetUp() override {
        ConfigStoreTest::SetUp();
        const stream_t a{0, 1920, 1080, 35, 0};
        const stream_t b{1, 4000, 3000, 33, 0};
        host::HostConfig config;
        config.sessions = {{"only_a", {0}, {a}, {"p"}},
                           {"a_and_b", {0, 1}, {a, b}, {"p"}},
                           {"any_mode", {}, {b, a}, {"p"}},
                           {"twice_a", {2}, {a, a}, {"p"}}};
        host::setConfig(config);
    }
};

TEST_P(MatchSessionTest, FirstSessionInFileOrderWhoseModesAndStreamsFit) {
    EXPECT_EQ(store()->matchSession(GetParam().streams, GetParam().mode), GetParam().expected);
}

const stream_t kA{0, 1920, 1080, 35, 0};
const stream_t kB{1, 4000, 3000, 33, 0};

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchSessionTest,
    ::testing::Values(MatchCase{"OneStream", {kA}, 0, "only_a"},
                      MatchCase{"ExtraIsIgnored", {{0, 1920, 1080, 35, 9}}, 0, "only_a"},
                      MatchCase{"OrderDoesNotMatter", {kB, kA}, 1, "a_and_b"},
                      MatchCase{"NoModesMeansEveryMode", {kA, kB}, 5, "any_mode"},
                      MatchCase{"ModeMustBeListed", {kA}, 1, ""},
                      MatchCase{"RepeatedStreamsCount", {kA, kA}, 2, "twice_a"},
                      MatchCase{"MultisetNotSet", {kA}, 2, ""},
                      MatchCase{"SizeMatters", {{0, 1280, 720, 35, 0}}, 0, ""},
                      MatchCase{"NoStreams", {}, 0, ""}),
    [](const ::testing::TestParamInfo<MatchCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kiv
