// The host gives a node its params and simulated cost by node id alone, so one id must not stand
// for different nodes in different pipelines; identical definitions are fine.

#include "tools/kivcam/CheckerRun.h"

namespace kiv::kivcam {

using text::child;
using text::element;
using text::quote;

namespace {

// Deep comparison by recursion into items and children. Items are compared by position, so the
// same items in another order count as different. The sizes are compared first, which lets both
// loops below walk the two values in step with a single end test.
bool sameValue(const parser_data_t& a, const parser_data_t& b) {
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
std::vector<std::string> differencesOf(const node_info_t& a, const node_info_t& b) {
    std::vector<std::string> differences;
    if (a.type != b.type) {
        differences.push_back("type");
    }
    // Copies, because cost_us is taken out before comparing. Two nodes that differ just in their
    // cost are then reported as "cost_us" and not as "params" too.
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
    // A cost on one side alone is a difference, even a cost of 0. The iterators are dereferenced
    // only when hasA equals hasB and hasA is true, so neither can be the end iterator.
    if (hasA != hasB || (hasA && !sameValue(costA->second, costB->second))) {
        differences.push_back("cost_us");
    }
    return differences;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        // For three items the separators are "", ", " and " and "; for two, the second item is
        // also the last and gets " and ".
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return text;
}

// Both arguments are zero-based positions in the configuration, not ids.
std::string nodePath(size_t pipeline, size_t node) {
    return element(child(element("pipelines", pipeline), "nodes"), node);
}

}  // namespace

// Remembers for each id the pipeline and node position where it first appears, and compares later
// uses in other pipelines with that one. This is enough to notice any conflict: if the uses in
// pipelines 1 and 2 differ from each other, at least one of them differs from the use in pipeline
// 0.
void ConfigChecker::Run::sharedNodeIds() {
    std::map<std::string, std::pair<size_t, size_t>> firstDefinition;
    for (size_t p = 0; p < config.pipelines.size(); ++p) {
        const pipeline_info_t& pipeline = config.pipelines[p];
        for (size_t n = 0; n < pipeline.nodes.size(); ++n) {
            const node_info_t& node = pipeline.nodes[n];
            // Empty ids are reported as missing by the pipeline's own node check; matching them
            // here would relate nodes that merely lack an id.
            if (node.id.empty()) {
                continue;
            }
            // emplace leaves an existing entry alone, so `it` points to the first definition
            // whether or not this node was inserted.
            auto [it, inserted] = firstDefinition.emplace(node.id, std::make_pair(p, n));
            if (!inserted && it->second.first != p) {
                // The loader reports an id repeated within one pipeline.
                sharedNodeId(it->second.first, it->second.second, p, n);
            }
        }
    }
}

// Reports at most one error per pair, placed at the later definition and naming the earlier one in
// its text. Identical definitions return without a report.
void ConfigChecker::Run::sharedNodeId(size_t firstPipeline, size_t firstNode, size_t p, size_t n) {
    const pipeline_info_t& earlier = config.pipelines[firstPipeline];
    const node_info_t& first = earlier.nodes[firstNode];
    const node_info_t& node = config.pipelines[p].nodes[n];
    const std::vector<std::string> differences = differencesOf(first, node);
    if (differences.empty()) {
        return;
    }
    const std::string firstPath = nodePath(firstPipeline, firstNode);
    const host::SourceLocation at = config.locationOf(firstPath);
    // The line is added only when the location is known, that is, when it is above 0.
    const std::string place = firstPath + (at.line > 0 ? ", line " + std::to_string(at.line) : "");
    std::vector<std::string> from;
    // Gives six paths, three keys for each of the two definitions; cost_us needs none of its own
    // because it lies under params.
    for (const std::string& defined : {firstPath, nodePath(p, n)}) {
        for (const char* key : {"id", "type", "params"}) {
            from.push_back(child(defined, key));
        }
    }
    error(nodePath(p, n),
          "pipeline " + quote(config.pipelines[p].name) + ", node " + quote(node.id),
          "the node id is also used in pipeline " + quote(earlier.name) + " (" + place +
              ") with a different " + listed(differences) +
              "; the host looks a node's params and cost up by id alone, so it cannot tell the "
              "two apart",
          "give one of them another id, or define both alike", from);
}

}  // namespace kiv::kivcam
