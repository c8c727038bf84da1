/*
 * Turns the results that nodes computed and applied during a run into JSON and a text table.
 * collectResults reads the host's result log, places each frame by means of the ledger's records,
 * and groups the applied results into flows, measuring how far each applied result lagged behind
 * the frame it was computed on. The JSON keeps every single result, while the ResultFlow entries
 * hold the per-flow summary that flowTable prints.
 */
#include "tools/kivcam/ResultReport.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "host/nodes/ResultLog.h"

namespace kiv::kivcam {

namespace {

// The feed that the results of a run are placed in: the ledger's frames and the time the first
// of them was enqueued.
struct Feed {
    // References, not copies: the ledger's data must outlive the Feed, which holds here because
    // collectResults keeps it as a local variable.
    const std::map<int32_t, FrameLedger::FrameRef>& refs;
    const std::vector<FrameLedger::Stream>& streams;
    int64_t startNs = 0;
};

// A frame of the run: its id and, when the ledger knows it, its stream, camera, place in that
// camera's frames of the stream and when it was enqueued (ms since the first frame).
nlohmann::ordered_json frameJson(int32_t frameId, const Feed& feed) {
    // A frame that the ledger does not know, or whose stream index is out of range, yields just
    // its id.
    nlohmann::ordered_json json{{"frame", frameId}};
    auto ref = feed.refs.find(frameId);
    if (ref != feed.refs.end() && ref->second.stream < feed.streams.size()) {
        json["stream"] = feed.streams[ref->second.stream].name;
        json["camera"] = ref->second.camera;
        json["index"] = ref->second.cameraIndex;
        // Nanoseconds to milliseconds: a frame enqueued 2,500,000 ns after the first gets 2.5.
        json["enqueued_ms"] = static_cast<double>(ref->second.enqueuedNs - feed.startNs) / 1e6;
    }
    return json;
}

nlohmann::ordered_json facesJson(const std::vector<host::FaceRect>& faces) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const host::FaceRect& f : faces) {
        list.push_back({{"x", f.x}, {"y", f.y}, {"width", f.width}, {"height", f.height}});
    }
    return list;
}

// Groups the computed results by node, with one entry per result. The separate `order` list keeps
// the nodes in the order of their first result, where the map alone would sort them by name.
nlohmann::ordered_json nodesJson(const Feed& feed) {
    std::map<std::string, nlohmann::ordered_json> byNode;
    std::vector<std::string> order;
    for (const host::ComputedResult& result : host::computedResults()) {
        if (byNode.count(result.node) == 0) {
            order.push_back(result.node);
            byNode[result.node] = nlohmann::ordered_json::array();
        }
        nlohmann::ordered_json frame = frameJson(result.frameId, feed);
        // An empty list is still written when hasFaces is set, which keeps "no faces found" apart
        // from a result that carries no face data.
        if (result.hasFaces) {
            frame["faces"] = facesJson(result.faces);
        }
        // A negative value stands for "no value" and is left out; 0 is a real result and is
        // written.
        if (result.value >= 0) {
            frame["value"] = result.value;
        }
        byNode[result.node].push_back(std::move(frame));
    }
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (const std::string& node : order) {
        nodes.push_back({{"node", node}, {"frames", byNode[node]}});
    }
    return nodes;
}

}  // namespace

