// The whole per-frame path, CameraSession::enqueueBuffer through the context, the pipeline and
// the nodes back to the HAL callback (which returns the buffer to the buffer manager), for the
// scenarios of scripts/bench.py:
//   SyncFrame        one inline node, the frame completes inside enqueueBuffer
//   InlineChain/K    K inline nodes in a chain
//   RootNodes/R      R root nodes, the frame's camera served by the last one
//   Cameras/C        one root node per camera, frames to the cameras in turn
//   AsyncCaller      1080p NV12 on the asynchronous stream: the caller's time in enqueueBuffer
//                    (the copy and the hand-off to the context's pool)
//   Memcpy1080p      a bare copy of the same frame, for comparison
//   MemcpyAndWake1080p  the copy and one wake of a sleeping thread: a hand-off's least cost
//   ThreadedNodes    two nodes on their own workers; each frame waited for (hand-off latency)

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/BenchSessions.h"

namespace {

using kiv::bench::BenchSession;
using kiv::bench::Scenario;

// Runs `scenario` one frame per iteration; the frames complete inline.
void runInline(benchmark::State& state, const std::string& name) {
    Scenario scenario;
    if (!kiv::bench::parseScenario(name, &scenario)) {
        state.SkipWithError("unknown scenario");
        return;
    }
    std::unique_ptr<BenchSession> session = BenchSession::open(scenario.shape);
    if (!session) {
        state.SkipWithError("no session");
        return;
    }
    uint64_t frame = 0;
    for (auto _ : state) {
        const int camera = scenario.firstCamera + static_cast<int>(frame++ % scenario.cameras);
        session->send(static_cast<uint8_t>(camera));
    }
    if (!session->close()) {
        state.SkipWithError("a frame did not come back");
    }
    state.SetItemsProcessed(static_cast<int64_t>(frame));
}

void BM_SyncFrame(benchmark::State& state) {
    runInline(state, "sync");
}
BENCHMARK(BM_SyncFrame);

void BM_InlineChain(benchmark::State& state) {
    runInline(state, "chain:" + std::to_string(state.range(0)));
}
BENCHMARK(BM_InlineChain)->Arg(1)->Arg(9);

void BM_RootNodes(benchmark::State& state) {
    runInline(state, "roots:" + std::to_string(state.range(0)));
}
BENCHMARK(BM_RootNodes)->Arg(4)->Arg(64);

void BM_Cameras(benchmark::State& state) {
    runInline(state, "cameras:" + std::to_string(state.range(0)));
}
BENCHMARK(BM_Cameras)->Arg(1)->Arg(8);

// Times only enqueueBuffer on the caller's thread; each frame has completed on the context's
// pool before the next one is sent, so the copy is made into a reused buffer.
void BM_AsyncCaller1080p(benchmark::State& state) {
    Scenario scenario;
    kiv::bench::parseScenario("async1080p", &scenario);
    std::unique_ptr<BenchSession> session = BenchSession::open(scenario.shape);
    if (!session) {
        state.SkipWithError("no session");
        return;
    }
    for (int i = 0; i < 8; ++i) {
        session->send(0);
        session->waitAll();
    }
    for (auto _ : state) {
        const int64_t start = kiv::bench::nowNs();
        session->send(0);
        state.SetIterationTime(static_cast<double>(kiv::bench::nowNs() - start) * 1e-9);
        session->waitAll();
    }
    if (!session->close()) {
        state.SkipWithError("a frame did not come back");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(session->frameBytes()));
}
BENCHMARK(BM_AsyncCaller1080p)->UseManualTime();

void BM_Memcpy1080p(benchmark::State& state) {
    const size_t bytes = 1920 * 1080 * 3 / 2;
    std::vector<unsigned char> source(bytes, 16);
    std::vector<unsigned char> target(bytes, 0);
    for (auto _ : state) {
        memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Memcpy1080p);

// The same copy followed by waking a thread that sleeps on a condition variable: the least that
// handing a copied frame to another thread costs the caller. Like BM_AsyncCaller1080p, each
// iteration waits (untimed) until the other thread has taken the frame and waits again.
void BM_MemcpyAndWake1080p(benchmark::State& state) {
    const size_t bytes = 1920 * 1080 * 3 / 2;
    std::vector<unsigned char> source(bytes, 16);
    std::vector<unsigned char> target(bytes, 0);
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable taken;
    bool pending = false;
    bool stop = false;
    uint64_t served = 0;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return pending || stop; });
            if (stop) {
                return;
            }
            pending = false;
            ++served;
            taken.notify_one();
        }
    });
    uint64_t sent = 0;
    for (auto _ : state) {
        const int64_t start = kiv::bench::nowNs();
        memcpy(target.data(), source.data(), bytes);
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = true;
        }
        wake.notify_one();
        state.SetIterationTime(static_cast<double>(kiv::bench::nowNs() - start) * 1e-9);
        ++sent;
        std::unique_lock<std::mutex> lock(mutex);
        taken.wait(lock, [&] { return served == sent; });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_one();
    worker.join();
    benchmark::DoNotOptimize(target.data());
}
BENCHMARK(BM_MemcpyAndWake1080p)->UseManualTime();

void BM_ThreadedNodes(benchmark::State& state) {
    kiv::bench::Shape shape;
    shape.count = 2;
    shape.inlineNodes = false;
    std::unique_ptr<BenchSession> session = BenchSession::open(shape);
    if (!session) {
        state.SkipWithError("no session");
        return;
    }
    for (auto _ : state) {
        session->send(0);
        session->waitAll();
    }
    if (!session->close()) {
        state.SkipWithError("a frame did not come back");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ThreadedNodes)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
