#include "tools/kivcam/ConfigChecker.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "framework/PipeLineType.h"

namespace kiv::kivcam {

namespace {

std::string child(const std::string& parent, const std::string& key) {
    return parent.empty() ? key : parent + "." + key;
}

std::string element(const std::string& parent, size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text.empty() ? "(none)" : text;
}

size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// What to write instead of `wrong`: the closest allowed value when it looks like a typo, and the
// allowed values.
std::string useOneOf(const std::string& wrong, const std::vector<std::string>& allowed,
                     const std::string& what) {
    std::string best;
    size_t bestDistance = std::max<size_t>(2, wrong.size() / 2) + 1;
    for (const std::string& candidate : allowed) {
        const size_t distance = editDistance(wrong, candidate);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    std::string fix = best.empty() ? "" : "did you mean " + quoted(best) + "? ";
    return fix + what + ": " + joined(allowed);
}

// A parameter value that came from a JSON integer (or from false/0.0, which the library reads
// the same way): nothing but intValue can be set.
bool isPlainInteger(const parser_data_t& value) {
    return value.auxValue == 0 && value.flag == 0 && value.strValue.empty() &&
           value.items.empty() && value.children.empty();
}

std::string cameraList(const std::set<int>& cameras) {
    std::vector<std::string> items;
    for (int camera : cameras) {
        items.push_back(std::to_string(camera));
    }
    return items.empty() ? "no camera" : "camera " + joined(items);
}

}  // namespace

int ConfigChecker::rootCamera(const node_info_t& node) {
    auto it = node.params.children.find(node.id);
    if (it == node.params.children.end() || !isPlainInteger(it->second)) {
        return -1;
    }
    const int64_t value = it->second.intValue;
    return value >= 0 && value <= 255 ? static_cast<int>(value) : -1;
}

ConfigCounts ConfigChecker::count(const host::HostConfig& config) {
    ConfigCounts counts;
    counts.sessions = config.sessions.size();
    counts.pipelines = config.pipelines.size();
    for (const pipeline_info_t& pipeline : config.pipelines) {
        counts.nodes += pipeline.nodes.size();
        counts.links += pipeline.links.size();
    }
    return counts;
}

namespace {

std::set<int> camerasOf(const pipeline_info_t& pipeline) {
    std::set<int> cameras;
    for (const std::string& root : pipeline.rootNodes) {
        for (const node_info_t& node : pipeline.nodes) {
            if (node.id == root) {
                const int camera = ConfigChecker::rootCamera(node);
                if (camera >= 0) {
                    cameras.insert(camera);
                }
                break;
            }
        }
    }
    return cameras;
}

}  // namespace

int ConfigChecker::commonCameraCount(const host::HostConfig& config,
                                     const session_info_t& session) {
    int count = 256;
    bool any = false;
    for (const std::string& name : session.pipelines) {
        const pipeline_info_t* pipeline = config.findPipeline(name);
        if (pipeline == nullptr) {
            continue;
        }
        const std::set<int> cameras = camerasOf(*pipeline);
        int served = 0;
        while (cameras.count(served) != 0) {
            ++served;
        }
        count = std::min(count, served);
        any = true;
    }
    return any ? std::max(count, 1) : 1;
}

ConfigChecker::ConfigChecker(std::set<std::string> nodeTypes) : mNodeTypes(std::move(nodeTypes)) {}

// One pass over one configuration.
struct ConfigChecker::Run {
    const ConfigChecker& checker;
    const host::HostConfig& config;
    std::vector<Finding> findings;
    std::map<std::string, PipeLineType> streamTable;

    void add(Severity severity, std::string path, std::string subject, std::string message,
             std::string fix, std::vector<std::string> dependsOn) {
        findings.push_back(Finding{severity, std::move(path), std::move(subject),
                                   std::move(message), std::move(fix), std::move(dependsOn)});
    }
    void error(std::string path, std::string subject, std::string message, std::string fix,
               std::vector<std::string> dependsOn = {}) {
        add(Severity::Error, std::move(path), std::move(subject), std::move(message),
            std::move(fix), std::move(dependsOn));
    }
    void warning(std::string path, std::string subject, std::string message, std::string fix,
                 std::vector<std::string> dependsOn = {}) {
        add(Severity::Warning, std::move(path), std::move(subject), std::move(message),
            std::move(fix), std::move(dependsOn));
    }

