/*
 * Writes chosen pipelines of a configuration as Graphviz DOT text. select() resolves a session
 * name to pipeline pointers, and write() gives each pipeline a cluster through ClusterWriter, then
 * adds the plugin flows. A pipeline's position p in the selection prefixes its node names with
 * "p0.", "p1." and so on, which keeps equal node ids in different pipelines apart; ClusterWriter
 * and pluginFlows() must build these names alike. Node text goes straight to the output, while
 * edges collect in a second stream that is appended after the last cluster.
 */
#include "tools/kivcam/DotWriter.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "framework/PipeLineType.h"
#include "tools/kivcam/ConfigChecker.h"
#include "tools/kivcam/GraphAnalysis.h"

namespace kiv::kivcam {

// A real newline becomes the two characters \n, which a DOT label shows as a line break.
// Backslashes are doubled, so a caller who wants a break must pass a real newline and not the
// escape.
std::string DotWriter::quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out + "\"";
}

// The result is meant to stand between quotes that the caller writes itself. Passing it through
// quote() as well would double the backslashes, and the braces and bars would lose their escapes.
// For example, a|b becomes a\|b.
std::string DotWriter::recordText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '{':
            case '}':
            case '|':
            case '<':
            case '>':
            case '"':
            case '\\':
                out.push_back('\\');
                out.push_back(c);
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

DotWriter::Selection DotWriter::select(const host::HostConfig& config, const std::string& session,
                                       const std::string& displayName, std::ostream& err) {
    Selection selection;
    selection.title = displayName;
    if (session.empty()) {
        for (const pipeline_info_t& pipeline : config.pipelines) {
            // The selection points into `config` and copies nothing, so `config` must outlive it
            // and stay unchanged.
            selection.pipelines.push_back(&pipeline);
        }
        return selection;
    }
    const session_info_t* record = config.findSession(session);
    if (record == nullptr) {
        std::string names;
        for (const session_info_t& s : config.sessions) {
            names += (names.empty() ? "" : ", ") + s.name;
        }
        err << "kivcam graph: no session named \"" << session
            << "\"; the sessions are: " << (names.empty() ? "(none)" : names) << "\n";
        // The selection returned here has no pipelines and keeps the plain display name as its
        // title.
        selection.found = false;
        return selection;
    }
    for (const std::string& name : record->pipelines) {
        const pipeline_info_t* pipeline = config.findPipeline(name);
        if (pipeline == nullptr) {
            err << "kivcam graph: session \"" << session << "\" names the unknown pipeline \""
                << name << "\"; it is left out of the graph (`kivcam check` lists the pipelines)\n";
            // An unknown pipeline is not fatal: the rest of the session is still drawn, and the
            // flag tells the caller that something is absent.
            selection.complete = false;
        } else if (std::find(selection.pipelines.begin(), selection.pipelines.end(), pipeline) ==
                   selection.pipelines.end()) {
            // The search before this keeps a pipeline that the session names twice from getting
            // two clusters.
            selection.pipelines.push_back(pipeline);
        }
    }
    // Clusters follow the file, whatever order the session names its pipelines in.
    std::sort(selection.pipelines.begin(), selection.pipelines.end());
    selection.title = "session " + session + " (" + displayName + ")";
    return selection;
}

namespace {

// Port ids in labels are positional ("i0", "o1"), so that any port name is safe.
int portIndex(const std::vector<std::string>& ports, const std::string& name) {
    auto it = std::find(ports.begin(), ports.end(), name);
    return it == ports.end() ? -1 : static_cast<int>(it - ports.begin());
}

// Ports {"raw", "yuv"} with kind 'i' give "<i0>raw|<i1>yuv"; the part in angle brackets is the
// port id that end() refers to.
std::string portColumn(const std::vector<std::string>& ports, char kind) {
    std::string column;
    for (size_t i = 0; i < ports.size(); ++i) {
        column += (i == 0 ? "" : "|") + std::string("<") + kind + std::to_string(i) + ">" +
                  DotWriter::recordText(ports[i]);
    }
    return column;
}

// The node inherits the record shape set in write(), so its id needs the record escapes too.
std::string missingNode(const std::string& name, const std::string& id, const char* what) {
    return "        " + DotWriter::quote(name) + " [label=\"" + DotWriter::recordText(id) + "\\n" +
           what + "\", color=red, fontcolor=red, style=dashed];\n";
}

// One pipeline's cluster; its edges go to `edges`, after every cluster.
class ClusterWriter {
public:
    ClusterWriter(const pipeline_info_t& pipeline, size_t index, std::ostream& dot,
                  std::ostream& edges)
        : mPipeline(pipeline),
          mPrefix("p" + std::to_string(index) + "."),
          mIndex(index),
          mDot(dot),
          mEdges(edges) {}

