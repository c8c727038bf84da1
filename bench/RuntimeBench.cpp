// Costs of the runtime pieces that sit on the per-frame path: a log line whose level is off, a
// trace section with tracing off and on, a notifier delivery, and a pool hand-off. The notifier
// benchmarks also count heap allocations per iteration (this program replaces operator new).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <string>

#include "host/platform/HostLog.h"
#include "host/platform/HostTrace.h"
#include "runtime/CamTrace.h"
#include "runtime/KivLog.h"
#include "runtime/MsgNotifier.h"
#include "runtime/ThreadPool.h"

namespace {

std::atomic<uint64_t> gAllocations{0};

// Reports the heap allocations made per iteration since `before`.
void countAllocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(gAllocations.load() - before) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}

}  // namespace

// Out of line, so that the compiler does not pair the free() below with a new-expression.
__attribute__((noinline)) void* operator new(size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* memory) noexcept {
    std::free(memory);
}
__attribute__((noinline)) void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}

namespace {

void BM_LogLineOff(benchmark::State& state) {
    kiv::host::setLogLevel(1);
    const std::string name = "preview_stream";
    int frame = 0;
    for (auto _ : state) {
        KIV_LOG("PipelineContext", 5, "frame %d of %s", ++frame, name.c_str());
    }
}
BENCHMARK(BM_LogLineOff);

void BM_CamTraceOff(benchmark::State& state) {
    kiv::host::setTracingEnabled(false);
    int fd = 3;
    for (auto _ : state) {
        CamTrace trace("%s::%s:cam%d:pipe-%d:fd-0x%x", "CameraSession", "enqueueBuffer", 0, 0, fd);
        benchmark::DoNotOptimize(&trace);
    }
}
BENCHMARK(BM_CamTraceOff);

void BM_CamTraceOnRecording(benchmark::State& state) {
    kiv::host::setTracingEnabled(true);
    kiv::host::startTraceRecording();
    int fd = 3;
    for (auto _ : state) {
        CamTrace trace("%s::%s:cam%d:pipe-%d:fd-0x%x", "CameraSession", "enqueueBuffer", 0, 0, fd);
        benchmark::DoNotOptimize(&trace);
        if (state.iterations() % 4096 == 0) {
            kiv::host::clearTraceEvents();
        }
    }
    kiv::host::stopTraceRecording();
    kiv::host::clearTraceEvents();
    kiv::host::setTracingEnabled(false);
}
BENCHMARK(BM_CamTraceOnRecording);

void BM_NotifyListeners(benchmark::State& state) {
    kiv::MsgNotifier<int, int> notifier;
    std::atomic<int> sink{0};
    for (int i = 0; i < state.range(0); ++i) {
        notifier.registerEvent(
            1, [&sink](int& msg, void*) { sink += msg; }, nullptr);
    }
    int msg = 1;
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        notifier.notifyMessage(1, msg);
    }
    countAllocations(state, before);
    benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_NotifyListeners)->Arg(1)->Arg(4)->Arg(16);

// One request's listener life cycle on a context's request notifier: register, deliver, erase.
void BM_RequestListenerCycle(benchmark::State& state) {
    kiv::MsgNotifier<void*, int> notifier;
    int key = 0;
    int msg = 0;
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        notifier.registerEvent(
            &key, [](int& m, void*) { ++m; }, &key);
        notifier.notifyMessage(&key, msg);
        notifier.eraseEvent(&key);
    }
    countAllocations(state, before);
    benchmark::DoNotOptimize(msg);
}
BENCHMARK(BM_RequestListenerCycle);

void BM_PoolRoundTrip(benchmark::State& state) {
    ThreadPool pool(1, "bench");
    for (auto _ : state) {
        std::future<int> result = pool.enqueue([](int v) { return v + 1; }, 1);
        benchmark::DoNotOptimize(result.get());
    }
}
BENCHMARK(BM_PoolRoundTrip);

}  // namespace

BENCHMARK_MAIN();