    // The paths that say which node ids a pipeline has: its node list and each node's id.
    static std::vector<std::string> nodeIdPaths(const pipeline_info_t& pipeline,
                                                const std::string& path) {
        std::vector<std::string> paths{child(path, "nodes")};
        for (size_t i = 0; i < pipeline.nodes.size(); ++i) {
            paths.push_back(child(element(child(path, "nodes"), i), "id"));
        }
        return paths;
    }

    // The same for every pipeline of the file.
    std::vector<std::string> allNodeIdPaths() const {
        std::vector<std::string> paths{"pipelines"};
        for (size_t i = 0; i < config.pipelines.size(); ++i) {
            const std::vector<std::string> own =
                nodeIdPaths(config.pipelines[i], element("pipelines", i));
            paths.insert(paths.end(), own.begin(), own.end());
        }
        return paths;
    }

    // The paths that say which pipelines exist by name.
    std::vector<std::string> pipelineNamePaths() const {
        std::vector<std::string> paths{"pipelines"};
        for (size_t i = 0; i < config.pipelines.size(); ++i) {
            paths.push_back(child(element("pipelines", i), "name"));
        }
        return paths;
    }

    // The path of the pipeline named `name`, "" when there is none.
    std::string pipelinePath(const std::string& name) const {
        for (size_t i = 0; i < config.pipelines.size(); ++i) {
            if (config.pipelines[i].name == name) {
                return element("pipelines", i);
            }
        }
        return {};
    }

    void run() {
        fillStreamNameTable(streamTable);
        priority();
        plugin();
        for (size_t i = 0; i < config.pipelines.size(); ++i) {
            pipeline(config.pipelines[i], element("pipelines", i), i);
        }
        sharedNodeIds();
        sessions();
    }

    void priority() {
        for (const priority_info_t& record : config.priorities) {
            if (record.name == config.priority) {
                return;
            }
        }
        std::vector<std::string> names;
        for (const priority_info_t& record : config.priorities) {
            names.push_back(record.name);
        }
        const std::string message =
            "the priority " + quoted(config.priority) +
            " has no record in \"priorities\", so no session can be created";
        std::vector<std::string> from{"priorities"};
        for (size_t i = 0; i < config.priorities.size(); ++i) {
            from.push_back(child(element("priorities", i), "name"));
        }
        if (names.empty()) {
            const std::string name = config.priority.empty() ? "default" : config.priority;
            error("priority", "", message,
                  "add \"priorities\": [ { \"name\": " + quoted(name) + " } ]" +
                      (config.priority.empty() ? " and \"priority\": \"default\"" : ""),
                  from);
        } else {
            error("priority", "", message, useOneOf(config.priority, names, "the priorities are"),
                  from);
        }
    }

    std::vector<std::string> allNodeIds() const {
        std::set<std::string> ids;
        for (const pipeline_info_t& pipeline : config.pipelines) {
            for (const node_info_t& node : pipeline.nodes) {
                ids.insert(node.id);
            }
        }
        return std::vector<std::string>(ids.begin(), ids.end());
    }

    void plugin() {
        if (!config.plugin) {
            return;
        }
        if (config.plugin->name != "KivPlugin") {
            warning("plugin.name", "plugin",
                    "sessions ask the store for the plugin \"KivPlugin\", so a plugin named " +
                        quoted(config.plugin->name) + " reaches no pipeline",
                    "name it \"KivPlugin\"");
        }
        const std::vector<std::string> ids = allNodeIds();
        for (size_t i = 0; i < config.plugin->cases.size(); ++i) {
            const pluginCase_info_t& pluginCase = config.plugin->cases[i];
            const std::string path = element("plugin.cases", i);
            const std::string subject = "plugin case " + quoted(pluginCase.name);
            for (const auto& [key, id] : {std::make_pair("src_node", pluginCase.src_node),
                                          std::make_pair("dst_node", pluginCase.dst_node)}) {
                if (!id.empty() && !std::binary_search(ids.begin(), ids.end(), id)) {
                    warning(child(path, key), subject,
                            std::string(key) + " " + quoted(id) +
                                " is not a node of any pipeline, so the case never applies",
                            useOneOf(id, ids, "the node ids are"), allNodeIdPaths());
                }
            }
        }
    }