    // The order matters: all nodes are registered before missing roots are looked for, and links()
    // runs before the closing brace because it may still add placeholder nodes to this cluster.
    void write(const std::map<std::string, PipeLineType>& streamTable) {
        auto type = streamTable.find(mPipeline.stream);
        const std::string typeText =
            type == streamTable.end() ? "unknown stream" : "type " + std::to_string(type->second);
        mDot << "    subgraph " << DotWriter::quote("cluster_" + std::to_string(mIndex)) << " {\n"
             << "        label="
             << DotWriter::quote(mPipeline.name + " (id " + mPipeline.id + ")\n" +
                                 mPipeline.stream + ", " + typeText)
             << ";\n"
             << "        style=rounded; color=gray50;\n";
        for (const node_info_t& node : mPipeline.nodes) {
            // emplace() keeps the first node when an id occurs twice, so links resolve their ports
            // against that one.
            mById.emplace(node.id, &node);
        }
        for (const node_info_t& node : mPipeline.nodes) {
            this->node(node);
        }
        for (const std::string& root : mPipeline.rootNodes) {
            // The insertion succeeds only for a root that is neither a node nor already noted, so
            // each missing root is drawn once.
            if (mById.emplace(root, nullptr).second) {
                mDot << missingNode(mPrefix + root, root, "missing root");
            }
        }
        links();
        mDot << "    }\n";
    }

private:
    bool isRoot(const node_info_t& node) const {
        return std::find(mPipeline.rootNodes.begin(), mPipeline.rootNodes.end(), node.id) !=
               mPipeline.rootNodes.end();
    }

    // Writes the node's record, and for a root also a camera marker with a dashed edge to it.
    void node(const node_info_t& node) {
        const bool root = isRoot(node);
        const int camera = root ? ConfigChecker::rootCamera(node) : -1;
        std::string middle =
            DotWriter::recordText(node.id) + "\\n" + DotWriter::recordText(node.type);
        if (root) {
            middle +=
                "\\n" + DotWriter::recordText(camera >= 0 ? "root, camera " + std::to_string(camera)
                                                          : "root, no camera");
        }
        // In a left-to-right graph the outer braces set the fields side by side and the inner ones
        // stack the ports. Node "a" of type "T" with input "in" and outputs "x" and "y" gives
        // {{<i0>in}|a\nT|{<o0>x|<o1>y}}. A side without ports gets no column.
        std::string label = "{";
        if (!node.inputs.empty()) {
            label += "{" + portColumn(node.inputs, 'i') + "}|";
        }
        label += middle;
        if (!node.outputs.empty()) {
            label += "|{" + portColumn(node.outputs, 'o') + "}";
        }
        label += "}";
        // The label is already escaped for a record inside a DOT string.
        mDot << "        " << DotWriter::quote(mPrefix + node.id) << " [label=\"" << label << "\"";
        if (root) {
            mDot << ", style=\"filled,bold\", fillcolor="
                 << (camera >= 0 ? "lightyellow" : "salmon");
        }
        mDot << "];\n";
        if (root) {
            // The node id is part of the marker's name, so two roots that serve the same camera
            // get a marker each.
            const std::string marker = mPrefix + "camera" + std::to_string(camera) + "." + node.id;
            mDot << "        " << DotWriter::quote(marker)
                 << " [shape=cds, style=filled, fillcolor=lightblue, label="
                 << DotWriter::quote(camera >= 0 ? "camera " + std::to_string(camera) : "camera ?")
                 << "];\n";
            mEdges << "    " << DotWriter::quote(marker) << " -> "
                   << DotWriter::quote(mPrefix + node.id) << " [style=dashed, arrowhead=vee];\n";
        }
    }

    // One end of a link as a DOT node:port; a missing node or port makes the link red.
    std::string end(const std::string& id, const std::string& port, bool output,
                    std::string& attrs) {
        // An id seen here for the first time gets a placeholder in the cluster and a null entry,
        // so further links to it do not draw it again.
        auto found = mById.find(id);
        if (found == mById.end()) {
            mDot << missingNode(mPrefix + id, id, "missing node");
            mById.emplace(id, nullptr);
            attrs = "color=red, fontcolor=red, label=" + DotWriter::quote("missing " + id);
            return DotWriter::quote(mPrefix + id);
        }
        const int index =
            found->second == nullptr
                ? -1
                : portIndex(output ? found->second->outputs : found->second->inputs, port);
        if (index < 0) {
            attrs = "color=red, fontcolor=red, label=" + DotWriter::quote("missing port " + port);
            return DotWriter::quote(mPrefix + id);
        }
        // The port goes outside the quotes, as in "p0.a":o1; inside them it would be part of the
        // node's name.
        return DotWriter::quote(mPrefix + id) + ":" + (output ? "o" : "i") + std::to_string(index);
    }

