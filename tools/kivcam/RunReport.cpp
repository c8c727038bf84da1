/*
 * Turns the measurements of a finished run into percentiles, per-node statistics and the final
 * report. Raw durations pass through nodeStats, latencyOf and percentile; a filled RunSummary then
 * goes to either formatTable or toJson, which only read it. Nothing here keeps state between
 * calls, but the summary has to be complete, node statistics and flow table included, before it is
 * formatted. The two report forms take their verdict from the same ok() and interrupted flags, so
 * a change to one form's verdict needs the same change in the other.
 */
#include "tools/kivcam/RunReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "tools/kivcam/JsonSchema.h"

namespace kiv::kivcam {

// Takes the vector by value because it sorts it, which leaves the caller's samples in their order.
// With ten values, percent 50 gives rank 5 and so index 4, while percent 99 gives ceil(9.9) = 10
// and so index 9, the largest value.
double percentile(std::vector<double> values, double percent) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(percent / 100.0 * static_cast<double>(values.size()));
    // Ranks count from 1. A percent of 0 gives rank 0, and subtracting 1 from that as a size_t
    // would wrap around, so it is mapped to the first value.
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    // The clamp keeps a percent above 100 on the last element instead of reading past the end.
    return values[std::min(index, values.size() - 1)];
}

// Percent 100 gives a rank equal to the number of values, which selects the last sorted one, the
// maximum.
Latency latencyOf(const std::vector<double>& values) {
    return Latency{percentile(values, 50), percentile(values, 99), percentile(values, 100)};
}

namespace {

// The keys carry no unit; the callers supply it by storing the object under "latency_us".
nlohmann::ordered_json latencyJson(const Latency& latency) {
    return {{"p50", latency.p50Us}, {"p99", latency.p99Us}, {"max", latency.maxUs}};
}

// The widths here have to match the header text in formatTable. A name longer than 22 characters
// is not cut by its column but pushes the numbers to the right.
std::string row(const StreamSummary& s) {
    char text[256];
    // A negative type marks a row that stands for no single stream type, and its first column
    // stays blank.
    const std::string type = s.type < 0 ? "" : std::to_string(s.type);
    snprintf(text, sizeof(text),
             "%4s %-22s %8llu %9llu %9llu %6llu %7llu %7llu %5llu %9.0f %9.0f %9.0f %7.1f\n",
             type.c_str(), s.name.c_str(), static_cast<unsigned long long>(s.enqueued),
             static_cast<unsigned long long>(s.completed),
             static_cast<unsigned long long>(s.cancelled), static_cast<unsigned long long>(s.gated),
             static_cast<unsigned long long>(s.refused), static_cast<unsigned long long>(s.dropped),
             static_cast<unsigned long long>(s.lost), s.latency.p50Us, s.latency.p99Us,
             s.latency.maxUs, s.fps);
    return text;
}

// ordered_json keeps insertion order, so the order of this list is the order of the keys in the
// output.
nlohmann::ordered_json streamJson(const StreamSummary& s) {
    return nlohmann::ordered_json{{"type", s.type},
                                  {"name", s.name},
                                  {"enqueued", s.enqueued},
                                  {"completed", s.completed},
                                  {"cancelled", s.cancelled},
                                  {"gated", s.gated},
                                  {"refused", s.refused},
                                  {"dropped", s.dropped},
                                  {"lost", s.lost},
                                  {"latency_us", latencyJson(s.latency)},
                                  {"fps", s.fps}};
}

nlohmann::ordered_json summaryJson(const RunSummary& summary) {
    nlohmann::ordered_json streams = nlohmann::ordered_json::array();
    for (const StreamSummary& stream : summary.streams) {
        streams.push_back(streamJson(stream));
    }
    // The total goes through the same function as the streams, so a counter added to streamJson
    // shows up in both. The two keys that identify a single stream are then removed.
    nlohmann::ordered_json total = streamJson(summary.total);
    total.erase("type");
    total.erase("name");
    // "lost" repeats the counter that "total" also holds. "ok" is stricter than RunSummary::ok():
    // an interrupted run reports false even when every frame it sent came back.
    return nlohmann::ordered_json{{"schema_version", kJsonSchemaVersion},
                                  {"session", summary.session},
                                  {"mode", summary.mode},
                                  {"streams", streams},
                                  {"lost", summary.total.lost},
                                  {"buffers_outstanding", summary.buffersOutstanding},
                                  {"total", total},
                                  {"frames_per_stream", summary.framesPerStream},
                                  {"cameras", summary.cameras},
                                  {"fps_target", summary.targetFps},
                                  {"elapsed_ms", summary.elapsedMs},
                                  {"duplicate_completions", summary.duplicateCompletions},
                                  {"wrong_frame_ids", summary.wrongFrameIds},
                                  {"late", summary.late},
                                  {"interrupted", summary.interrupted},
                                  {"frames_sent", summary.framesSent},
                                  {"ok", summary.ok() && !summary.interrupted}};
}

}  // namespace

