#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/ConfigRecords.h"

namespace kiv {

// The framework's configuration store. Read-only after loading and safe from any thread.
class ConfigurationManager {
public:
    static std::shared_ptr<ConfigurationManager> getInstance();

    // The first session that fits the streams and mode; empty when none does.
    std::string matchSession(const std::vector<stream_t>& streams, int mode);
    std::shared_ptr<plugin_info_t> getPluginInfo(const std::string& name);
    std::shared_ptr<session_info_t> getSessionInfo(const std::string& sessionName);
    std::shared_ptr<pipeline_info_t> getPipelineInfo(const std::string& pipelineName);
    std::string matchPriority();
    std::shared_ptr<priority_info_t> getPriorityInfo(const std::string& priorityName);

    ~ConfigurationManager();
    ConfigurationManager(const ConfigurationManager&) = delete;
    ConfigurationManager& operator=(const ConfigurationManager&) = delete;

private:
    struct Impl;
    explicit ConfigurationManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
    friend struct HostAccess;
};

struct HostAccess;

}  // namespace kiv
