// How long CameraSession::stop() takes with frames inside chains of threaded nodes, by node cost,
// and with the asynchronous queue full. Prints one line per case; run it by hand or from
// `make bench`.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "framework/BufferManager.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostProperties.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostConfig.h"
#include "host/services/HostNodes.h"
#include "session/CameraSession.h"

namespace {

using Clock = std::chrono::steady_clock;

kiv::node_info_t passthrough(const std::string& id, bool root, bool input, bool output) {
    kiv::node_info_t node;
    node.type = "passthrough";
    node.id = id;
    if (root) {
        node.params.children[id].intValue = 0;
    }
    if (input) {
        node.inputs = {"in"};
    }
    if (output) {
        node.outputs = {"out"};
    }
    return node;
}

// One session with one pipeline of `stream`: a chain of `length` threaded passthrough nodes.
void installChain(const std::string& stream, int length) {
    kiv::host::HostConfig config;
    config.priority = "default";
    config.priorities.push_back(kiv::priority_info_t{"default"});
    kiv::session_info_t session;
    session.name = "stop";
    session.streams.push_back(stream_t{0, 64, 48, 35, 0});
    session.pipelines.push_back("chain");
    config.sessions.push_back(session);
    kiv::pipeline_info_t pipeline;
    pipeline.name = "chain";
    pipeline.id = "c0";
    pipeline.stream = stream;
    pipeline.rootNodes = {"n0"};
    for (int i = 0; i < length; ++i) {
        const std::string id = "n" + std::to_string(i);
        pipeline.nodes.push_back(passthrough(id, i == 0, i > 0, i + 1 < length));
        if (i > 0) {
            pipeline.links.push_back(
                kiv::link_info_t{"n" + std::to_string(i - 1), "out", id, "in"});
        }
    }
    config.pipelines.push_back(pipeline);
    kiv::host::setConfig(config);
}

struct Frames {
    std::deque<std::vector<unsigned char>> memory;
    std::deque<kiv::GraphicBufferEntry> entries;
    kiv::GraphicBufferEntry* make(int32_t id) {
        memory.emplace_back(64 * 48 * 3 / 2, 7);
        entries.emplace_back();
        kiv::GraphicBufferEntry& entry = entries.back();
        entry.fd = 3;
        entry.size = static_cast<uint32_t>(memory.back().size());
        entry.vaddr = memory.back().data();
        entry.width = 64;
        entry.height = 48;
        entry.frameId = id;
        return &entry;
    }
};

// Milliseconds that stop() took, `settle` after `frames` frames were sent into the session (so
// that the nodes are in the middle of their requests).
double timeStop(PipeLineType type, int frames, std::chrono::microseconds settle) {
    std::shared_ptr<kiv::CameraSession> session =
        kiv::CameraSession::createSession({stream_t{0, 64, 48, 35, 0}}, 0);
    if (!session) {
        return -1;
    }
    session->mCallback = [](PipeLineType, kiv::Buffer* buffer, void*) {
        kiv::BufferManager::getInstance()->returnBuffer(buffer, kiv::BUFFER_USAGE_STREAM, false);
    };
    session->start();
    Frames made;
    for (int i = 0; i < frames; ++i) {
        session->enqueueBuffer(type, made.make(i), nullptr);
    }
    std::this_thread::sleep_for(settle);
    const Clock::time_point start = Clock::now();
    session->stop();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    session.reset();
    return ms;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    // The queue-full line for each of the 1,000 frames is not what is measured here.
    kiv::host::setLogLevel(0);
    std::printf("%-44s %10s %10s\n", "stop() with frames in flight", "median ms", "max ms");
    for (const int64_t costMs : {5, 20, 50}) {
        kiv::host::resetNodeSettings();
        installChain("preview_stream", 3);
        for (const char* id : {"n0", "n1", "n2"}) {
            kiv::host::setNodeCost(id, costMs * 1000);
        }
        std::vector<double> runs;
        for (int run = 0; run < 5; ++run) {
            runs.push_back(
                timeStop(PIPE_TYPE_PREVIEW, 6, std::chrono::microseconds(costMs * 1500)));
        }
        char label[64];
        std::snprintf(label, sizeof(label), "3-node chain, %lld ms per node",
                      static_cast<long long>(costMs));
        std::printf("%-44s %10.1f %10.1f\n", label, median(runs),
                    *std::max_element(runs.begin(), runs.end()));
    }
    // The asynchronous queue full behind a job held in an inline node: 1,000 frames sent, 4
    // copies kept; stop() does not wait for the running job.
    kiv::host::resetNodeSettings();
    kiv::host::setDefaultInline(true);
    kiv::host::setProperty("persist.vendor.cam.kivbypass", "async_FaceDetect");
    installChain("async_stream", 1);
    kiv::host::setNodeCost("n0", 5000);
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        runs.push_back(timeStop(PIPE_TYPE_ASYNC, 1000, std::chrono::microseconds(0)));
    }
    std::printf("%-44s %10.1f %10.1f\n", "async queue full, 5 ms node (1,000 sent)", median(runs),
                *std::max_element(runs.begin(), runs.end()));
    std::printf("buffers outstanding after teardown: %zu\n", kiv::host::buffersOutstanding());
    return kiv::host::buffersOutstanding() == 0 ? 0 : 1;
}