    void pipeline(const pipeline_info_t& pipeline, const std::string& path, size_t index) {
        const std::string subject = "pipeline " + quoted(pipeline.name);
        if (pipeline.id.empty()) {
            error(child(path, "id"), subject,
                  "the pipe id is empty, so the pipeline cannot be created",
                  "give it a non-empty \"id\", e.g. \"p" + std::to_string(index) + "\"");
        }
        if (streamTable.count(pipeline.stream) == 0) {
            std::vector<std::string> names;
            for (const auto& entry : streamTable) {
                names.push_back(entry.first);
            }
            error(child(path, "stream"), subject,
                  "the stream name " + quoted(pipeline.stream) +
                      " is not in the stream-name table, so it would silently serve preview_stream "
                      "(type 0)",
                  useOneOf(pipeline.stream, names, "the stream names are"));
        }
        if (pipeline.nodes.empty()) {
            error(child(path, "nodes"), subject,
                  "the pipeline has no nodes, so it cannot be configured",
                  "add the nodes of its graph to \"nodes\"");
        }

        std::map<std::string, size_t> nodeIndex;
        std::vector<std::string> nodeIds;
        const std::vector<std::string> types(checker.mNodeTypes.begin(), checker.mNodeTypes.end());
        for (size_t i = 0; i < pipeline.nodes.size(); ++i) {
            const node_info_t& node = pipeline.nodes[i];
            const std::string nodePath = element(child(path, "nodes"), i);
            const std::string nodeSubject = subject + ", node " + quoted(node.id);
            if (node.id.empty()) {
                error(child(nodePath, "id"), nodeSubject, "the node has no id",
                      "give it an \"id\" that is unique in the pipeline");
            }
            if (nodeIndex.emplace(node.id, i).second) {
                nodeIds.push_back(node.id);
            }
            if (checker.mNodeTypes.count(node.type) == 0) {
                error(child(nodePath, "type"), nodeSubject,
                      "unknown node type " + quoted(node.type) +
                          ", so the pipeline cannot be configured",
                      useOneOf(node.type, types, "the node types are"));
            }
            auto cost = node.params.children.find("cost_us");
            if (cost != node.params.children.end()) {
                if (!isPlainInteger(cost->second) || cost->second.intValue < 0) {
                    warning(child(child(nodePath, "params"), "cost_us"), nodeSubject,
                            "cost_us must be a whole number of microseconds; it is ignored",
                            "write the simulated cost as a non-negative integer");
                } else if (node.type != "passthrough") {
                    warning(child(child(nodePath, "params"), "cost_us"), nodeSubject,
                            "cost_us is honoured by passthrough nodes only; it is ignored here",
                            "remove it, or make the node a passthrough node");
                }
            }
        }

        if (pipeline.rootNodes.empty()) {
            error(child(path, "rootNodes"), subject,
                  "the pipeline has no root nodes, so no frame ever reaches a node",
                  "list in \"rootNodes\" the nodes that take the frames of each camera");
        }
        std::map<int, std::pair<std::string, std::string>> servedBy;  // camera -> root id, params
        for (size_t r = 0; r < pipeline.rootNodes.size(); ++r) {
            const std::string& id = pipeline.rootNodes[r];
            const std::string rootPath = element(child(path, "rootNodes"), r);
            auto found = nodeIndex.find(id);
            if (found == nodeIndex.end()) {
                error(rootPath, subject,
                      "the root node " + quoted(id) + " is not a node of this pipeline",
                      useOneOf(id, nodeIds, "the node ids are"), nodeIdPaths(pipeline, path));
                continue;
            }
            const int camera = rootCamera(pipeline.nodes[found->second]);
            if (camera < 0) {
                error(child(element(child(path, "nodes"), found->second), "params"),
                      subject + ", node " + quoted(id),
                      "the root node has no camera index: its params need an integer 0..255 under "
                      "its own id",
                      "add \"params\": { " + quoted(id) + ": 0 } with the camera it serves",
                      {rootPath});
                continue;
            }
            const std::string paramsPath =
                child(element(child(path, "nodes"), found->second), "params");
            auto [it, inserted] = servedBy.emplace(camera, std::make_pair(id, paramsPath));
            if (!inserted) {
                warning(rootPath, subject,
                        "the root nodes " + quoted(it->second.first) + " and " + quoted(id) +
                            " both serve camera " + std::to_string(camera) + ", so " + quoted(id) +
                            " never receives a frame",
                        "give " + quoted(id) + " another camera index, or drop it from rootNodes",
                        {it->second.second, paramsPath});
            }
        }

        links(pipeline, path, subject, nodeIndex, nodeIds);
    }

