#include "tools/kivcam/DotWriter.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "framework/PipeLineType.h"
#include "tools/kivcam/ConfigChecker.h"

namespace kiv::kivcam {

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

namespace {

// Port ids in labels are positional ("i0", "o1"), so that any port name is safe.
int portIndex(const std::vector<std::string>& ports, const std::string& name) {
    auto it = std::find(ports.begin(), ports.end(), name);
    return it == ports.end() ? -1 : static_cast<int>(it - ports.begin());
}

std::string portColumn(const std::vector<std::string>& ports, char kind) {
    std::string column;
    for (size_t i = 0; i < ports.size(); ++i) {
        column += (i == 0 ? "" : "|") + std::string("<") + kind + std::to_string(i) + ">" +
                  DotWriter::recordText(ports[i]);
    }
    return column;
}

}  // namespace

std::string DotWriter::write(const std::string& title,
                             const std::vector<const pipeline_info_t*>& pipelines) {
    std::map<std::string, PipeLineType> streamTable;
    fillStreamNameTable(streamTable);

    std::ostringstream dot;
    dot << "digraph kivcam {\n"
        << "    graph [rankdir=LR, fontname=\"Helvetica\", fontsize=12, labelloc=t, label="
        << quote(title) << "];\n"
        << "    node [shape=record, fontname=\"Helvetica\", fontsize=10];\n"
        << "    edge [fontname=\"Helvetica\", fontsize=9];\n";
    std::ostringstream edges;
    for (size_t p = 0; p < pipelines.size(); ++p) {
        const pipeline_info_t& pipeline = *pipelines[p];
        const std::string prefix = "p" + std::to_string(p) + ".";
        auto type = streamTable.find(pipeline.stream);
        const std::string typeText =
            type == streamTable.end() ? "unknown stream" : "type " + std::to_string(type->second);
        dot << "    subgraph " << quote("cluster_" + std::to_string(p)) << " {\n"
            << "        label="
            << quote(pipeline.name + " (id " + pipeline.id + ")\n" + pipeline.stream + ", " +
                     typeText)
            << ";\n"
            << "        style=rounded; color=gray50;\n";
        std::map<std::string, const node_info_t*> byId;
        for (const node_info_t& node : pipeline.nodes) {
            byId.emplace(node.id, &node);
        }
        for (const node_info_t& node : pipeline.nodes) {
            const bool root = std::find(pipeline.rootNodes.begin(), pipeline.rootNodes.end(),
                                        node.id) != pipeline.rootNodes.end();
            const int camera = root ? ConfigChecker::rootCamera(node) : -1;
            std::string middle = recordText(node.id) + "\\n" + recordText(node.type);
            if (root) {
                middle += "\\n" + recordText(camera >= 0 ? "root, camera " + std::to_string(camera)
                                                         : "root, no camera");
            }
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
            dot << "        " << quote(prefix + node.id) << " [label=\"" << label << "\"";
            if (root) {
                dot << ", style=\"filled,bold\", fillcolor="
                    << (camera >= 0 ? "lightyellow" : "salmon");
            }
            dot << "];\n";
            if (root) {
                const std::string marker =
                    prefix + "camera" + std::to_string(camera) + "." + node.id;
                dot << "        " << quote(marker)
                    << " [shape=cds, style=filled, fillcolor=lightblue, label="
                    << quote(camera >= 0 ? "camera " + std::to_string(camera) : "camera ?")
                    << "];\n";
                edges << "    " << quote(marker) << " -> " << quote(prefix + node.id)
                      << " [style=dashed, arrowhead=vee];\n";
            }
        }
        // Root ids that name no node.
        for (const std::string& root : pipeline.rootNodes) {
            if (byId.count(root) == 0) {
                dot << "        " << quote(prefix + root) << " [label=\"" << recordText(root)
                    << "\\nmissing root\""
                    << ", color=red, fontcolor=red, style=dashed];\n";
                byId.emplace(root, nullptr);
            }
        }
        for (const link_info_t& link : pipeline.links) {
            std::string attrs;
            auto end = [&](const std::string& id, const std::string& port, bool output) {
                auto found = byId.find(id);
                if (found == byId.end()) {
                    dot << "        " << quote(prefix + id) << " [label=\"" << recordText(id)
                        << "\\nmissing node\""
                        << ", color=red, fontcolor=red, style=dashed];\n";
                    byId.emplace(id, nullptr);
                    attrs = "color=red, fontcolor=red, label=" + quote("missing " + id);
                    return quote(prefix + id);
                }
                const int index =
                    found->second == nullptr
                        ? -1
                        : portIndex(output ? found->second->outputs : found->second->inputs, port);
                if (index < 0) {
                    attrs = "color=red, fontcolor=red, label=" + quote("missing port " + port);
                    return quote(prefix + id);
                }
                return quote(prefix + id) + ":" + (output ? "o" : "i") + std::to_string(index);
            };
            const std::string from = end(link.srcNode, link.srcPort, true);
            const std::string to = end(link.dstNode, link.dstPort, false);
            edges << "    " << from << " -> " << to;
            if (!attrs.empty()) {
                edges << " [" << attrs << "]";
            }
            edges << ";\n";
        }
        dot << "    }\n";
    }
    dot << edges.str() << "}\n";
    return dot.str();
}

}  // namespace kiv::kivcam
