#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "host/services/HostConfig.h"

namespace kiv::kivcam {

// The largest simulated node cost (`cost_us`) that kivcam honours: 10 s. A larger one is a check
// error, and a forced run uses this instead, so that no cost can make a run endless.
inline constexpr int64_t kMaxNodeCostUs = 10'000'000;

// One problem of a configuration that the checker found.
struct Finding {
    // Placed by the configuration's locations; `file` is left empty for the caller to fill.
    host::Diagnostic diagnostic;
    // Paths of the fields the finding was drawn from besides its own. When the loader rejected
    // one of them (or an element enclosing it), that field holds its default and the finding
    // would only echo the loader's error.
    std::vector<std::string> dependsOn;
};

// What a configuration holds.
struct ConfigCounts {
    size_t sessions = 0;
    size_t pipelines = 0;
    size_t nodes = 0;
    size_t links = 0;
};

// Checks a loaded configuration for what a session needs in order to be created, configured and
// to route every frame: the loader has already checked the file's syntax and field types; this
// finds the problems that only the relations between records show. Every problem is reported,
// not only the first. Stateless after construction.
class ConfigChecker {
public:
    // `nodeTypes` are the node types that the node factory can make.
    explicit ConfigChecker(std::set<std::string> nodeTypes);

    std::vector<Finding> check(const host::HostConfig& config) const;

    static ConfigCounts count(const host::HostConfig& config);

    // The camera index that a root node serves: the integer under its own id in its params, when
    // that is a plain integer 0..255; -1 otherwise.
    static int rootCamera(const node_info_t& node);

    // The cameras that the root nodes of `pipeline` serve.
    static std::set<int> camerasOf(const pipeline_info_t& pipeline);

    // The cameras served by every pipeline of `session`: the largest N such that each of its
    // pipelines has a root node for each camera 0..N-1 (at least 1).
    static int commonCameraCount(const host::HostConfig& config, const session_info_t& session);

    struct Run;

private:
    std::set<std::string> mNodeTypes;
};

}  // namespace kiv::kivcam
