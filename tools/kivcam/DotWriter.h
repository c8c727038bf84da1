#pragma once

#include <string>
#include <vector>

#include "framework/ConfigRecords.h"

namespace kiv::kivcam {

// Draws pipelines as a Graphviz digraph: one cluster per pipeline, each node a record with its
// input ports on the left and its output ports on the right, links from port to port, and root
// nodes marked with the camera they serve. Links whose node or port does not exist are drawn in
// red so that a broken graph can still be looked at. Stateless.
class DotWriter {
public:
    static std::string write(const std::string& title,
                             const std::vector<const pipeline_info_t*>& pipelines);

    // `text` as a double-quoted DOT identifier.
    static std::string quote(const std::string& text);
    // `text` as a field of a record label inside a DOT string (braces, bars, angle brackets,
    // quotes and backslashes escaped).
    static std::string recordText(const std::string& text);
};

}  // namespace kiv::kivcam