    void links() {
        const LinkCycle cycle = findCycle(mPipeline);
        const std::set<size_t> inCycle(cycle.links.begin(), cycle.links.end());
        for (size_t l = 0; l < mPipeline.links.size(); ++l) {
            const link_info_t& link = mPipeline.links[l];
            std::string attrs;
            // Both ends share `attrs`, so when both fail the label speaks of the destination.
            const std::string from = end(link.srcNode, link.srcPort, true, attrs);
            const std::string to = end(link.dstNode, link.dstPort, false, attrs);
            // A missing node or port takes precedence over the cycle mark. `l` is matched against
            // the link indices that findCycle() returned.
            if (attrs.empty() && inCycle.count(l) != 0) {
                attrs = "color=red, fontcolor=red, penwidth=2, label=\"cycle\"";
            }
            mEdges << "    " << from << " -> " << to;
            if (!attrs.empty()) {
                mEdges << " [" << attrs << "]";
            }
            mEdges << ";\n";
        }
    }

    const pipeline_info_t& mPipeline;
    const std::string mPrefix;
    const size_t mIndex;
    std::ostream& mDot;
    std::ostream& mEdges;
    // Node ids without the prefix; null marks an id that is drawn only as a placeholder.
    std::map<std::string, const node_info_t*> mById;
};

// The result flow of each plugin case, from every drawn src_node to every drawn dst_node.
void pluginFlows(const host::HostConfig& config,
                 const std::vector<const pipeline_info_t*>& pipelines, std::ostream& edges) {
    if (!config.plugin) {
        return;
    }
    // Returns one name for each drawn pipeline that has the node, and none for an empty id. The
    // check matters because Graphviz would create an undeclared node for any unknown name in an
    // edge.
    const auto drawnAs = [&pipelines](const std::string& id) {
        std::vector<std::string> names;
        for (size_t p = 0; p < pipelines.size(); ++p) {
            for (const node_info_t& node : pipelines[p]->nodes) {
                if (!id.empty() && node.id == id) {
                    names.push_back("p" + std::to_string(p) + "." + id);
                    // One name per pipeline is enough, even if the id is repeated there.
                    break;
                }
            }
        }
        return names;
    };
    for (const pluginCase_info_t& pluginCase : config.plugin->cases) {
        // A source drawn in two pipelines and a destination drawn in one give two edges; if either
        // is not drawn, the case has none.
        for (const std::string& from : drawnAs(pluginCase.src_node)) {
            for (const std::string& to : drawnAs(pluginCase.dst_node)) {
                edges << "    " << DotWriter::quote(from) << " -> " << DotWriter::quote(to)
                      << " [style=dashed, color=blue, fontcolor=blue, label="
                      << DotWriter::quote(pluginCase.name) << "];\n";
            }
        }
    }
}

}  // namespace

std::string DotWriter::write(const host::HostConfig& config, const Selection& selection) {
    std::map<std::string, PipeLineType> streamTable;
    fillStreamNameTable(streamTable);
    std::ostringstream dot;
    // Graphviz applies these defaults to nodes and edges that come later, so they precede the
    // clusters. The camera markers override the record shape with their own.
    dot << "digraph kivcam {\n"
        << "    graph [rankdir=LR, fontname=\"Helvetica\", fontsize=12, labelloc=t, label="
        << quote(selection.title) << "];\n"
        << "    node [shape=record, fontname=\"Helvetica\", fontsize=10];\n"
        << "    edge [fontname=\"Helvetica\", fontsize=9];\n";
    // Kept apart because plugin flows can cross pipelines: stated at the top level, after the
    // clusters, they join nodes already placed in their own clusters.
    std::ostringstream edges;
    // Graphviz stacks the clusters of a left-to-right graph from the bottom up in the order it
    // reads them, so they are written last first to stand top to bottom in file order.
    for (size_t p = selection.pipelines.size(); p-- > 0;) {
        ClusterWriter(*selection.pipelines[p], p, dot, edges).write(streamTable);
    }
    pluginFlows(config, selection.pipelines, edges);
    dot << edges.str() << "}\n";
    return dot.str();
}

}  // namespace kiv::kivcam
