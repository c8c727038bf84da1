// The checks of one pipeline: its own fields, its nodes and root nodes, its links and the graph
// they make.

#include <algorithm>

#include "host/nodes/ImageNodes.h"
#include "tools/kivcam/CheckerRun.h"

namespace kiv::kivcam {

using text::child;
using text::element;
using text::quote;
using text::useOneOf;

// The order matters: nodes builds the index of ids that rootNodes and links use to resolve their
// names. Problems found in one step do not stop the next, so one check shows as many of them as it
// can.
void ConfigChecker::Run::pipeline(const pipeline_info_t& pipeline, const std::string& path,
                                  size_t index) {
    const std::string subject = "pipeline " + quote(pipeline.name);
    pipelineFields(pipeline, path, subject, index);
    const NodeIndex nodeIndex = nodes(pipeline, path, subject);
    rootNodes(pipeline, path, subject, nodeIndex);
    links(pipeline, path, subject, nodeIndex);
}

// Four independent tests, so a pipeline that is empty in several places gets an error for each.
void ConfigChecker::Run::pipelineFields(const pipeline_info_t& pipeline, const std::string& path,
                                        const std::string& subject, size_t index) {
    if (pipeline.id.empty()) {
        // The suggested id comes from the pipeline's position: the third pipeline, index 2, is
        // offered "p2".
        error(child(path, "id"), subject, "the pipe id is empty, so the pipeline cannot be created",
              "give it a non-empty \"id\", e.g. \"p" + std::to_string(index) + "\"");
    }
    if (streamTable.count(pipeline.stream) == 0) {
        std::vector<std::string> names;
        for (const auto& entry : streamTable) {
            names.push_back(entry.first);
        }
        error(child(path, "stream"), subject,
              "the stream name " + quote(pipeline.stream) +
                  " is not in the stream-name table, so it would silently serve preview_stream "
                  "(type 0)",
              useOneOf(pipeline.stream, names, "the stream names are"));
    }
    if (pipeline.nodes.empty()) {
        error(child(path, "nodes"), subject,
              "the pipeline has no nodes, so it cannot be configured",
              "add the nodes of its graph to \"nodes\"");
    }
    if (pipeline.rootNodes.empty()) {
        error(child(path, "rootNodes"), subject,
              "the pipeline has no root nodes, so no frame ever reaches a node",
              "list in \"rootNodes\" the nodes that take the frames of each camera");
    }
}

// Checks each node and builds the index as it goes: byId maps an id to its position in the
// pipeline, and ids lists the distinct ids in file order for use in hints.
ConfigChecker::Run::NodeIndex ConfigChecker::Run::nodes(const pipeline_info_t& pipeline,
                                                        const std::string& path,
                                                        const std::string& subject) {
    NodeIndex index;
    const std::vector<std::string> types(nodeTypes.begin(), nodeTypes.end());
    for (size_t i = 0; i < pipeline.nodes.size(); ++i) {
        const node_info_t& node = pipeline.nodes[i];
        const std::string nodePath = element(child(path, "nodes"), i);
        const std::string nodeSubject = subject + ", node " + quote(node.id);
        if (node.id.empty()) {
            error(child(nodePath, "id"), nodeSubject, "the node has no id",
                  "give it an \"id\" that is unique in the pipeline");
        }
        // For a repeated id the first position is kept and the id is listed once, so root nodes
        // and links that name it resolve to the first node. The repetition itself is the loader's
        // error and is not reported here.
        if (index.byId.emplace(node.id, i).second) {
            index.ids.push_back(node.id);
        }
        // An unknown type does not end the checks of this node; its cost and params are still
        // looked at.
        if (nodeTypes.count(node.type) == 0) {
            error(
                child(nodePath, "type"), nodeSubject,
                "unknown node type " + quote(node.type) + ", so the pipeline cannot be configured",
                useOneOf(node.type, types, "the node types are"));
        }
        nodeCost(node, nodePath, nodeSubject);
        for (const host::ParamProblem& problem : host::checkImageNodeParams(node)) {
            error(child(child(nodePath, "params"), problem.key), nodeSubject, problem.message,
                  problem.hint);
        }
    }
    return index;
}

// Gives at most one finding per node, the first that fits: not a plain non-negative integer, above
// the limit, or set on a type that does not honour it. A node without cost_us has nothing to
// check.
void ConfigChecker::Run::nodeCost(const node_info_t& node, const std::string& nodePath,
                                  const std::string& nodeSubject) {
    auto cost = node.params.children.find("cost_us");
    if (cost == node.params.children.end()) {
        return;
    }
    const parser_data_t& value = cost->second;
    // A value counts as a plain integer when nothing but intValue is set. Testing intValue alone
    // would let a string or a list pass as a cost of 0.
    const bool plain = value.auxValue == 0 && value.flag == 0 && value.strValue.empty() &&
                       value.items.empty() && value.children.empty();
    if (!plain || value.intValue < 0) {
        warning(child(child(nodePath, "params"), "cost_us"), nodeSubject,
                "cost_us must be a whole number of microseconds; it is ignored",
                "write the simulated cost as a non-negative integer");
    } else if (value.intValue > kMaxNodeCostUs) {
        // The limit itself is allowed. This branch comes before the type test, so an excessive
        // cost is an error on any node type, while a moderate one on a node other than passthrough
        // is a warning.
        error(
            child(child(nodePath, "params"), "cost_us"), nodeSubject,
            "cost_us " + std::to_string(value.intValue) + " is more than " +
                std::to_string(kMaxNodeCostUs) + " (10 s), so a run would hardly end",
            "give a simulated cost of at most " + std::to_string(kMaxNodeCostUs) + " microseconds");
    } else if (node.type != "passthrough") {
        warning(child(child(nodePath, "params"), "cost_us"), nodeSubject,
                "cost_us is honoured by passthrough nodes only; it is ignored here",
                "remove it, or make the node a passthrough node");
    }
}

// Resolves each root node to a node and a camera, then looks for two roots on one camera. A root
// that fails a step is reported and skipped, so it cannot also cause a camera clash.
void ConfigChecker::Run::rootNodes(const pipeline_info_t& pipeline, const std::string& path,
                                   const std::string& subject, const NodeIndex& index) {
    std::map<int, std::pair<std::string, std::string>> servedBy;  // camera -> root id, params
    for (size_t r = 0; r < pipeline.rootNodes.size(); ++r) {
        const std::string& id = pipeline.rootNodes[r];
        const std::string rootPath = element(child(path, "rootNodes"), r);
        auto found = index.byId.find(id);
        if (found == index.byId.end()) {
            error(rootPath, subject,
                  "the root node " + quote(id) + " is not a node of this pipeline",
                  useOneOf(id, index.ids, "the node ids are"), nodeIdPaths(pipeline, path));
            continue;
        }
        const std::string paramsPath =
            child(element(child(path, "nodes"), found->second), "params");
        // Looked up in the node's definition, since rootNodes holds just ids; a negative result
        // means that no usable camera index was found.
        const int camera = rootCamera(pipeline.nodes[found->second]);
        if (camera < 0) {
            error(paramsPath, subject + ", node " + quote(id),
                  "the root node has no camera index: its params need an integer 0..255 under "
                  "its own id",
                  "add \"params\": { " + quote(id) + ": 0 } with the camera it serves", {rootPath});
            continue;
        }
        // The first root listed for a camera keeps it. With roots "a", "b" and "c" all on camera
        // 0, "a" stays in the map, and "b" and "c" each get a warning that names "a".
        auto [it, inserted] = servedBy.emplace(camera, std::make_pair(id, paramsPath));
        if (!inserted) {
            warning(rootPath, subject,
                    "the root nodes " + quote(it->second.first) + " and " + quote(id) +
                        " both serve camera " + std::to_string(camera) + ", so " + quote(id) +
                        " never receives a frame",
                    "give " + quote(id) + " another camera index, or drop it from rootNodes",
                    {it->second.second, paramsPath});
        }
    }
}

// Both ends of a link are checked separately, so a link with two wrong ends gives two errors.
void ConfigChecker::Run::links(const pipeline_info_t& pipeline, const std::string& path,
                               const std::string& subject, const NodeIndex& index) {
    for (size_t i = 0; i < pipeline.links.size(); ++i) {
        linkEnd(pipeline, path, i, true, index);
        linkEnd(pipeline, path, i, false, index);
    }
    // A link with a wrong port is reported above; it still says where requests are meant to go,
    // so it counts for reachability (no second report). A cycle is the loader's error.
    unreachable(pipeline, path, subject, index);
}

// Checks one end of a link: the source against the node's outputs when `output` is true, otherwise
// the destination against its inputs. The node is resolved first, because without it there is no
// port list to search.
void ConfigChecker::Run::linkEnd(const pipeline_info_t& pipeline, const std::string& path,
                                 size_t linkIndex, bool output, const NodeIndex& index) {
    const link_info_t& link = pipeline.links[linkIndex];
    const std::string linkPath = element(child(path, "links"), linkIndex);
    const std::string linkSubject = "pipeline " + quote(pipeline.name) + ", link " + link.srcNode +
                                    ":" + link.srcPort + " -> " + link.dstNode + ":" + link.dstPort;
    // These are the key names in the configuration, used for the reported paths and, for the node,
    // in the message as well.
    const char* nodeKey = output ? "srcNode" : "dstNode";
    const char* portKey = output ? "srcPort" : "dstPort";
    const std::string& id = output ? link.srcNode : link.dstNode;
    const std::string& port = output ? link.srcPort : link.dstPort;
    auto found = index.byId.find(id);
    if (found == index.byId.end()) {
        error(child(linkPath, nodeKey), linkSubject,
              std::string(nodeKey) + " " + quote(id) +
                  " is not a node of this pipeline, so the link is never made",
              useOneOf(id, index.ids, "the node ids are"), nodeIdPaths(pipeline, path));
        return;
    }
    const node_info_t& node = pipeline.nodes[found->second];
    const std::vector<std::string>& ports = output ? node.outputs : node.inputs;
    const std::string listName = output ? "outputs" : "inputs";
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
        return;
    }
    // The hint depends on the port list: an empty one offers nothing to choose from, so it just
    // suggests adding the port. The related paths point to the link's node key and to the node's
    // port list, as a change to either could resolve the error.
    error(
        child(linkPath, portKey), linkSubject,
        "the node " + quote(id) + " has no " + (output ? "output" : "input") + " port " +
            quote(port) + ", so the pipeline cannot be configured",
        ports.empty() ? "add " + quote(port) + " to the node's \"" + listName + "\""
                      : useOneOf(port, ports, "its " + listName + " are") + " (or add " +
                            quote(port) + " to them)",
        {child(linkPath, nodeKey), child(element(child(path, "nodes"), found->second), listName)});
}

