#pragma once

// The results that nodes computed during a run (host/nodes/ResultLog.h) as kivcam reports them:
// per result-producing node the results per frame, and per result flow (the node that computed
// a result to the node that applied it) the frame each result was computed on, the frame it was
// applied to, and the lag between the two in frames (of the applying frame's camera, counted in
// the feed, which gives frame n of every stream at once) and in milliseconds of enqueue time.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/kivcam/FrameLedger.h"
#include "tools/kivcam/RunReport.h"

namespace kiv::kivcam {

struct ResultFlow {
    std::string from;
    std::string to;
    // "pipeline" or "board" (host/nodes/FaceBoard.h).
    std::string via;
    uint64_t applied = 0;
    // p50/p99/max of the lag; the `Us` fields hold frames and milliseconds here.
    Latency lagFrames;
    Latency lagMs;
};

struct RunResults {
    // {"producers": [...], "flows": [...]} as --json prints it.
    std::shared_ptr<const nlohmann::ordered_json> json;
    std::vector<ResultFlow> flows;
};

// Reads the recorded results and places their frames with `refs` (the ledger's frames).
RunResults collectResults(const std::map<int32_t, FrameLedger::FrameRef>& refs,
                          const std::vector<FrameLedger::Stream>& streams);

// The lag table of --stats.
std::string flowTable(const std::vector<ResultFlow>& flows);

}  // namespace kiv::kivcam