    void links(const pipeline_info_t& pipeline, const std::string& path, const std::string& subject,
               const std::map<std::string, size_t>& nodeIndex,
               const std::vector<std::string>& nodeIds) {
        std::map<std::string, std::vector<std::string>> next;
        for (size_t i = 0; i < pipeline.links.size(); ++i) {
            const link_info_t& link = pipeline.links[i];
            const std::string linkPath = element(child(path, "links"), i);
            const std::string linkSubject = subject + ", link " + link.srcNode + ":" +
                                            link.srcPort + " -> " + link.dstNode + ":" +
                                            link.dstPort;
            auto end = [&](const char* nodeKey, const std::string& id, const char* portKey,
                           const std::string& port, bool output) {
                auto found = nodeIndex.find(id);
                if (found == nodeIndex.end()) {
                    error(child(linkPath, nodeKey), linkSubject,
                          std::string(nodeKey) + " " + quoted(id) +
                              " is not a node of this pipeline, so the link is never made",
                          useOneOf(id, nodeIds, "the node ids are"), nodeIdPaths(pipeline, path));
                    return;
                }
                const node_info_t& node = pipeline.nodes[found->second];
                const std::vector<std::string>& ports = output ? node.outputs : node.inputs;
                const std::string listName = output ? "outputs" : "inputs";
                if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
                    error(child(linkPath, portKey), linkSubject,
                          "the node " + quoted(id) + " has no " + (output ? "output" : "input") +
                              " port " + quoted(port) + ", so the pipeline cannot be configured",
                          ports.empty()
                              ? "add " + quoted(port) + " to the node's \"" + listName + "\""
                              : useOneOf(port, ports, "its " + listName + " are") + " (or add " +
                                    quoted(port) + " to them)",
                          {child(linkPath, nodeKey),
                           child(element(child(path, "nodes"), found->second), listName)});
                }
            };
            end("srcNode", link.srcNode, "srcPort", link.srcPort, true);
            end("dstNode", link.dstNode, "dstPort", link.dstPort, false);
            // A link with a wrong port is reported above; it still says where requests are
            // meant to go, so it counts for cycles and reachability (no second report).
            if (nodeIndex.count(link.srcNode) != 0 && nodeIndex.count(link.dstNode) != 0) {
                next[link.srcNode].push_back(link.dstNode);
            }
        }
        cycles(next, nodeIds, path, subject, nodeIdPaths(pipeline, path));
        unreachable(pipeline, next, nodeIndex, path, subject);
    }

    // A cycle would pass a request round for ever.
    void cycles(std::map<std::string, std::vector<std::string>>& next,
                const std::vector<std::string>& nodeIds, const std::string& path,
                const std::string& subject, const std::vector<std::string>& idPaths) {
        std::map<std::string, int> state;  // 0 unseen, 1 on the current trail, 2 done
        std::vector<std::string> trail;
        std::function<bool(const std::string&)> visit = [&](const std::string& id) {
            state[id] = 1;
            trail.push_back(id);
            for (const std::string& to : next[id]) {
                if (state[to] == 1) {
                    std::string loop;
                    for (auto it = std::find(trail.begin(), trail.end(), to); it != trail.end();
                         ++it) {
                        loop += *it + " -> ";
                    }
                    error(child(path, "links"), subject,
                          "the links form a cycle " + loop + to +
                              ", so a request would circle for ever",
                          "remove one of the links of the cycle", idPaths);
                    return true;
                }
                if (state[to] == 0 && visit(to)) {
                    return true;
                }
            }
            state[id] = 2;
            trail.pop_back();
            return false;
        };
        for (const std::string& id : nodeIds) {
            if (state[id] == 0 && visit(id)) {
                return;
            }
        }
    }

