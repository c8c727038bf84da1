#pragma once

// One pass of the checker over one configuration; its checks live in one source file per
// concern (ConfigChecker.cpp: the file as a whole, PipelineChecks.cpp, SessionChecks.cpp,
// NodeIdChecks.cpp). Used on one thread.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/PipeLineType.h"
#include "tools/kivcam/CheckerText.h"
#include "tools/kivcam/ConfigChecker.h"

namespace kiv::kivcam {

struct ConfigChecker::Run {
    const std::set<std::string>& nodeTypes;
    const host::HostConfig& config;
    std::vector<Finding> findings;
    std::map<std::string, PipeLineType> streamTable;

    // The checks, in the order they run.
    void run();
    void priority();
    void plugin();
    void pipeline(const pipeline_info_t& pipeline, const std::string& path, size_t index);
    void sharedNodeIds();
    void sessions();

    void error(std::string path, std::string subject, std::string message, std::string hint,
               std::vector<std::string> dependsOn = {});
    void warning(std::string path, std::string subject, std::string message, std::string hint,
                 std::vector<std::string> dependsOn = {});

    // The paths that say which node ids a pipeline has: its node list and each node's id.
    static std::vector<std::string> nodeIdPaths(const pipeline_info_t& pipeline,
                                                const std::string& path);
    // The same for every pipeline of the file.
    std::vector<std::string> allNodeIdPaths() const;
    // The paths that say which pipelines exist by name.
    std::vector<std::string> pipelineNamePaths() const;
    // The path of the pipeline named `name`, "" when there is none.
    std::string pipelinePath(const std::string& name) const;

private:
    // A pipeline's nodes by id (the first of an id), and the ids in file order.
    struct NodeIndex {
        std::map<std::string, size_t> byId;
        std::vector<std::string> ids;
    };

    void add(host::Severity severity, std::string path, std::string subject, std::string message,
             std::string hint, std::vector<std::string> dependsOn);
    void pipelineFields(const pipeline_info_t& pipeline, const std::string& path,
                        const std::string& subject, size_t index);
    NodeIndex nodes(const pipeline_info_t& pipeline, const std::string& path,
                    const std::string& subject);
    void nodeCost(const node_info_t& node, const std::string& nodePath,
                  const std::string& nodeSubject);
    void rootNodes(const pipeline_info_t& pipeline, const std::string& path,
                   const std::string& subject, const NodeIndex& index);
    void links(const pipeline_info_t& pipeline, const std::string& path, const std::string& subject,
               const NodeIndex& index);
    void linkEnd(const pipeline_info_t& pipeline, const std::string& path, size_t link, bool output,
                 const NodeIndex& index);
    void unreachable(const pipeline_info_t& pipeline, const std::string& path,
                     const std::string& subject, const NodeIndex& index);
    void sessionPipelines(const session_info_t& session, const std::string& path,
                          const std::string& subject, std::set<std::string>& used);
    void shadowed(size_t index, const std::string& path, const std::string& subject);
    void unusedPipelines(const std::set<std::string>& used);
    void sharedNodeId(size_t firstPipeline, size_t firstNode, size_t pipeline, size_t node);
};

}  // namespace kiv::kivcam
