// The whole per-frame path, CameraSession::enqueueBuffer through the context, the pipeline and
// the nodes back to the HAL callback (which returns the buffer to the buffer manager), for the
// scenarios of scripts/bench.py:
//   SyncFrame        one inline node, the frame completes inside enqueueBuffer
//   InlineChain/K    K inline nodes in a chain
//   RootNodes/R      R root nodes, the frame's camera served by the last one
//   Cameras/C        one root node per camera, frames to the cameras in turn
//   AsyncCaller      1080p NV12 on the asynchronous stream: the caller's time in enqueueBuffer
//                    (the copy and the hand-off to the context's pool), taken in turn with a
//                    bare copy of the same frame and with the copy and one wake of a sleeping
//                    thread (a hand-off's least cost)
//   ThreadedNodes    two nodes on their own workers; each frame waited for (hand-off latency)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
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

// A thread that sleeps on a condition variable until woken, as a pool's idle worker does.
class Sleeper {
public:
    Sleeper() : mThread([this] { loop(); }) {}
    ~Sleeper() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWake.notify_one();
        mThread.join();
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // Hands it one wake-up, as a submission to an idle pool does.
    void wake() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mSent;
        }
        mWake.notify_one();
    }
    // Waits until it has taken every wake-up and sleeps again.
    void waitTaken() {
        std::unique_lock<std::mutex> lock(mMutex);
        mTaken.wait(lock, [this] { return mServed == mSent; });
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mWake.wait(lock, [this] { return mServed != mSent || mStop; });
            if (mStop) {
                return;
            }
            mServed = mSent;
            mTaken.notify_one();
        }
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mTaken;
    uint64_t mSent = 0;
    uint64_t mServed = 0;
    bool mStop = false;
    std::thread mThread;
};

int64_t median(std::vector<int64_t> samples) {
    if (samples.empty()) {
        return 0;
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// A 1080p NV12 frame on the asynchronous stream: the caller's time in enqueueBuffer (the copy
// and the hand-off to the context's pool), side by side with a bare copy of the same frame and
// with that copy followed by waking a sleeping thread (the least any hand-off costs its caller).
// Ours and the floor are taken in turn in every iteration, each one after the thread has slept,
// so that the machine's drift treats them alike; their medians are the counters caller_ns,
// memcpy_ns and memcpy_wake_ns. Each frame has completed on the pool before the next one is
// sent, so the copy is made into a reused buffer.
//
// The floor is the same kind of work as ours: one copy into a buffer written once per iteration
// (ours is the pool's recycled buffer), then one wake of a thread that has slept since the same
// point of the previous iteration (ours is the pool's worker). memcpy_ns is that copy timed up
// to its end, memcpy_wake_ns the same copy timed to the end of the wake. A floor that copied
// twice per iteration into one buffer (a bare copy, then the copy and the wake) wrote memory that
// its bare copy had written a moment before, while ours wrote memory last written a whole
// iteration earlier, and it woke a thread woken twice per iteration: no implementation can have
// either. There the same memcpy took 86-95 us against 89-109 us inside enqueueBuffer, the wake
// 9.5-10.5 us against 16.8-17.5 us for waking the worker, and the caller came out at 1.10-1.27x
// (load 12) while the library's own steps took about 3 us of it.
void BM_AsyncCaller1080p(benchmark::State& state) {
    Scenario scenario;
    kiv::bench::parseScenario("async1080p", &scenario);
    std::unique_ptr<BenchSession> session = BenchSession::open(scenario.shape);
    if (!session) {
        state.SkipWithError("no session");
        return;
    }
    const size_t bytes = session->frameBytes();
    std::vector<unsigned char> target(bytes, 0);
    Sleeper sleeper;
    for (int i = 0; i < 8; ++i) {
        session->send(0);
        session->waitAll();
    }
    std::vector<int64_t> caller;
    std::vector<int64_t> copy;
    std::vector<int64_t> copyAndWake;
    for (auto _ : state) {
        int64_t start = kiv::bench::nowNs();
        session->send(0);
        const int64_t sent = kiv::bench::nowNs() - start;
        caller.push_back(sent);
        state.SetIterationTime(static_cast<double>(sent) * 1e-9);
        session->waitAll();

        start = kiv::bench::nowNs();
        memcpy(target.data(), session->image(), bytes);
        benchmark::ClobberMemory();
        copy.push_back(kiv::bench::nowNs() - start);
        sleeper.wake();
        copyAndWake.push_back(kiv::bench::nowNs() - start);
        sleeper.waitTaken();
    }
    benchmark::DoNotOptimize(target.data());
    if (!session->close()) {
        state.SkipWithError("a frame did not come back");
    }
    state.counters["caller_ns"] = static_cast<double>(median(caller));
    state.counters["memcpy_ns"] = static_cast<double>(median(copy));
    state.counters["memcpy_wake_ns"] = static_cast<double>(median(copyAndWake));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_AsyncCaller1080p)->UseManualTime();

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