    void unreachable(const pipeline_info_t& pipeline,
                     std::map<std::string, std::vector<std::string>>& next,
                     const std::map<std::string, size_t>& nodeIndex, const std::string& path,
                     const std::string& subject) {
        std::set<std::string> reached;
        std::vector<std::string> todo;
        for (const std::string& root : pipeline.rootNodes) {
            if (nodeIndex.count(root) != 0 && reached.insert(root).second) {
                todo.push_back(root);
            }
        }
        if (todo.empty()) {
            return;  // already reported: nothing can be reached
        }
        while (!todo.empty()) {
            const std::string id = todo.back();
            todo.pop_back();
            for (const std::string& to : next[id]) {
                if (reached.insert(to).second) {
                    todo.push_back(to);
                }
            }
        }
        for (const auto& [id, index] : nodeIndex) {
            if (reached.count(id) == 0) {
                std::vector<std::string> from = nodeIdPaths(pipeline, path);
                from.push_back(child(path, "rootNodes"));
                from.push_back(child(path, "links"));
                warning(
                    element(child(path, "nodes"), index), subject + ", node " + quoted(id),
                    "no link leads to this node from a root node, so it never receives a request",
                    "link it from a node that a root node reaches, or remove it", from);
            }
        }
    }

    void sessions() {
        if (config.sessions.empty()) {
            error("sessions", "",
                  "the configuration holds no session, so no stream list can be matched",
                  "add a session that names its streams and pipelines to \"sessions\"");
        }
        std::vector<std::string> pipelineNames;
        for (const pipeline_info_t& pipeline : config.pipelines) {
            pipelineNames.push_back(pipeline.name);
        }
        std::set<std::string> used;
        for (size_t i = 0; i < config.sessions.size(); ++i) {
            const session_info_t& session = config.sessions[i];
            const std::string path = element("sessions", i);
            const std::string subject = "session " + quoted(session.name);
            if (session.streams.empty()) {
                warning(child(path, "streams"), subject,
                        "the session lists no streams, so only an empty stream list matches it",
                        "list the streams (dir, width, height, fmt) that select it");
            }
            if (session.pipelines.empty()) {
                error(child(path, "pipelines"), subject,
                      "the session names no pipeline, so it cannot be created",
                      "name its pipelines in \"pipelines\"");
            }
            std::map<std::string, std::string> byStream;
            const pipeline_info_t* first = nullptr;
            for (size_t p = 0; p < session.pipelines.size(); ++p) {
                const std::string& name = session.pipelines[p];
                const std::string entryPath = element(child(path, "pipelines"), p);
                const pipeline_info_t* pipeline = config.findPipeline(name);
                if (pipeline == nullptr) {
                    error(entryPath, subject,
                          "no pipeline is named " + quoted(name) +
                              ", so the session cannot be created",
                          useOneOf(name, pipelineNames, "the pipelines are"), pipelineNamePaths());
                    continue;
                }
                used.insert(name);
                if (streamTable.count(pipeline->stream) != 0) {
                    auto [it, inserted] = byStream.emplace(pipeline->stream, name);
                    if (!inserted) {
                        error(
                            entryPath, subject,
                            "the pipelines " + quoted(it->second) + " and " + quoted(name) +
                                " both serve " + pipeline->stream + ", so " + quoted(name) +
                                " is left out of the session",
                            "give " + quoted(name) + " another stream, or drop it from the session",
                            {child(pipelinePath(it->second), "stream"),
                             child(pipelinePath(name), "stream")});
                    }
                }
                if (first == nullptr) {
                    first = pipeline;
                } else if (camerasOf(*pipeline) != camerasOf(*first)) {
                    warning(
                        entryPath, subject,
                        "the pipeline " + quoted(name) + " serves " +
                            cameraList(camerasOf(*pipeline)) + " but " + quoted(first->name) +
                            " serves " + cameraList(camerasOf(*first)) +
                            "; a pipeline completes a frame from a camera it does not serve "
                            "at once as cancelled (on the asynchronous stream the gate then "
                            "closes)",
                        "give every pipeline of the session a root node for each camera",
                        {child(pipelinePath(name), "rootNodes"), child(pipelinePath(name), "nodes"),
                         child(pipelinePath(first->name), "rootNodes"),
                         child(pipelinePath(first->name), "nodes")});
                }
            }
            shadowed(i, path, subject);
        }
        for (size_t i = 0; i < config.pipelines.size(); ++i) {
            if (used.count(config.pipelines[i].name) == 0) {
                std::vector<std::string> from{"sessions", child(element("pipelines", i), "name")};
                for (size_t s = 0; s < config.sessions.size(); ++s) {
                    from.push_back(child(element("sessions", s), "pipelines"));
                }
                warning(element("pipelines", i), "pipeline " + quoted(config.pipelines[i].name),
                        "no session uses this pipeline", "name it in a session, or remove it",
                        from);
            }
        }
    }

