#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "framework/ConfigRecords.h"

namespace kiv::kivcam {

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

}  // namespace kiv::kivcam
