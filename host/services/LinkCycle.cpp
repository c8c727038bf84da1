/*
 * Finds a loop among a pipeline's links by walking them depth first, and turns it into a
 * configuration error. findCycle numbers the node ids, groups the links by source node and keeps
 * its path in an explicit trail; a link back to a node still on that trail closes a loop.
 * addCycleErrors runs it once per pipeline, so a pipeline with several loops gets one diagnostic.
 */
#include "host/services/LinkCycle.h"

#include <map>

#include <nlohmann/json.hpp>

namespace kiv::host {

namespace {

struct Edge {
    size_t to;
    size_t link;
};

// The walk's place in one node: which of its edges it follows next.
struct Step {
    size_t node;
    size_t next = 0;
    size_t viaLink = 0;  // the link that led here
};

}  // namespace

LinkCycle findCycle(const pipeline_info_t& pipeline) {
    std::map<std::string, size_t> index;
    std::vector<std::string> ids;
    for (const node_info_t& node : pipeline.nodes) {
        // A repeated id keeps its first number, so the links of both entries count as those of one
        // node.
        if (index.emplace(node.id, ids.size()).second) {
            ids.push_back(node.id);
        }
    }
    std::vector<std::vector<Edge>> edges(ids.size());
    for (size_t l = 0; l < pipeline.links.size(); ++l) {
        auto from = index.find(pipeline.links[l].srcNode);
        auto to = index.find(pipeline.links[l].dstNode);
        if (from != index.end() && to != index.end()) {
            edges[from->second].push_back(Edge{to->second, l});
        }
    }
    enum State : char { kUnseen, kOnTrail, kDone };
    std::vector<State> state(ids.size(), kUnseen);
    for (size_t start = 0; start < ids.size(); ++start) {
        if (state[start] != kUnseen) {
            continue;
        }
        std::vector<Step> trail{Step{start}};
        state[start] = kOnTrail;
        while (!trail.empty()) {
            Step& top = trail.back();
            if (top.next == edges[top.node].size()) {
                state[top.node] = kDone;
                trail.pop_back();
                continue;
            }
            // Copied, and `next` advanced, before anything is pushed: push_back may move the
            // trail's storage and leave `top` dangling, and the walk must resume at the following
            // edge.
            const Edge edge = edges[top.node][top.next++];
            if (state[edge.to] == kUnseen) {
                state[edge.to] = kOnTrail;
                trail.push_back(Step{edge.to, 0, edge.link});
                continue;
            }
            // A finished node leads to no loop, so meeting it again is harmless: with A->B, A->C,
            // B->D and C->D, D is done when C reaches it.
            if (state[edge.to] != kOnTrail) {
                continue;
            }
            // The trail from `edge.to` to here, closed by `edge`.
            LinkCycle cycle;
            // With links 0: A->B, 1: B->C and 2: C->B, the trail is A, B, C and `first` drops from
            // 2 to 1, giving nodes B, C and links 1, 2. Link 0 led into the loop from outside, so
            // the first node's viaLink is left out.
            size_t first = trail.size() - 1;
            while (trail[first].node != edge.to) {
                --first;
            }
            for (size_t i = first; i < trail.size(); ++i) {
                cycle.nodes.push_back(ids[trail[i].node]);
                if (i > first) {
                    cycle.links.push_back(trail[i].viaLink);
                }
            }
            cycle.links.push_back(edge.link);
            return cycle;
        }
    }
    return {};
}

void addCycleErrors(const HostConfig& config, const std::string& file,
                    std::vector<Diagnostic>& diagnostics) {
    for (size_t p = 0; p < config.pipelines.size(); ++p) {
        const pipeline_info_t& pipeline = config.pipelines[p];
        const LinkCycle cycle = findCycle(pipeline);
        if (cycle.empty()) {
            continue;
        }
        std::string loop;
        for (const std::string& id : cycle.nodes) {
            loop += id + " -> ";
        }
        Diagnostic diagnostic;
        diagnostic.file = file;
        diagnostic.path = "pipelines[" + std::to_string(p) + "].links";
        diagnostic.at = config.locationOf(diagnostic.path);
        // The links were read as written; only together are they wrong.
        diagnostic.fieldRejected = false;
        // Dumping as JSON quotes and escapes the name; the replace handler substitutes invalid
        // UTF-8, which would otherwise throw.
        diagnostic.subject =
            "pipeline " + nlohmann::json(pipeline.name)
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        diagnostic.message = "the links form a cycle " + loop + cycle.nodes.front() +
                             ", so a request would circle for ever";
        diagnostic.hint = "remove one of the links of the cycle";
        diagnostics.push_back(std::move(diagnostic));
    }
}

}  // namespace kiv::host