    static std::vector<std::vector<int64_t>> streamKey(const session_info_t& session) {
        std::vector<std::vector<int64_t>> key;
        for (const stream_t& stream : session.streams) {
            key.push_back({stream.dir, stream.width, stream.height, stream.fmt});
        }
        std::sort(key.begin(), key.end());
        return key;
    }

    // The store takes the first session that fits, so an earlier session with the same streams
    // takes from this one every mode that both accept; a session without modes accepts every mode.
    void shadowed(size_t index, const std::string& path, const std::string& subject) {
        const session_info_t& mine = config.sessions[index];
        const std::set<int32_t> myModes(mine.modes.begin(), mine.modes.end());
        std::vector<std::string> from{child(path, "streams"), child(path, "modes")};
        std::vector<std::string> winners;
        std::set<int32_t> taken;
        for (size_t earlier = 0; earlier < index; ++earlier) {
            const session_info_t& theirs = config.sessions[earlier];
            if (streamKey(theirs) != streamKey(mine)) {
                continue;
            }
            from.push_back(child(element("sessions", earlier), "streams"));
            from.push_back(child(element("sessions", earlier), "modes"));
            if (theirs.modes.empty()) {
                warning(path, subject,
                        "the earlier session " + quoted(theirs.name) +
                            " has the same streams and accepts every mode, so this session is "
                            "never matched",
                        "change its streams, or remove it", from);
                return;
            }
            bool takesOne = false;
            for (int32_t mode : theirs.modes) {
                if (myModes.empty() || myModes.count(mode) != 0) {
                    takesOne = taken.insert(mode).second || takesOne;
                }
            }
            if (takesOne) {
                winners.push_back(quoted(theirs.name));
            }
        }
        if (taken.empty()) {
            return;
        }
        const std::string who =
            (winners.size() == 1 ? "the earlier session " : "the earlier sessions ") +
            joined(winners) + (winners.size() == 1 ? " has" : " have");
        if (!myModes.empty() && taken.size() == myModes.size()) {
            warning(path, subject,
                    who + " the same streams and accept" + (winners.size() == 1 ? "s" : "") +
                        " all its modes, so this session is never matched",
                    "change its streams or modes, or remove it", from);
            return;
        }
        std::vector<std::string> modes;
        for (int32_t mode : taken) {
            modes.push_back(std::to_string(mode));
        }
        warning(path, subject,
                who + " the same streams and take" + (winners.size() == 1 ? "s" : "") +
                    (modes.size() == 1 ? " mode " : " modes ") + joined(modes) + ", so in " +
                    (modes.size() == 1 ? "that mode" : "those modes") +
                    " this session is never matched",
                myModes.empty()
                    ? "list in \"modes\" the modes it is meant for, or change its streams"
                    : "drop those modes from it, or change its streams",
                from);
    }