// Groups the durations by node, then emits the groups in two passes. With spans for a, b and c and
// the order {b, a}, the result is b, a, c.
std::vector<NodeStats> nodeStats(const std::vector<std::pair<std::string, double>>& spans,
                                 const std::vector<std::string>& order) {
    std::map<std::string, std::vector<double>> byNode;
    for (const auto& [node, micros] : spans) {
        byNode[node].push_back(micros);
    }
    std::vector<NodeStats> stats;
    // Moves one group from the map into the result. A node of `order` that has no spans adds no
    // entry, and an id that `order` repeats finds nothing the second time.
    const auto take = [&](const std::string& node) {
        auto it = byNode.find(node);
        if (it == byNode.end()) {
            return;
        }
        NodeStats s;
        s.node = node;
        s.requests = it->second.size();
        s.latency = latencyOf(it->second);
        stats.push_back(s);
        // This has to stay the last step: when called from the loop over the leftovers, `node`
        // refers to the key inside the erased entry and is gone afterwards.
        byNode.erase(it);
    };
    for (const std::string& node : order) {
        take(node);
    }
    // Each call erases the entry it was given, which is what ends this loop. The map's key order
    // makes the remaining nodes come out sorted by name.
    while (!byNode.empty()) {
        take(byNode.begin()->first);
    }
    return stats;
}

namespace {

// The target rate is cut to a whole number for display, so 29.97 shows as 29; a rate of 0 or less
// reads as unpaced.
std::string headline(const RunSummary& summary) {
    char elapsed[32];
    snprintf(elapsed, sizeof(elapsed), "%.0f ms", summary.elapsedMs);
    return "session \"" + summary.session + "\", mode " + std::to_string(summary.mode) + ": " +
           std::to_string(summary.framesPerStream) + " frames per stream, " +
           std::to_string(summary.cameras) + (summary.cameras == 1 ? " camera, " : " cameras, ") +
           (summary.targetFps > 0
                ? std::to_string(static_cast<int>(summary.targetFps)) + " fps paced"
                : std::string("unpaced")) +
           ", " + elapsed + "\n";
}

std::string nodeTable(const std::vector<NodeStats>& nodes) {
    std::string text = "node                     requests   p50(us)   p99(us)   max(us)\n";
    for (const NodeStats& n : nodes) {
        char line[256];
        snprintf(line, sizeof(line), "%-24s %9llu %9.0f %9.0f %9.0f\n", n.node.c_str(),
                 static_cast<unsigned long long>(n.requests), n.latency.p50Us, n.latency.p99Us,
                 n.latency.maxUs);
        text += line;
    }
    if (nodes.empty()) {
        text += "(no node ran a request)\n";
    }
    return text;
}

// Interruption is tested first, so a run that was cut short is described that way even if frames
// were lost. ok() also fails on duplicate completions and wrong frame ids, so both counts in the
// FAILED line can be 0; formatTable names those other causes in the lines above it.
std::string resultLine(const RunSummary& summary) {
    if (summary.interrupted) {
        return "result: interrupted after " + std::to_string(summary.framesSent) + " of " +
               std::to_string(summary.framesPerStream) + " frames per stream\n";
    }
    if (summary.ok()) {
        return "result: ok, every buffer came back\n";
    }
    return "result: FAILED (" + std::to_string(summary.total.lost) + " lost, " +
           std::to_string(summary.buffersOutstanding) + " outstanding)\n";
}

}  // namespace

std::string formatTable(const RunSummary& summary) {
    std::string text = headline(summary);
    text +=
        "type stream                 enqueued completed cancelled  gated refused dropped  lost"
        "   p50(us)   p99(us)   max(us)     fps\n";
    for (const StreamSummary& stream : summary.streams) {
        text += row(stream);
    }
    // Works on a copy, so that the label does not end up in the caller's summary.
    StreamSummary total = summary.total;
    total.name = "total";
    text += row(total);
    text +=
        "buffers outstanding after teardown: " + std::to_string(summary.buffersOutstanding) + "\n";
    if (summary.late != 0) {
        text += "frames not back within the drain timeout of " +
                std::to_string(summary.drainTimeoutMs) +
                " ms (counted as lost): " + std::to_string(summary.late) + "\n";
    }
    if (summary.duplicateCompletions != 0) {
        text += "frames completed more than once: " + std::to_string(summary.duplicateCompletions) +
                "\n";
    }
    if (summary.wrongFrameIds != 0) {
        text +=
            "completions with a wrong frame id: " + std::to_string(summary.wrongFrameIds) + "\n";
    }
    text += resultLine(summary);
    // The flow table is text that was formatted beforehand and is appended as it stands.
    if (summary.withStats) {
        text += nodeTable(summary.nodes);
        text += summary.flowTable;
    }
    for (const auto& [path, frames] : summary.outputs) {
        text += "wrote " + path + " (" + std::to_string(frames) + " frames)\n";
    }
    return text;
}

// Optional parts are left out rather than written as null. "nodes" follows withStats and may be an
// empty array, "results" appears whenever the pointer is set, with or without statistics, and
// "outputs" needs at least one file.
nlohmann::ordered_json toJson(const RunSummary& summary) {
    nlohmann::ordered_json json = summaryJson(summary);
    if (summary.withStats) {
        nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
        for (const NodeStats& n : summary.nodes) {
            nodes.push_back({{"node", n.node},
                             {"requests", n.requests},
                             {"latency_us", latencyJson(n.latency)}});
        }
        json["nodes"] = nodes;
    }
    if (summary.results) {
        json["results"] = *summary.results;
    }
    if (!summary.outputs.empty()) {
        nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
        for (const auto& [path, frames] : summary.outputs) {
            outputs.push_back({{"file", path}, {"frames", frames}});
        }
        json["outputs"] = outputs;
    }
    return json;
}

}  // namespace kiv::kivcam
