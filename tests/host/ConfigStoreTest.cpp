/*
 * Exercises the configuration path of the host: JSON text is parsed into a HostConfig with located
 * diagnostics, installed in the ConfigurationManager store, and read back by name or by stream
 * match. host::parseConfigText and parseConfigFile only return a result, while loadConfigText and
 * loadConfigFile report the outcome of also installing it. The store is state shared by the whole
 * process, so the common fixture resets the host before and after each test. The bad inputs come
 * as tables, which check that a refused file names each problem and leaves the earlier
 * configuration in force.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

// Base of the fixtures here. The reset in SetUp keeps a test independent of whatever ran before it
// in the process; the one in TearDown keeps a configuration installed here from leaking into other
// test files of the same binary.
class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override { host::resetHost(); }
    void TearDown() override { host::resetHost(); }

    // Asks for the instance on each call instead of caching it, because the answer can change
    // during a test: it is null while the store is switched off, see StoreCanBeMissing.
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

    // Each JSON kind lands in its own field of parser_data_t: integers in intValue, fractions in
    // auxValue, true as flag 1, strings in strValue, arrays in items and objects in children. The
    // lookups use at(), which throws on a missing key, so a dropped parameter fails the test
    // instead of reading as a default value. In the list [1, [2]], items[1] is itself an array,
    // and its first item holds the 2.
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
    // The text holds 18446744073709551615, which is 2^64 - 1. Reading it through a signed integer
    // or a double would not keep the value, so this shows that the field is read as unsigned
    // 64-bit.
    EXPECT_EQ(plugin->cases[0].flags, UINT64_MAX);
    EXPECT_EQ(plugin->cases[0].priority, -2);
    EXPECT_EQ(plugin->cases[0].dst_node, "cap_FaceDetect");
    // A plugin is found by its name; asking for another name gives null even though exactly one
    // plugin is configured.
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

// One diagnostic a broken file must produce: its place (line 0: not checked), its JSON path
// (nullptr: a problem of the whole text) and a part of its message.
struct Expected {
    int line;
    int column;
    const char* path;
    const char* message;
};

// One row of the table below. The name becomes the suffix of the test's name, so it has to be
// unique and made of letters, digits or underscores. The text is a C string and ends at its first
// NUL; inputs with NUL bytes inside are therefore covered by AnyInputGivesLocatedDiagnostics,
// which builds std::string values.
struct BrokenFile {
    const char* name;
    const char* text;
    // Every problem the file must produce, in order.
    std::vector<Expected> expected;
};

// WithParamInterface is used instead of TestWithParam because ConfigStoreTest already derives from
// ::testing::Test, and a second Test base would make the class ambiguous.
class BrokenFileTest : public ConfigStoreTest, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(BrokenFileTest, ReportsEveryProblemAndKeepsTheStore) {
    // A valid configuration goes in first, so that the checks at the end can tell a store left
    // alone from one that was cleared or half replaced.
    ASSERT_TRUE(host::loadConfigText(kGoodConfig, "good.json").ok);
    const host::LoadResult loaded = host::loadConfigText(GetParam().text, "bad.json");
    EXPECT_FALSE(loaded.ok);
    // Fatal, as is the next check: the loop uses one index for the diagnostics, the errors and the
    // expected rows, so the three sizes must agree before it starts.
    ASSERT_EQ(loaded.diagnostics.size(), GetParam().expected.size())
        << ::testing::PrintToString(loaded.errors);
    ASSERT_EQ(loaded.errors.size(), loaded.diagnostics.size());
    for (size_t i = 0; i < loaded.diagnostics.size(); ++i) {
        const host::Diagnostic& got = loaded.diagnostics[i];
        const Expected& want = GetParam().expected[i];
        SCOPED_TRACE(loaded.errors[i]);
        EXPECT_EQ(got.file, "bad.json");
        EXPECT_EQ(got.severity, host::Severity::Error);
        if (want.line != 0) {
            EXPECT_EQ(got.at.line, want.line);
            EXPECT_EQ(got.at.column, want.column);
        }
        // A null path and an empty path differ. Null stands for a problem of the text as a whole,
        // such as a syntax error; the empty string is the path of the root element, as in the
        // NotAnObject row.
        EXPECT_EQ(got.hasPath, want.path != nullptr);
        EXPECT_EQ(got.path, want.path != nullptr ? want.path : "");
        // Message and hint are joined before the search, so the expected part may lie in either of
        // them or run across the seam, like the unknown field followed by the list of known ones.
        EXPECT_NE((got.message + "; " + got.hint).find(want.message), std::string::npos);
        EXPECT_EQ(loaded.errors[i], host::formatDiagnostic(got));
    }
    // Nothing of the bad file was installed; the earlier configuration is intact.
    EXPECT_EQ(store()->matchSession({{0, 1920, 1080, 35, 0}}, 0), "preview_capture");
    EXPECT_NE(store()->getPipelineInfo("preview"), nullptr);
}

// For a named field the column is that of the key's opening quote; for an array element it is that
// of the value. In OutOfRange, width is reported at column 34, where its key starts, and in
// WrongType the 5 is reported at column 51, where it stands. Columns count the text as written:
// the first escaped key starts at column 6 and the second at 25, because each escape counts with
// its six characters. A number too large for a double fails while parsing and has no path, whereas
// 9223372036854775808 in params can be read and is refused with its path.
INSTANTIATE_TEST_SUITE_P(
    Files, BrokenFileTest,
    ::testing::Values(
        BrokenFile{"ParseError",
                   "{\n  \"priority\": \"default\"\n  \"sessions\": []\n}\n",
                   {{3, 3, nullptr, "parse error: syntax error"}}},
        BrokenFile{"TruncatedFile", "{\n  \"sessions\": [\n", {{3, 1, nullptr, "parse error"}}},
        // Every link is valid alone; together they would pass a request round for ever.
        BrokenFile{
            "LinkCycle",
            "{\"pipelines\": [ { \"name\": \"p\", \"id\": \"p0\",\n"
            "  \"nodes\": [ { \"id\": \"a\", \"inputs\": [\"in\"], \"outputs\": [\"out\"] },\n"
            "             { \"id\": \"b\", \"inputs\": [\"in\"], \"outputs\": [\"out\"] } ],\n"
            "  \"links\": [ { \"srcNode\": \"a\", \"srcPort\": \"out\", \"dstNode\": \"b\", "
            "\"dstPort\": \"in\" },\n"
            "             { \"srcNode\": \"b\", \"srcPort\": \"out\", \"dstNode\": \"a\", "
            "\"dstPort\": \"in\" } ] } ] }",
            {{4, 3, "pipelines[0].links",
              "the links form a cycle a -> b -> a, so a request would circle for ever"}}},
        BrokenFile{"UnknownField",
                   "{\n \"pipelines\": [ { \"name\": \"p\", \"nodes\": [ {},\n"
                   "   { \"id\": \"n\", \"outptus\": [\"out\"] } ] } ]\n}",
                   {{3, 17, "pipelines[0].nodes[1].outptus",
                     "unknown field \"outptus\"; expected one of: type, id, desc, attr, inputs, "
                     "outputs, params"}}},
        BrokenFile{"WrongType",
                   R"({ "sessions": [ { "name": "s", "pipelines": ["a", 5] } ] })",
                   {{1, 51, "sessions[0].pipelines[1]", "expected a string, got number 5"}}},
        BrokenFile{"OutOfRange",
                   R"({ "sessions": [ { "streams": [ { "width": -1, "dir": 2147483648 } ] } ] })",
                   {{1, 34, "sessions[0].streams[0].width",
                     "expected an unsigned 32-bit integer, got number -1"},
                    {1, 47, "sessions[0].streams[0].dir",
                     "expected a 32-bit integer, got number 2147483648"}}},
        BrokenFile{"NotAnObject", "[1, 2]", {{1, 1, "", "expected an object, got an array"}}},
        BrokenFile{"DuplicateName",
                   R"({ "pipelines": [ { "name": "preview" }, { "name": "preview" } ] })",
                   {{0, 0, "pipelines[1].name",
                     "duplicate pipeline \"preview\" (first at pipelines[0].name)"}}},
        BrokenFile{"DuplicateNodeAndPort",
                   R"({ "pipelines": [ { "nodes": [ { "id": "a", "inputs": ["in", "in"] },
                                                   { "id": "a" } ] } ] })",
                   {{0, 0, "pipelines[0].nodes[0].inputs[1]", "duplicate input port \"in\""},
                    {0, 0, "pipelines[0].nodes[1].id", "duplicate node id \"a\""}}},
        BrokenFile{"DuplicateField",
                   R"({ "priority": "a", "priority": "b" })",
                   {{1, 20, "priority", "duplicate field \"priority\""}}},
        // Keys with characters outside the basic plane, escaped as surrogate pairs, are placed
        // where they stand.
        BrokenFile{
            "EscapedKeyOutsideTheBasicPlane",
            "{ \"pipelines\": [ { \"name\": \"p\",\n     \"\\uD83D\\uDE00\": 1,"
            " \"\\uD83D\\uDE00\": 2 } ] }",
            {{2, 6, "pipelines[0].\xF0\x9F\x98\x80", "unknown field \"\xF0\x9F\x98\x80\""},
             {2, 25, "pipelines[0].\xF0\x9F\x98\x80", "duplicate field \"\xF0\x9F\x98\x80\""}}},
        BrokenFile{"NumberBeyondADouble",
                   "{ \"sessions\": [ { \"modes\": [0,\n   1e999999] } ] }",
                   {{2, 4, nullptr, "the number 1e999999 is out of range"}}},
        BrokenFile{"IntegerBeyondADouble",
                   "{ \"priority\": -1"
                   "0000000000000000000000000000000000000000000000000000"
                   "0000000000000000000000000000000000000000000000000000000000000000000000000000"
                   "0000000000000000000000000000000000000000000000000000000000000000000000000000"
                   "0000000000000000000000000000000000000000000000000000000000000000000000000000"
                   "0000000000000000000000000000000000000000000000000000000000000000000000000000"
                   " }",
                   {{1, 15, nullptr, "is out of range"}}},
        BrokenFile{
            "ParamsIntegerBeyond64BitsSigned",
            R"({ "pipelines": [ { "nodes": [ { "params": { "k": 9223372036854775808 } } ] } ] })",
            {{1, 45, "pipelines[0].nodes[0].params.k",
              "expected an integer that fits 64 bits signed (params), got number "
              "9223372036854775808"}}},
        BrokenFile{"SeveralProblems",
                   R"({ "sesions": [],
                        "plugin": { "cases": [ { "flags": "x" } ] },
                        "pipelines": [ { "links": [ { "srcNode": 1 } ] } ] })",
                   {{1, 3, "sesions", "unknown field"},
                    {2, 50, "plugin.cases[0].flags",
                     "expected an unsigned 64-bit integer, got string \"x\""},
                    {3, 55, "pipelines[0].links[0].srcNode", "expected a string, got number 1"}}}),
    [](const ::testing::TestParamInfo<BrokenFile>& p) { return std::string(p.param.name); });

// Inputs that are not configurations at all: each gives located diagnostics whose text and JSON
// forms can be written, never an exception or an abort.
TEST_F(ConfigStoreTest, AnyInputGivesLocatedDiagnostics) {
    const std::string good = kGoodConfig;
    // One mebibyte of text, used below as a key and as a value. Together with the size check in
    // the loop it shows that a diagnostic does not quote its input at full length.
    const std::string huge(1 << 20, 'x');
    // Texts with a NUL byte pass their length, since the constructor without one would stop at the
    // NUL: the first is 14 characters, the NUL and 2 more, so 17. In HugeMultibyteString the
    // three-byte characters follow 70 and 58 plain ones, so that shortening the quoted value may
    // fall in the middle of a character.
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"Empty", ""},
        {"NulOutsideAString", std::string("{ \"priority\": \0 }", 17)},
        {"NulInsideAString", std::string("{ \"priority\": \"a\0b\" }", 21)},
        {"EscapedNulInAKey", R"({ "a\u0000b": 1 })"},
        {"InvalidUtf8InAString", "{ \"priority\": \"\xC3\x28\" }"},
        {"InvalidUtf8OutsideAString", "{ \xFF: 1 }"},
        {"LoneSurrogate", R"({ "priority": "\uD83D" })"},
        {"HugeStringWithTypos", "{ \"pipelines\": [ { \"name\": 7, \"" + huge + "\": \"" + huge +
                                    "\" } ], \"priority\": 5 }"},
        {"HugeMultibyteString", "{ \"priority\": [\"" + std::string(70, 'a') +
                                    "\xE2\x82\xAC\xE2\x82\xAC\"], \"priorities\": \"" +
                                    std::string(58, 'b') + "\xE2\x82\xAC\" }"},
        {"DoubleOutOfRangeInParams",
         R"({ "pipelines": [ { "nodes": [ { "params": 1e400 } ] } ] })"},
        {"NegativeOverflow", R"({ "priority": -1e999999 })"},
    };
    // Takes prefixes of 1, 8, 15 and so on characters. Each must be refused, so each has to lose
    // at least the closing brace. The good text ends with that brace and a newline, which means
    // that a cut at size - 1 would still leave a whole object; mind this when changing the text or
    // the step.
    for (size_t cut = 1; cut < good.size(); cut += 7) {
        inputs.emplace_back("TruncatedAt" + std::to_string(cut), good.substr(0, cut));
    }
    for (const auto& [name, text] : inputs) {
        SCOPED_TRACE(name);
        const host::ParseResult parsed = host::parseConfigText(text, "bad.json");
        EXPECT_FALSE(parsed.ok);
        ASSERT_FALSE(parsed.diagnostics.empty());
        for (const host::Diagnostic& diagnostic : parsed.diagnostics) {
            // Holds for problems without a path too: even the empty input must be given a line,
            // and lines start at 1.
            EXPECT_GT(diagnostic.at.line, 0) << host::formatDiagnostic(diagnostic);
            EXPECT_LT(diagnostic.message.size() + diagnostic.hint.size(), 1000u);
            const nlohmann::json record = {{"message", diagnostic.message},
                                           {"hint", diagnostic.hint},
                                           {"path", diagnostic.path}};
            // By default dump() throws on a string that is not valid UTF-8. A message that
            // repeated bad bytes from the input, or was cut inside a multibyte character, would be
            // caught here.
            EXPECT_NO_THROW(record.dump());
        }
    }
}

// The loader reads numbers of every size: the largest integers that fit, doubles up to their
// limit, and params values that keep their kind.
TEST_F(ConfigStoreTest, NumbersAtTheEdgesOfTheirRange) {
    // Positive counterpart of the range rows in the table. The values are the limits themselves:
    // 2^64 - 1 for flags, -2^31 for priority, -2^63 and 2^63 - 1 for params integers, where one
    // more than the maximum is refused. The value of "small" lies next to zero at the bottom of
    // the double range and only has to be accepted.
    const host::ParseResult parsed = host::parseConfigText(R"({
      "plugin": { "cases": [ { "flags": 18446744073709551615, "priority": -2147483648 } ] },
      "pipelines": [ { "nodes": [ { "params": { "big": 1.7e308, "small": -4.9e-324,
                                               "min": -9223372036854775808,
                                               "max": 9223372036854775807 } } ] } ] })",
                                                           "edges.json");
    ASSERT_TRUE(parsed.ok) << ::testing::PrintToString(parsed.errors);
    EXPECT_EQ(parsed.config.plugin->cases[0].flags, UINT64_MAX);
    EXPECT_EQ(parsed.config.plugin->cases[0].priority, INT32_MIN);
    const parser_data_t& params = parsed.config.pipelines[0].nodes[0].params;
    EXPECT_DOUBLE_EQ(params.children.at("big").auxValue, 1.7e308);
    EXPECT_EQ(params.children.at("min").intValue, INT64_MIN);
    EXPECT_EQ(params.children.at("max").intValue, INT64_MAX);
}

TEST_F(ConfigStoreTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // Far beyond the 64 levels allowed in params, and deep enough that a reader calling itself
    // once per level would be at risk of running out of stack. The same depth is tried in three
    // places: inside params, where the limit answers; at the root, where the wrong type answers
    // first; and as bare opening braces, which is not JSON at all, since a key must follow the
    // first brace.
    constexpr int kDepth = 100000;
    const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
    const std::string params =
        R"({ "pipelines": [ { "nodes": [ { "params": )" + nested + " } ] } ] }";
    host::ParseResult parsed = host::parseConfigText(params, "deep.json");
    // A single diagnostic is expected, not one for each level beyond the limit.
    ASSERT_EQ(parsed.diagnostics.size(), 1u);
    EXPECT_EQ(parsed.diagnostics[0].message, "expected at most 64 levels of nesting in params");
    parsed = host::parseConfigText(nested, "deep.json");
    ASSERT_EQ(parsed.diagnostics.size(), 1u);
    EXPECT_EQ(parsed.diagnostics[0].message, "expected an object, got an array");
    // Unclosed, the same depth is a located parse error.
    parsed = host::parseConfigText(std::string(kDepth, '{'), "deep.json");
    ASSERT_EQ(parsed.diagnostics.size(), 1u);
    EXPECT_FALSE(parsed.diagnostics[0].hasPath);
    EXPECT_EQ(parsed.diagnostics[0].at.line, 1);
}

TEST_F(ConfigStoreTest, ParamsTextIsReadOrRefused) {
    bool ok = false;
    EXPECT_EQ(host::parseParams(R"({ "a": [1, 2.5] })", &ok).children.at("a").items.size(), 2u);
    EXPECT_TRUE(ok);
    // The three texts fail for different reasons: the first is incomplete, the second exceeds a
    // double, and the third is a valid unsigned 64-bit integer but too large for params, whose
    // integers are signed. On entry ok is still true from the good text, so parseParams has to
    // write the failure itself.
    for (const char* bad : {"{", "1e999999", "18446744073709551615"}) {
        host::parseParams(bad, &ok);
        EXPECT_FALSE(ok) << bad;
    }
}

// Only a regular file of a bounded size is read; anything else is answered at once (a FIFO
// without a writer included) with one diagnostic naming the file, and nothing throws.
TEST_F(ConfigStoreTest, OnlyBoundedRegularFilesAreRead) {
    // The process id in the name keeps test processes running at the same time apart; mkdir would
    // fail on a directory that already exists.
    const std::string dir = ::testing::TempDir() + "kiv_special_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = dir + "/fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = dir + "/large.json";
    std::ofstream(large).close();
    // Sets the size one byte above the limit, 67108864 + 1 = 67108865, without writing that much
    // data.
    ASSERT_EQ(truncate(large.c_str(), host::kMaxConfigFileBytes + 1), 0);  // sparse
    struct Case {
        std::string path;
        const char* message;
    };
    // The devices would deliver data without end, and opening a FIFO for reading normally waits
    // for a writer. The kind of the file therefore has to be settled without a blocking open and
    // before any reading to the end.
    for (const Case& c : {Case{"/dev/zero", "error: not a regular file (a device, FIFO or socket)"},
                          Case{"/dev/urandom", "error: not a regular file"},
                          Case{fifo, "error: not a regular file"},
                          Case{dir, "error: not a regular file but a directory"},
                          Case{large,
                               "error: the file holds 67108865 bytes, more than the 67108864 a "
                               "configuration may have"},
                          Case{"/nonexistent/kiv.json", "error: cannot open file"}}) {
        SCOPED_TRACE(c.path);
        // Bounded: were the FIFO opened blocking, a writer that comes after 10 s ends the wait.
        auto loading =
            std::async(std::launch::async, [&c] { return host::loadConfigFile(c.path); });
        // The load runs on a thread of its own so that a blocked one becomes a reported failure
        // instead of a hanging test run.
        if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the load blocked";
            // Opening the write end releases a reader stuck in open(), and closing it gives that
            // reader end of file, so the get() below can return. Without a reader O_NONBLOCK makes
            // this open fail at once instead of blocking the test too.
            close(open(c.path.c_str(), O_WRONLY | O_NONBLOCK));
        }
        const host::LoadResult loaded = loading.get();
        EXPECT_FALSE(loaded.ok);
        ASSERT_EQ(loaded.diagnostics.size(), 1u);
        EXPECT_EQ(loaded.diagnostics[0].file, c.path);
        EXPECT_FALSE(loaded.diagnostics[0].hasPath);
        EXPECT_NE(loaded.errors[0].find(c.path + ": " + c.message), std::string::npos)
            << loaded.errors[0];
        EXPECT_FALSE(host::parseConfigFile(c.path).readable);
    }
    // The entries go first, because rmdir removes only an empty directory.
    unlink(fifo.c_str());
    unlink(large.c_str());
    rmdir(dir.c_str());
}

// getInstance() may return null, so callers have to be ready for it; switching the store on again
// brings an instance back.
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
        // The sessions overlap on purpose, so that the order, the modes and the number of streams
        // each decide at least one case. The last lists the same stream twice, and any_mode names
        // its streams in the reverse order and has an empty mode list.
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
    // The store answers by the rule that tools use on a configuration of their own.
    const host::HostConfig config = host::currentConfig();
    const session_info_t* matched = config.matchSession(GetParam().streams, GetParam().mode);
    // The two interfaces say "no match" differently: the store returns an empty name, the
    // configuration a null pointer.
    EXPECT_EQ(matched == nullptr ? "" : matched->name, GetParam().expected);
}

// These repeat the values of a and b in MatchSessionTest::SetUp and have to change together with
// them.
const stream_t kA{0, 1920, 1080, 35, 0};
const stream_t kB{1, 4000, 3000, 33, 0};

// A session fits if it lists the mode, or lists none, and its streams equal the requested ones as
// a multiset. For {kB, kA} in mode 1, only_a drops out by its mode and a_and_b is taken before
// any_mode, which would fit as well. In mode 5 only any_mode is left. A single kA in mode 1 finds
// nothing, since the sessions open to that mode need both streams. In mode 2, twice_a needs kA
// twice, so one kA is not enough. The fifth value of a stream, 9 in ExtraIsIgnored, takes no part
// in the comparison.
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