    // The host gives a node its params and simulated cost by node id alone, so one id must not
    // stand for different nodes in different pipelines; identical definitions are fine.
    void sharedNodeIds() {
        std::map<std::string, std::pair<size_t, size_t>> firstDefinition;
        for (size_t p = 0; p < config.pipelines.size(); ++p) {
            const pipeline_info_t& pipeline = config.pipelines[p];
            for (size_t n = 0; n < pipeline.nodes.size(); ++n) {
                const node_info_t& node = pipeline.nodes[n];
                if (node.id.empty()) {
                    continue;
                }
                auto [it, inserted] = firstDefinition.emplace(node.id, std::make_pair(p, n));
                if (inserted || it->second.first == p) {
                    continue;  // the loader reports an id repeated within one pipeline
                }
                const pipeline_info_t& firstPipeline = config.pipelines[it->second.first];
                const node_info_t& first = firstPipeline.nodes[it->second.second];
                const std::vector<std::string> differences = differencesOf(first, node);
                if (differences.empty()) {
                    continue;
                }
                const std::string firstPath = element(
                    child(element("pipelines", it->second.first), "nodes"), it->second.second);
                const std::string nodePath = element(child(element("pipelines", p), "nodes"), n);
                const host::SourceLocation at = config.locationOf(firstPath);
                const std::string place =
                    firstPath + (at.line > 0 ? ", line " + std::to_string(at.line) : "");
                std::string what;
                for (size_t d = 0; d < differences.size(); ++d) {
                    what += (d == 0                        ? ""
                             : d + 1 == differences.size() ? " and "
                                                           : ", ") +
                            differences[d];
                }
                std::vector<std::string> from;
                for (const std::string& defined : {firstPath, nodePath}) {
                    for (const char* key : {"id", "type", "params"}) {
                        from.push_back(child(defined, key));
                    }
                }
                error(nodePath, "pipeline " + quoted(pipeline.name) + ", node " + quoted(node.id),
                      "the node id is also used in pipeline " + quoted(firstPipeline.name) + " (" +
                          place + ") with a different " + what +
                          "; the host looks a node's params and cost up by id alone, so it "
                          "cannot tell the two apart",
                      "give one of them another id, or define both alike", from);
            }
        }
    }

    static bool sameValue(const parser_data_t& a, const parser_data_t& b) {
        if (a.intValue != b.intValue || a.auxValue != b.auxValue || a.flag != b.flag ||
            a.strValue != b.strValue || a.items.size() != b.items.size() ||
            a.children.size() != b.children.size()) {
            return false;
        }
        for (size_t i = 0; i < a.items.size(); ++i) {
            if (!sameValue(a.items[i], b.items[i])) {
                return false;
            }
        }
        for (auto ai = a.children.begin(), bi = b.children.begin(); ai != a.children.end();
             ++ai, ++bi) {
            if (ai->first != bi->first || !sameValue(ai->second, bi->second)) {
                return false;
            }
        }
        return true;
    }

    // What the host would see differently in two nodes of one id: "type", "params", "cost_us".
    static std::vector<std::string> differencesOf(const node_info_t& a, const node_info_t& b) {
        std::vector<std::string> differences;
        if (a.type != b.type) {
            differences.push_back("type");
        }
        parser_data_t restA = a.params;
        parser_data_t restB = b.params;
        restA.children.erase("cost_us");
        restB.children.erase("cost_us");
        if (!sameValue(restA, restB)) {
            differences.push_back("params");
        }
        const auto costA = a.params.children.find("cost_us");
        const auto costB = b.params.children.find("cost_us");
        const bool hasA = costA != a.params.children.end();
        const bool hasB = costB != b.params.children.end();
        if (hasA != hasB || (hasA && !sameValue(costA->second, costB->second))) {
            differences.push_back("cost_us");
        }
        return differences;
    }
};

std::vector<Finding> ConfigChecker::check(const host::HostConfig& config) const {
    Run run{*this, config, {}, {}};
    run.run();
    return std::move(run.findings);
}

}  // namespace kiv::kivcam
