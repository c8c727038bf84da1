#pragma once

// Loops of links in a pipeline. A request that enters a loop circles in it until the pipeline is
// flushed, so the loader refuses a configuration whose links form one, and kivcam draws it.

#include <cstddef>
#include <string>
#include <vector>

#include "framework/ConfigRecords.h"
#include "host/services/HostConfig.h"

namespace kiv::host {

// A loop of links in a pipeline: the nodes in the order the links visit them (the first node is
// not repeated at the end) and the indexes of those links in `pipeline_info_t::links`.
struct LinkCycle {
    std::vector<std::string> nodes;
    std::vector<size_t> links;
    bool empty() const { return links.empty(); }
};

// The first cycle that a depth-first walk from the nodes in file order meets, following the
// links whose both ends are nodes of the pipeline (ports are not looked at); empty when the links
// form none. Iterative: any chain length is safe.
LinkCycle findCycle(const pipeline_info_t& pipeline);

// One error per pipeline of `config` whose links form a cycle, placed at its "links".
void addCycleErrors(const HostConfig& config, const std::string& file,
                    std::vector<Diagnostic>& diagnostics);

}  // namespace kiv::host
