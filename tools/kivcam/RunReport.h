#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::kivcam {

// Latency percentiles in microseconds (0 for no values).
struct Latency {
    double p50Us = 0;
    double p99Us = 0;
    double maxUs = 0;
};

// What became of the frames of one stream type, or of all of them (`type` -1).
struct StreamSummary {
    int type = -1;
    std::string name;
    uint64_t enqueued = 0;
    // Came back through the HAL callback; `cancelled` of them were cancelled frames.
    uint64_t completed = 0;
    uint64_t cancelled = 0;
    // Asynchronous frames that the face-detection gate handed back to the buffer manager.
    uint64_t gated = 0;
    // enqueueBuffer returned -1.
    uint64_t refused = 0;
    // Handed back to the buffer manager by the library without completing (at stop).
    uint64_t dropped = 0;
    // Everything else: never seen again.
    uint64_t lost = 0;
    // Enqueue to completion, over the completed frames.
    Latency latency;
    // Completed frames per second, from the first enqueue to the last completion.
    double fps = 0;
};

// The requests that one node ran, from its spans in the trace.
struct NodeStats {
    std::string node;
    uint64_t requests = 0;
    Latency latency;
};

// The outcome of one `kivcam run`.
struct RunSummary {
    std::string session;
    int mode = 0;
    int framesPerStream = 0;
    int cameras = 0;
    double targetFps = 0;
    double elapsedMs = 0;
    std::vector<StreamSummary> streams;
    StreamSummary total;
    // Buffers that the buffer manager still counted as handed out after teardown.
    uint64_t buffersOutstanding = 0;
    // Completions beyond the first for one frame, and completions whose frame id did not match
    // the buffer's frame.
    uint64_t duplicateCompletions = 0;
    uint64_t wrongFrameIds = 0;
    // Frames that had not come back when the drain timeout ended (counted in `lost`).
    uint64_t late = 0;
    int drainTimeoutMs = 0;
    // A signal ended the run early, after `framesSent` frame indexes.
    bool interrupted = false;
    int framesSent = 0;
    // Per node, with --stats.
    bool withStats = false;
    std::vector<NodeStats> nodes;
    // Files written by --output, with the frames each holds.
    std::vector<std::pair<std::string, uint64_t>> outputs;
    // The nodes' results per frame and the result flows ({"producers": [...], "flows": [...]}), and
    // the lag table of each flow; empty when no results were recorded.
    std::shared_ptr<const nlohmann::ordered_json> results;
    std::string flowTable;

    bool ok() const {
        return total.lost == 0 && buffersOutstanding == 0 && duplicateCompletions == 0 &&
               wrongFrameIds == 0;
    }
};

// Latency percentiles by nearest rank: the smallest value that at least `percent` of the values
// do not exceed. 0 for no values.
double percentile(std::vector<double> values, double percent);
// p50, p99 and the maximum of `values`.
Latency latencyOf(const std::vector<double>& values);

// Request counts and latencies per node from the trace's node spans ("node <id> frame <n>"),
// in the order of `order` (node ids), then any others by name.
std::vector<NodeStats> nodeStats(const std::vector<std::pair<std::string, double>>& spans,
                                 const std::vector<std::string>& order);

// The summary as a table for people, and as the documented JSON object.
std::string formatTable(const RunSummary& summary);
nlohmann::ordered_json toJson(const RunSummary& summary);

}  // namespace kiv::kivcam
