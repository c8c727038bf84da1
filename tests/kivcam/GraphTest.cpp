// kivcam graph: DOT that Graphviz accepts, one cluster per pipeline in file order, every link
// port to port, root nodes marked with their camera, plugin result flows, cycles in red.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/services/HostConfig.h"
#include "tests/kivcam/KivCamProcess.h"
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
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the text.
    if (dot.rfind("digraph ", 0) != 0) {
        return "does not start with digraph";
    }
    int depth = 0;
    bool inString = false;
    std::string current;
    for (size_t i = 0; i < dot.size(); ++i) {
        const char c = dot[i];
        if (inString) {
            // A backslash and the character after it are taken as a pair, so an escaped quote does
            // not end the string, while in an escaped backslash followed by a quote the quote
            // does. Both characters stay in current because the record check below needs to see
            // the escapes.
            if (c == '\\' && i + 1 < dot.size()) {
                current += dot.substr(i, 2);
                ++i;
            } else if (c == '"') {
                inString = false;
                // Only text that opens with a brace is held to the record rules. A quoted node
                // name such as "p0.a{" may carry bare braces, since Graphviz gives them no meaning
                // there.
                if (!current.empty() && current[0] == '{') {
                    int record = 0;
                    for (size_t j = 0; j < current.size(); ++j) {
                        if (current[j] == '\\') {
                            ++j;
                        } else if (current[j] == '{') {
                            // The decrement sits behind the && and so happens only on a closing
                            // brace. For "{a}}" the count goes 1, 0, -1 and the last brace is
                            // reported, which a check of the final total alone would miss for text
                            // like "{}}{".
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
    // depth cannot be negative here because the loop has already returned in that case, so
    // anything but zero means an open brace.
    return depth == 0 ? "" : "leaves a brace open";
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
        ++count;
    }
    return count;
}

// Ports are addressed by their position in the node's list, which is the number after "o" or "i"
// in the DOT text. A name that is not in the list gives -1, which would turn the expected port
// into "o-1" or "i-1".
int portIndex(const std::vector<std::string>& ports, const std::string& name) {
    for (size_t i = 0; i < ports.size(); ++i) {
        if (ports[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The expected clusters, links and roots are derived from the same built-in text, parsed here by
// the host's loader, so the test follows the example when its pipelines change.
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
        // Node ids are qualified with the index of their pipeline, so the same id in two pipelines
        // gives two nodes, such as "p0.x" and "p1.x".
        const std::string prefix = "\"p" + std::to_string(p) + ".";
        for (const link_info_t& link : pipelines[p].links) {
            const node_info_t* src = nullptr;
            const node_info_t* dst = nullptr;
            for (const node_info_t& node : pipelines[p].nodes) {
                // Each pointer keeps its value unless this node matches. Both point into
                // parsed.config, which outlives the loop.
                src = node.id == link.srcNode ? &node : src;
                dst = node.id == link.dstNode ? &node : dst;
            }
            ASSERT_TRUE(src != nullptr && dst != nullptr);
            // The semicolon directly after the input port is part of the match. A link drawn with
            // attributes, such as the red of a cycle, would not be counted, so every link of the
            // example must be plain.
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
            // Each root has its own camera marker, named after pipeline, camera and root. The
            // arrow goes to the node as a whole, hence no port after the closing quote.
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

    // A session that does not exist is refused with status 2, and the message offers the existing
    // names in the order listed here.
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

// The pipeline is built in memory and handed straight to DotWriter, so the odd names reach it
// without passing through the JSON loader. Quotes and backslashes matter in any DOT string;
// braces, bars and angle brackets are structure only inside record labels.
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
    // The value is stored under the node's own id, the same shape as "params": { "a": 0 } for the
    // root "a" in the JSON configs below.
    root.params.children[root.id].intValue = 3;
    node_info_t sink;
    sink.type = "passthrough";
    sink.id = "sink\\";
    sink.inputs = {"in<1>"};
    pipeline.nodes = {root, sink};
    // The first link is sound and runs from the second output to the first input, so it must
    // appear as o1 to i0. The second names an output its source does not have and a node that does
    // not exist.
    pipeline.links = {{root.id, "o{2}", sink.id, "in<1>"}, {root.id, "gone", "missing", "in"}};

    host::HostConfig config;
    config.pipelines = {pipeline};
    DotWriter::Selection selection;
    selection.title = "title \"x\"";
    // The selection holds pointers into config.pipelines, so that vector must stay alive and
    // unchanged until write returns.
    selection.pipelines = {&config.pipelines[0]};
    const std::string dot = DotWriter::write(config, selection);
    EXPECT_EQ(dotStructureProblem(dot), "") << dot;
    // In a node name only the quote and the backslash are escaped. Without the doubled backslash,
    // the one that ends the sink's id would escape the closing quote and leave the string open.
    EXPECT_NE(dot.find("\"p0.a\\\"b{c}|<d>\":o1 -> \"p0.sink\\\\\":i0;"), std::string::npos) << dot;
    // A broken link is still drawn, in red, to a placeholder for the missing node.
    EXPECT_NE(dot.find("missing node"), std::string::npos);
    EXPECT_NE(dot.find("color=red"), std::string::npos);
}

TEST(GraphTest, PluginCasesDrawTheirResultFlows) {
    const Outcome outcome = kivcam({"graph", example("portrait_plugins.json")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(dotStructureProblem(outcome.out), "") << outcome.out;
    // portrait_capture is the second pipeline: p1. Both cases end at its bokeh node.
    for (const char* flow :
         {"\"p1.cap_FaceDetect\" -> \"p1.bokeh0\" [style=dashed, color=blue, fontcolor=blue, "
          "label=\"capture_fd\"];",
          "\"p1.yuv_isp0\" -> \"p1.bokeh0\" [style=dashed, color=blue, fontcolor=blue, "
          "label=\"portrait_flow\"];"}) {
        // A flow joins two nodes without naming ports, unlike a link, and carries the name of its
        // case as label.
        EXPECT_EQ(occurrences(outcome.out, flow), 1u) << flow << "\n" << outcome.out;
    }
    // A case whose nodes are not drawn draws nothing.
    const std::string file = writeTemp("graph_flows.json", R"({
      "plugin": { "name": "KivPlugin", "cases": [ { "name": "elsewhere", "src_node": "fd",
                                                     "dst_node": "a" } ] },
      "pipelines": [ { "name": "p", "id": "p0", "stream": "preview_stream", "rootNodes": ["a"],
                       "nodes": [ { "type": "passthrough", "id": "a", "params": { "a": 0 } } ] } ] })");
    const Outcome alone = kivcam({"graph", file});
    // Only the source "fd" is absent from this file, while the destination "a" is drawn: one
    // missing end is enough to drop the flow.
    EXPECT_EQ(occurrences(alone.out, "style=dashed, color=blue"), 0u) << alone.out;
}

// The links a to b and b to a form the cycle. Node c is fed from it but leads nowhere back, so its
// link must stay plain. As b lists "out" before "x", the link back to a leaves from o0 and the one
// to c from o1.
TEST(GraphTest, LinksOfACycleAreRed) {
    const std::string file = writeTemp("graph_cycle.json", R"({
      "pipelines": [ { "name": "p", "id": "p0", "stream": "preview_stream", "rootNodes": ["a"],
          "nodes": [ { "type": "passthrough", "id": "a", "inputs": ["in"], "outputs": ["out"],
                       "params": { "a": 0 } },
                     { "type": "passthrough", "id": "b", "inputs": ["in"], "outputs": ["out", "x"] },
                     { "type": "passthrough", "id": "c", "inputs": ["in"] } ],
          "links": [ { "srcNode": "a", "srcPort": "out", "dstNode": "b", "dstPort": "in" },
                     { "srcNode": "b", "srcPort": "x", "dstNode": "c", "dstPort": "in" },
                     { "srcNode": "b", "srcPort": "out", "dstNode": "a", "dstPort": "in" } ] } ] })");
    // The loader refuses the cycle (status 1), and the graph is drawn all the same.
    const Outcome outcome = kivcam({"graph", file});
    ASSERT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("the links form a cycle a -> b -> a"), std::string::npos);
    const std::string red = " [color=red, fontcolor=red, penwidth=2, label=\"cycle\"];";
    EXPECT_NE(outcome.out.find("\"p0.a\":o0 -> \"p0.b\":i0" + red), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("\"p0.b\":o0 -> \"p0.a\":i0" + red), std::string::npos);
    EXPECT_NE(outcome.out.find("\"p0.b\":o1 -> \"p0.c\":i0;"), std::string::npos)
        << "a link outside the cycle stays black";
}

// Graphviz stacks the clusters top to bottom in file order (checked on its layout when it is
// installed).
TEST(GraphTest, ClustersStandInFileOrder) {
    const ProcessOutcome dot = runKivcamBinary({"graph", example("portrait_plugins.json")});
    ASSERT_EQ(dot.status, 0);
    // The shell finds dot on PATH or returns nonzero. The run of kivcam above is checked even
    // where Graphviz is absent; only the layout part is skipped.
    if (system("command -v dot >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "Graphviz (dot) is not installed";
    }
    const std::string dotFile = writeTemp("graph_order.dot", dot.out);
    const std::string layoutFile = tempPath("graph_order.json");
    ASSERT_EQ(system(("dot -Tjson " + dotFile + " -o " + layoutFile).c_str()), 0);
    std::ifstream in(layoutFile);
    // With exceptions turned off, unreadable JSON yields a discarded value, which the is_object
    // check turns into an ordinary test failure.
    const nlohmann::json layout = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(layout.is_object());
    // Each cluster's top edge ("bb" is "llx,lly,urx,ury", y growing upwards), by pipeline name.
    std::vector<std::pair<double, std::string>> tops;
    for (const nlohmann::json& object : layout.at("objects")) {
        // The objects array holds nodes as well as subgraphs, so the name prefix picks out the
        // clusters.
        if (object.value("name", "").rfind("cluster_", 0) == 0) {
            const std::string bb = object.at("bb");
            double box[4] = {0, 0, 0, 0};
            sscanf(bb.c_str(), "%lf,%lf,%lf,%lf", &box[0], &box[1], &box[2], &box[3]);
            const std::string label = object.at("label");
            // The label starts with the pipeline's name, which is cut at the first space. Index 3
            // of the box is the upper y coordinate.
            tops.emplace_back(box[3], label.substr(0, label.find(' ')));
        }
    }
    // Since y grows upwards, descending order lists the clusters from top to bottom.
    std::sort(tops.begin(), tops.end(), [](const auto& a, const auto& b) { return a > b; });
    std::vector<std::string> order;
    for (const auto& [top, name] : tops) {
        order.push_back(name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"portrait_preview", "portrait_capture",
                                               "portrait_callback"}));
}

}  // namespace
}  // namespace kiv::kivcam::test