RunResults collectResults(const std::map<int32_t, FrameLedger::FrameRef>& refs,
                          const std::vector<FrameLedger::Stream>& streams) {
    Feed feed{refs, streams};
    if (!refs.empty()) {
        // The map is sorted by frame id, so its first entry need not be the earliest; all enqueue
        // times are compared. With no frames startNs stays 0, and since frameJson then finds no
        // frame, it goes unused.
        feed.startNs = std::min_element(refs.begin(), refs.end(), [](const auto& a, const auto& b) {
                           return a.second.enqueuedNs < b.second.enqueuedNs;
                       })->second.enqueuedNs;
    }
    RunResults results;
    struct Lags {
        std::vector<double> frames;
        std::vector<double> ms;
        nlohmann::ordered_json applied = nlohmann::ordered_json::array();
    };
    // Per flow: the node that computed, the node that applied, and the way between them.
    using Key = std::tuple<std::string, std::string, std::string>;
    std::map<Key, Lags> flows;
    // Keeps the flows in the order in which they first appear in the log, not in key order.
    std::vector<Key> order;
    for (const host::AppliedResult& applied : host::appliedResults()) {
        const Key key{applied.source, applied.node, applied.via};
        if (flows.count(key) == 0) {
            order.push_back(key);
        }
        Lags& lags = flows[key];
        nlohmann::ordered_json entry{{"computed_on", frameJson(applied.computedFrame, feed)},
                                     {"applied_to", frameJson(applied.appliedFrame, feed)}};
        auto computed = refs.find(applied.computedFrame);
        auto used = refs.find(applied.appliedFrame);
        // A lag needs both frames in the ledger. Without them the result is still listed and
        // counted, so a flow's applied count can exceed the number of lags behind its percentiles.
        if (computed != refs.end() && used != refs.end()) {
            // Frames of the applying frame's camera; results cross streams but not cameras.
            const double frames = used->second.cameraIndex - computed->second.cameraIndex;
            // A result computed on a camera's frame 10 and applied to its frame 13, enqueued
            // 100,000,000 ns later, has a lag of 3 frames and 100 ms.
            const double ms =
                static_cast<double>(used->second.enqueuedNs - computed->second.enqueuedNs) / 1e6;
            lags.frames.push_back(frames);
            lags.ms.push_back(ms);
            entry["lag_frames"] = frames;
            entry["lag_ms"] = ms;
        }
        lags.applied.push_back(std::move(entry));
    }
    // Latency is reused for both kinds of lag, so despite their names its fields hold frames or
    // milliseconds here, not microseconds.
    auto lagJson = [](const Latency& l) {
        return nlohmann::ordered_json{{"p50", l.p50Us}, {"p99", l.p99Us}, {"max", l.maxUs}};
    };
    nlohmann::ordered_json flowList = nlohmann::ordered_json::array();
    for (const Key& key : order) {
        Lags& lags = flows[key];
        ResultFlow flow;
        // The assignment order must match Key: computing node, applying node, way between them.
        std::tie(flow.from, flow.to, flow.via) = key;
        flow.applied = lags.applied.size();
        flow.lagFrames = latencyOf(lags.frames);
        flow.lagMs = latencyOf(lags.ms);
        results.flows.push_back(flow);
        // `applied` is moved out here, so its size has to be read before this point, as
        // flow.applied does above.
        flowList.push_back({{"from", flow.from},
                            {"to", flow.to},
                            {"via", flow.via},
                            {"lag_frames", lagJson(flow.lagFrames)},
                            {"lag_ms", lagJson(flow.lagMs)},
                            {"applied", std::move(lags.applied)}});
    }
    results.json = std::make_shared<const nlohmann::ordered_json>(
        nlohmann::ordered_json{{"producers", nodesJson(feed)}, {"flows", flowList}});
    return results;
}

// Prints one row per flow under a fixed heading. Names shorter than 44 characters are padded;
// longer ones push the numbers to the right.
std::string flowTable(const std::vector<ResultFlow>& flows) {
    std::string text =
        "result flow                                  applied  lag(frames) p50  p99  max   lag(ms) "
        "p50  "
        "   p99     max\n";
    for (const ResultFlow& f : flows) {
        char line[512];
        // snprintf limits the row to the buffer, whatever the length of the node names. Of the
        // ways a result can travel, "board" is the one marked in the text.
        snprintf(line, sizeof(line), "%-44s %8llu %16.0f %4.0f %4.0f %13.1f %7.1f %7.1f\n",
                 (f.from + " -> " + f.to + (f.via == "board" ? " (board)" : "")).c_str(),
                 static_cast<unsigned long long>(f.applied), f.lagFrames.p50Us, f.lagFrames.p99Us,
                 f.lagFrames.maxUs, f.lagMs.p50Us, f.lagMs.p99Us, f.lagMs.maxUs);
        text += line;
    }
    if (flows.empty()) {
        text += "(no result was applied by another node)\n";
    }
    return text;
}

}  // namespace kiv::kivcam
