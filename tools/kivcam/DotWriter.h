#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "host/services/HostConfig.h"

namespace kiv::kivcam {

// Draws pipelines as a Graphviz digraph: one cluster per pipeline, top to bottom in file order;
// each node a record with its input ports on the left and its output ports on the right; links
// from port to port; root nodes marked with the camera they serve; each plugin case's result flow
// (src_node -> dst_node) dashed and labelled with the case name. Links whose node or port does
// not exist, and the links of a cycle, are drawn in red so that a broken graph can still be
// looked at. Stateless.
class DotWriter {
public:
    // What to draw.
    struct Selection {
        std::string title;
        // In file order.
        std::vector<const pipeline_info_t*> pipelines;
        // False when the session asked for does not exist.
        bool found = true;
        // False when the session names a pipeline that does not exist (it is left out).
        bool complete = true;
    };

    // Every pipeline of the file, or those of `session`; an unknown session or pipeline is
    // reported on `err`.
    static Selection select(const host::HostConfig& config, const std::string& session,
                            const std::string& displayName, std::ostream& err);

    static std::string write(const host::HostConfig& config, const Selection& selection);

    // `text` as a double-quoted DOT identifier.
    static std::string quote(const std::string& text);
    // `text` as a field of a record label inside a DOT string (braces, bars, angle brackets,
    // quotes and backslashes escaped).
    static std::string recordText(const std::string& text);
};

}  // namespace kiv::kivcam
