// kivcam graph: DOT that Graphviz accepts, one cluster per pipeline, every link port to port,
// root nodes marked with their camera.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/services/HostConfig.h"
#include "tests/kivcam/KivCamTestUtil.h"
#include "tools/kivcam/ConfigChecker.h"
#include "tools/kivcam/ConfigFile.h"
#include "tools/kivcam/DotWriter.h"

namespace kiv::kivcam::test {
namespace {

// Checks the lexical structure that Graphviz needs: strings closed, braces balanced outside
// strings, and inside every record label (a string that starts with '{') the unescaped braces
// balanced too. Returns "" or what is wrong.
std::string dotStructureProblem(const std::string& dot) {
    if (dot.rfind("digraph ", 0) != 0) {
        return "does not start with digraph";
    }
    int depth = 0;
    bool inString = false;
    std::string current;
    for (size_t i = 0; i < dot.size(); ++i) {
        const char c = dot[i];
        if (inString) {
            if (c == '\\' && i + 1 < dot.size()) {
                current += dot.substr(i, 2);
                ++i;
            } else if (c == '"') {
                inString = false;
                if (!current.empty() && current[0] == '{') {
                    int record = 0;
                    for (size_t j = 0; j < current.size(); ++j) {
                        if (current[j] == '\\') {
                            ++j;
                        } else if (current[j] == '{') {
                            ++record;
                        } else if (current[j] == '}' && --record < 0) {
                            return "record label closes a brace it did not open: " + current;
                        }
                    }
                    if (record != 0) {
                        return "record label leaves a brace open: " + current;
                    }
                }
            } else {
                current += c;
            }
        } else if (c == '"') {
            inString = true;
            current.clear();
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth < 0) {
            return "closes a brace it did not open";
        }
    }
    if (inString) {
        return "leaves a string open";
    }
    return depth == 0 ? "" : "leaves a brace open";
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
        ++count;
    }
    return count;
}

int portIndex(const std::vector<std::string>& ports, const std::string& name) {
    for (size_t i = 0; i < ports.size(); ++i) {
        if (ports[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST(GraphTest, BuiltInExampleHasEveryPipelineLinkAndRoot) {
    const Outcome outcome = kivcam({"graph"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string& dot = outcome.out;
    EXPECT_EQ(dotStructureProblem(dot), "") << dot;

    const host::ParseResult parsed =
        host::parseConfigText(ConfigFile::builtInText(), ConfigFile::builtInName());
    ASSERT_TRUE(parsed.ok);
    const auto& pipelines = parsed.config.pipelines;
    EXPECT_EQ(occurrences(dot, "subgraph \"cluster_"), pipelines.size());
    size_t links = 0;
    for (size_t p = 0; p < pipelines.size(); ++p) {
        const std::string prefix = "\"p" + std::to_string(p) + ".";
        for (const link_info_t& link : pipelines[p].links) {
            const node_info_t* src = nullptr;
            const node_info_t* dst = nullptr;
            for (const node_info_t& node : pipelines[p].nodes) {
                src = node.id == link.srcNode ? &node : src;
                dst = node.id == link.dstNode ? &node : dst;
            }
            ASSERT_TRUE(src != nullptr && dst != nullptr);
            const std::string edge = prefix + link.srcNode + "\":o" +
                                     std::to_string(portIndex(src->outputs, link.srcPort)) +
                                     " -> " + prefix + link.dstNode + "\":i" +
                                     std::to_string(portIndex(dst->inputs, link.dstPort)) + ";";
            EXPECT_EQ(occurrences(dot, edge), 1u) << edge;
            ++links;
        }
        for (const std::string& root : pipelines[p].rootNodes) {
            const node_info_t* node = nullptr;
            for (const node_info_t& candidate : pipelines[p].nodes) {
                node = candidate.id == root ? &candidate : node;
            }
            ASSERT_NE(node, nullptr);
            const std::string camera = std::to_string(ConfigChecker::rootCamera(*node));
            EXPECT_NE(
                dot.find(prefix + "camera" + camera + "." + root + "\" -> " + prefix + root + "\""),
                std::string::npos)
                << root;
            EXPECT_NE(dot.find("root, camera " + camera), std::string::npos);
        }
    }
    // Besides: the plugin case's result flow.
    EXPECT_EQ(
        occurrences(dot, " -> "), links + occurrences(dot, "style=dashed, color=blue") + [&] {
            size_t roots = 0;
            for (const auto& pipeline : pipelines) {
                roots += pipeline.rootNodes.size();
            }
            return roots;
        }());
}

TEST(GraphTest, SessionSelectsItsPipelines) {
    const Outcome video = kivcam({"graph", example("video.json"), "--session", "video_1080p"});
    ASSERT_EQ(video.status, 0) << video.err;
    EXPECT_EQ(occurrences(video.out, "subgraph \"cluster_"), 2u);
    EXPECT_NE(video.out.find("session video_1080p"), std::string::npos);

    const Outcome unknown = kivcam({"graph", example("video.json"), "--session", "nope"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(
        unknown.err.find("no session named \"nope\"; the sessions are: video_4k, video_1080p"),
        std::string::npos)
        << unknown.err;

    // A session naming a pipeline that does not exist is drawn without it, and fails.
    const std::string file = writeTemp("graph_ghost.json", R"({
      "sessions": [ { "name": "s", "pipelines": ["p", "ghost"] } ],
      "pipelines": [ { "name": "p", "id": "p0", "stream": "preview_stream" } ] })");
    const Outcome ghost = kivcam({"graph", file, "--session", "s"});
    EXPECT_EQ(ghost.status, 1);
    EXPECT_EQ(occurrences(ghost.out, "subgraph \"cluster_"), 1u);
    EXPECT_NE(ghost.err.find("session \"s\" names the unknown pipeline \"ghost\""),
              std::string::npos)
        << ghost.err;
}

TEST(GraphTest, NamesWithDotSpecialCharactersStayWellFormed) {
    pipeline_info_t pipeline;
    pipeline.name = "odd \"name\"";
    pipeline.id = "p{0}";
    pipeline.stream = "preview_stream";
    pipeline.rootNodes = {"a\"b{c}|<d>"};
    node_info_t root;
    root.type = "passthrough";
    root.id = "a\"b{c}|<d>";
    root.outputs = {"o|1", "o{2}"};
    root.params.children[root.id].intValue = 3;
    node_info_t sink;
    sink.type = "passthrough";
    sink.id = "sink\\";
    sink.inputs = {"in<1>"};
    pipeline.nodes = {root, sink};
    pipeline.links = {{root.id, "o{2}", sink.id, "in<1>"}, {root.id, "gone", "missing", "in"}};

    host::HostConfig config;
    config.pipelines = {pipeline};
    DotWriter::Selection selection;
    selection.title = "title \"x\"";
    selection.pipelines = {&config.pipelines[0]};
    const std::string dot = DotWriter::write(config, selection);
    EXPECT_EQ(dotStructureProblem(dot), "") << dot;
    EXPECT_NE(dot.find("\"p0.a\\\"b{c}|<d>\":o1 -> \"p0.sink\\\\\":i0;"), std::string::npos) << dot;
    // A broken link is still drawn, in red, to a placeholder for the missing node.
    EXPECT_NE(dot.find("missing node"), std::string::npos);
    EXPECT_NE(dot.find("color=red"), std::string::npos);
}

}  // namespace
}  // namespace kiv::kivcam::test
