// The whole per-frame path: CameraSession::enqueueBuffer through the context and the pipeline to
// a two-node graph and back to the HAL callback, which returns the buffer to the buffer manager.
// "Inline" runs the nodes on the caller's thread (the library's and the host's own cost);
// "Threaded" runs them on their workers and waits for each completion (hand-off latency).

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/BufferManager.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostConfig.h"
#include "host/services/HostNodes.h"
#include "session/CameraSession.h"

namespace {

kiv::host::HostConfig benchConfig() {
    kiv::host::HostConfig config;
    config.priority = "default";
    config.priorities.push_back(kiv::priority_info_t{"default"});
    kiv::session_info_t session;
    session.name = "bench";
    session.streams.push_back(stream_t{0, 640, 480, 35, 0});
    session.pipelines.push_back("preview");
    config.sessions.push_back(session);

    kiv::pipeline_info_t pipeline;
    pipeline.name = "preview";
    pipeline.id = "p0";
    pipeline.stream = "preview_stream";
    pipeline.rootNodes = {"isp0"};
    kiv::node_info_t isp;
    isp.type = "passthrough";
    isp.id = "isp0";
    isp.outputs = {"out"};
    isp.params.children["isp0"].intValue = 0;
    kiv::node_info_t sink;
    sink.type = "passthrough";
    sink.id = "sink0";
    sink.inputs = {"in"};
    pipeline.nodes = {isp, sink};
    pipeline.links.push_back(kiv::link_info_t{"isp0", "out", "sink0", "in"});
    config.pipelines.push_back(pipeline);
    return config;
}

struct Completions {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t count = 0;
};

void runPath(benchmark::State& state, bool runInline) {
    kiv::host::resetBufferManager();
    kiv::host::resetNodeSettings();
    kiv::host::setDefaultInline(runInline);
    kiv::host::setConfig(benchConfig());

    std::shared_ptr<kiv::CameraSession> session =
        kiv::CameraSession::createSession({stream_t{0, 640, 480, 35, 0}}, 0);
    if (!session) {
        state.SkipWithError("no session");
        return;
    }
    Completions done;
    session->mCallback = [&done](PipeLineType, kiv::Buffer* buffer, void*) {
        kiv::BufferManager::getInstance()->returnBuffer(buffer, kiv::BUFFER_USAGE_STREAM, false);
        std::lock_guard<std::mutex> lock(done.mutex);
        ++done.count;
        done.cv.notify_one();
    };
    session->start();

    std::vector<unsigned char> image(640 * 480 * 3 / 2, 16);
    kiv::GraphicBufferEntry entry;
    entry.fd = 7;
    entry.size = static_cast<uint32_t>(image.size());
    entry.vaddr = image.data();
    entry.width = 640;
    entry.height = 480;
    entry.format = 35;
    uint64_t sent = 0;
    for (auto _ : state) {
        entry.frameId = static_cast<int32_t>(++sent);
        session->enqueueBuffer(PIPE_TYPE_PREVIEW, &entry, nullptr);
        std::unique_lock<std::mutex> lock(done.mutex);
        done.cv.wait(lock, [&] { return done.count == sent; });
    }
    session->stop();
    session.reset();
    kiv::host::resetNodeSettings();
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}

void BM_FramePathInline(benchmark::State& state) {
    runPath(state, true);
}
BENCHMARK(BM_FramePathInline);

void BM_FramePathThreaded(benchmark::State& state) {
    runPath(state, false);
}
BENCHMARK(BM_FramePathThreaded)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