// Walks the links from source to destination, starting from the root nodes, and warns about each
// node that was not reached. With root "a" and the links a -> b and c -> d, the walk reaches "a"
// and "b", and "c" and "d" each get a warning, although "d" has a link leading to it.
void ConfigChecker::Run::unreachable(const pipeline_info_t& pipeline, const std::string& path,
                                     const std::string& subject, const NodeIndex& index) {
    std::map<std::string, std::vector<std::string>> next;
    for (const link_info_t& link : pipeline.links) {
        // Links with an unknown end are left out; linkEnd has reported them, and they lead nowhere
        // the walk could go.
        if (index.byId.count(link.srcNode) != 0 && index.byId.count(link.dstNode) != 0) {
            next[link.srcNode].push_back(link.dstNode);
        }
    }
    std::set<std::string> reached;
    std::vector<std::string> todo;
    for (const std::string& root : pipeline.rootNodes) {
        // Inserting into `reached` before queueing puts each node on the list at most once, even
        // when a root is listed twice. The same test below makes the walk end when the links form
        // a cycle.
        if (index.byId.count(root) != 0 && reached.insert(root).second) {
            todo.push_back(root);
        }
    }
    // Without this return, a pipeline with no valid root would get a warning for every one of its
    // nodes on top of the error about the roots.
    if (todo.empty()) {
        return;  // already reported: nothing can be reached
    }
    while (!todo.empty()) {
        // A copy, because pop_back destroys the string that a reference would point to.
        const std::string id = todo.back();
        todo.pop_back();
        // For a node without outgoing links, operator[] adds an empty list, so the loop simply
        // does nothing.
        for (const std::string& to : next[id]) {
            if (reached.insert(to).second) {
                todo.push_back(to);
            }
        }
    }
    for (const auto& [id, nodeIndex] : index.byId) {
        if (reached.count(id) == 0) {
            // The finding depends on the whole graph, so its related paths cover all node ids, the
            // root nodes and the links.
            std::vector<std::string> from = nodeIdPaths(pipeline, path);
            from.push_back(child(path, "rootNodes"));
            from.push_back(child(path, "links"));
            warning(element(child(path, "nodes"), nodeIndex), subject + ", node " + quote(id),
                    "no link leads to this node from a root node, so it never receives a request",
                    "link it from a node that a root node reaches, or remove it", from);
        }
    }
}

}  // namespace kiv::kivcam
