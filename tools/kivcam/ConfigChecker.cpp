// The checker's entry points and the checks that concern the file as a whole: the priority and
// the plugin.

#include "tools/kivcam/ConfigChecker.h"

#include <algorithm>
#include <utility>

#include "tools/kivcam/CheckerRun.h"

namespace kiv::kivcam {

using text::child;
using text::element;
using text::quote;
using text::useOneOf;

namespace {

// A parameter value that came from a JSON integer (or from false/0.0, which the library reads
// the same way): nothing but intValue can be set.
bool isPlainInteger(const parser_data_t& value) {
    // intValue itself is not tested, so a plain 0 passes like any other integer; one other field
    // being set is enough to reject the value.
    return value.auxValue == 0 && value.flag == 0 && value.strValue.empty() &&
           value.items.empty() && value.children.empty();
}

}  // namespace

// The camera index is read from the node's own parameters, under a key equal to the node's id: a
// node "a" with parameter "a" set to 3 gives camera 3. A missing key, a value that is not a plain
// integer or one outside 0 to 255 gives -1.
int ConfigChecker::rootCamera(const node_info_t& node) {
    auto it = node.params.children.find(node.id);
    if (it == node.params.children.end() || !isPlainInteger(it->second)) {
        return -1;
    }
    const int64_t value = it->second.intValue;
    // The range is checked on the 64-bit value before the cast, so a huge number cannot wrap into
    // a valid index.
    return value >= 0 && value <= 255 ? static_cast<int>(value) : -1;
}

// Root names that match no node and roots without a valid camera add nothing, so the set can be
// empty; two roots on the same camera count once.
std::set<int> ConfigChecker::camerasOf(const pipeline_info_t& pipeline) {
    std::set<int> cameras;
    for (const std::string& root : pipeline.rootNodes) {
        for (const node_info_t& node : pipeline.nodes) {
            if (node.id == root) {
                const int camera = rootCamera(node);
                if (camera >= 0) {
                    cameras.insert(camera);
                }
                // The first node with the root's id decides, even when it yields no camera; a
                // later node with the same id is not consulted.
                break;
            }
        }
    }
    return cameras;
}

// Nodes and links are summed over every pipeline of the configuration, whether or not a session
// uses it.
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

// Each pipeline serves the unbroken run of cameras from 0, and the shortest run wins: cameras {0,
// 1, 3} serve 2 and {0, 1, 2} serve 3, so a session with both gets 2.
int ConfigChecker::commonCameraCount(const host::HostConfig& config,
                                     const session_info_t& session) {
    // The highest index rootCamera() accepts is 255, so no run is longer than 256 and this start
    // value never lowers the minimum.
    int count = 256;
    bool any = false;
    for (const std::string& name : session.pipelines) {
        const pipeline_info_t* pipeline = config.findPipeline(name);
        if (pipeline == nullptr) {
            // A name that resolves to no pipeline is skipped, so it does not pull the count down
            // to 0.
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
    // The answer is at least 1, also when no pipeline was found or when one lacks camera 0 and
    // serves none.
    return any ? std::max(count, 1) : 1;
}

ConfigChecker::ConfigChecker(std::set<std::string> nodeTypes) : mNodeTypes(std::move(nodeTypes)) {}

std::vector<Finding> ConfigChecker::check(const host::HostConfig& config) const {
    Run run{mNodeTypes, config, {}, {}};
    run.run();
    // A member of a local object is not moved implicitly on return; without the move the findings
    // would be copied.
    return std::move(run.findings);
}

void ConfigChecker::Run::run() {
    fillStreamNameTable(streamTable);
    priority();
    plugin();
    for (size_t i = 0; i < config.pipelines.size(); ++i) {
        pipeline(config.pipelines[i], element("pipelines", i), i);
    }
    sharedNodeIds();
    sessions();
}

void ConfigChecker::Run::add(host::Severity severity, std::string path, std::string subject,
                             std::string message, std::string hint,
                             std::vector<std::string> dependsOn) {
    Finding finding;
    finding.diagnostic.severity = severity;
    // The location has to be looked up before the next line moves the path away.
    finding.diagnostic.at = config.locationOf(path);
    finding.diagnostic.path = std::move(path);
    finding.diagnostic.subject = std::move(subject);
    finding.diagnostic.message = std::move(message);
    finding.diagnostic.hint = std::move(hint);
    finding.dependsOn = std::move(dependsOn);
    findings.push_back(std::move(finding));
}

void ConfigChecker::Run::error(std::string path, std::string subject, std::string message,
                               std::string hint, std::vector<std::string> dependsOn) {
    add(host::Severity::Error, std::move(path), std::move(subject), std::move(message),
        std::move(hint), std::move(dependsOn));
}

void ConfigChecker::Run::warning(std::string path, std::string subject, std::string message,
                                 std::string hint, std::vector<std::string> dependsOn) {
    add(host::Severity::Warning, std::move(path), std::move(subject), std::move(message),
        std::move(hint), std::move(dependsOn));
}

// The node list itself comes first, then the id of each node, so two nodes give three paths and an
// empty pipeline still gives one.
std::vector<std::string> ConfigChecker::Run::nodeIdPaths(const pipeline_info_t& pipeline,
                                                         const std::string& path) {
    std::vector<std::string> paths{child(path, "nodes")};
    for (size_t i = 0; i < pipeline.nodes.size(); ++i) {
        paths.push_back(child(element(child(path, "nodes"), i), "id"));
    }
    return paths;
}

// Two pipelines with three and one nodes give seven paths: "pipelines", then four for the first
// and two for the second.
std::vector<std::string> ConfigChecker::Run::allNodeIdPaths() const {
    std::vector<std::string> paths{"pipelines"};
    for (size_t i = 0; i < config.pipelines.size(); ++i) {
        const std::vector<std::string> own =
            nodeIdPaths(config.pipelines[i], element("pipelines", i));
        paths.insert(paths.end(), own.begin(), own.end());
    }
    return paths;
}

std::vector<std::string> ConfigChecker::Run::pipelineNamePaths() const {
    std::vector<std::string> paths{"pipelines"};
    for (size_t i = 0; i < config.pipelines.size(); ++i) {
        paths.push_back(child(element("pipelines", i), "name"));
    }
    return paths;
}

// With duplicate names the first pipeline is taken; an empty string means that none has the name.
std::string ConfigChecker::Run::pipelinePath(const std::string& name) const {
    for (size_t i = 0; i < config.pipelines.size(); ++i) {
        if (config.pipelines[i].name == name) {
            return element("pipelines", i);
        }
    }
    return {};
}

void ConfigChecker::Run::priority() {
    for (const priority_info_t& record : config.priorities) {
        if (record.name == config.priority) {
            return;
        }
    }
    std::vector<std::string> names;
    // The error depends on the list and on every name compared, so it carries all their paths; the
    // list's own path is there even when it has no records.
    std::vector<std::string> from{"priorities"};
    for (size_t i = 0; i < config.priorities.size(); ++i) {
        names.push_back(config.priorities[i].name);
        from.push_back(child(element("priorities", i), "name"));
    }
    const std::string message = "the priority " + quote(config.priority) +
                                " has no record in \"priorities\", so no session can be created";
    if (names.empty()) {
        // With no records there is no name to suggest, so the hint spells out a record to add. If
        // the priority is empty too, the hint also sets it to "default", since the new record
        // alone would not match an empty name.
        const std::string name = config.priority.empty() ? "default" : config.priority;
        error("priority", "", message,
              "add \"priorities\": [ { \"name\": " + quote(name) + " } ]" +
                  (config.priority.empty() ? " and \"priority\": \"default\"" : ""),
              from);
    } else {
        error("priority", "", message, useOneOf(config.priority, names, "the priorities are"),
              from);
    }
}

void ConfigChecker::Run::plugin() {
    if (!config.plugin) {
        return;
    }
    if (config.plugin->name != "KivPlugin") {
        warning("plugin.name", "plugin",
                "sessions ask the store for the plugin \"KivPlugin\", so a plugin named " +
                    quote(config.plugin->name) + " reaches no pipeline",
                "name it \"KivPlugin\"");
    }
    // Ids used by several pipelines collapse into one, and the set sorts them, so the hint draws
    // on each id once, in a stable order.
    std::set<std::string> idSet;
    for (const pipeline_info_t& pipeline : config.pipelines) {
        for (const node_info_t& node : pipeline.nodes) {
            idSet.insert(node.id);
        }
    }
    const std::vector<std::string> ids(idSet.begin(), idSet.end());
    for (size_t i = 0; i < config.plugin->cases.size(); ++i) {
        const pluginCase_info_t& pluginCase = config.plugin->cases[i];
        const std::string path = element("plugin.cases", i);
        const std::string subject = "plugin case " + quote(pluginCase.name);
        // Both ends are checked on their own, so one case can give two warnings; the key serves as
        // path element and as message text.
        for (const auto& [key, id] : {std::make_pair("src_node", pluginCase.src_node),
                                      std::make_pair("dst_node", pluginCase.dst_node)}) {
            // An empty id is not reported. An id counts as known when any pipeline has it; the two
            // ends are not required to share a pipeline.
            if (!id.empty() && idSet.count(id) == 0) {
                warning(child(path, key), subject,
                        std::string(key) + " " + quote(id) +
                            " is not a node of any pipeline, so the case never applies",
                        useOneOf(id, ids, "the node ids are"), allNodeIdPaths());
            }
        }
    }
}

}  // namespace kiv::kivcam
