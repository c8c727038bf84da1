// Each speed trick of the frame path next to the plain form it replaces, measured the same way:
// the spin lock against std::mutex (alone, under contention, and the worst wait of a thread of
// normal priority against threads of the lowest), the block stock and the task block against the
// default allocator, the shared slot against std::atomic_load of a shared_ptr and a mutex, the
// copy ring against a std::deque, the pool's post against enqueue, the host property store's
// filter by key length against its cache and a locked map, and a node's cached cost against the
// lookup by name. The comments next to the tricks quote these figures.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "context/PipelineContext.h"
#include "framework/Platform.h"
#include "host/platform/HostProperties.h"
#include "host/services/HostNodes.h"
#include "host/services/OutstandingSet.h"
#include "runtime/BlockStock.h"
#include "runtime/Mutex.h"
#include "runtime/SharedSlot.h"
#include "runtime/SpareNodes.h"
#include "runtime/SpareSlots.h"
#include "runtime/SpinLock.h"
#include "runtime/TaskBlock.h"
#include "runtime/ThreadPool.h"

namespace {

// --- locks -------------------------------------------------------------------------------------

// One lock shared by the threads of a run, on its own cache line.
template <typename Lock>
struct alignas(64) SharedLock {
    Lock lock;
    uint64_t counter = 0;
};

// Lock, bump a counter, unlock: alone (Threads(1), the per-session case) and contended.
template <typename Lock>
void BM_Lock(benchmark::State& state) {
    static SharedLock<Lock> shared;
    for (auto _ : state) {
        shared.lock.lock();
        ++shared.counter;
        shared.lock.unlock();
    }
}
BENCHMARK_TEMPLATE(BM_Lock, kiv::SpinLock)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Lock, std::mutex)->ThreadRange(1, 8)->UseRealTime();

// The worst time a thread of normal priority waits for the lock while `range(0)` threads of the
// lowest priority (nice 19) take it in a loop, each holding it for a short section: what a
// camera thread suffers from background threads sharing a lock with it.
template <typename Lock>
void BM_LockWorstWaitOfNormalPriority(benchmark::State& state) {
    SharedLock<Lock> shared;
    std::atomic<bool> stop{false};
    std::vector<std::thread> background;
    for (int64_t i = 0; i < state.range(0); ++i) {
        background.emplace_back([&shared, &stop] {
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
            while (!stop.load(std::memory_order_relaxed)) {
                shared.lock.lock();
                for (int k = 0; k < 50; ++k) {
                    benchmark::DoNotOptimize(++shared.counter);
                }
                shared.lock.unlock();
            }
        });
    }
    int64_t worstNs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        shared.lock.lock();
        const auto got = std::chrono::steady_clock::now();
        ++shared.counter;
        shared.lock.unlock();
        worstNs = std::max<int64_t>(
            worstNs, std::chrono::duration_cast<std::chrono::nanoseconds>(got - start).count());
    }
    stop.store(true);
    for (std::thread& thread : background) {
        thread.join();
    }
    state.counters["worst_wait_us"] = static_cast<double>(worstNs) / 1e3;
}
BENCHMARK_TEMPLATE(BM_LockWorstWaitOfNormalPriority, kiv::SpinLock)
    ->Arg(2)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(20000);
BENCHMARK_TEMPLATE(BM_LockWorstWaitOfNormalPriority, std::mutex)
    ->Arg(2)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(20000);

// --- memory ------------------------------------------------------------------------------------

constexpr size_t kRequestBytes = 64;
using RequestStock = kiv::BlockStock<kRequestBytes, 256>;

// A block taken and given back on one thread (a synchronous frame's request), on every thread of
// the run at once.
void BM_BlockStockSameThread(benchmark::State& state) {
    for (auto _ : state) {
        void* block = RequestStock::take();
        benchmark::DoNotOptimize(block);
        RequestStock::give(block);
    }
}
BENCHMARK(BM_BlockStockSameThread)->ThreadRange(1, 8)->UseRealTime();

void BM_DefaultAllocatorSameThread(benchmark::State& state) {
    for (auto _ : state) {
        void* block = ::operator new(kRequestBytes);
        benchmark::DoNotOptimize(block);
        ::operator delete(block);
    }
}
BENCHMARK(BM_DefaultAllocatorSameThread)->ThreadRange(1, 8)->UseRealTime();

// Blocks made on one thread and freed on another (an asynchronous job's memory), a batch of
// `kBatch` at a time handed over through a mutex-guarded vector.
template <bool kStock>
void BM_AcrossThreads(benchmark::State& state) {
    constexpr size_t kBatch = 64;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<void*> handed;
    bool done = false;
    std::thread freer([&] {
        std::vector<void*> mine;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return done || !handed.empty(); });
                if (handed.empty() && done) {
                    return;
                }
                mine.swap(handed);
            }
            changed.notify_all();
            for (void* block : mine) {
                if (kStock) {
                    RequestStock::give(block);
                } else {
                    ::operator delete(block);
                }
            }
            mine.clear();
        }
    });
    std::vector<void*> batch;
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            batch.push_back(kStock ? RequestStock::take() : ::operator new(kRequestBytes));
        }
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return handed.empty(); });
        handed.swap(batch);
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    freer.join();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}
BENCHMARK_TEMPLATE(BM_AcrossThreads, true)->Name("BM_BlockStockAcrossThreads")->UseRealTime();
BENCHMARK_TEMPLATE(BM_AcrossThreads, false)
    ->Name("BM_DefaultAllocatorAcrossThreads")
    ->UseRealTime();

// What a posted job's task is made of: one task block against std::make_shared.
struct JobSized {
    unsigned char bytes[96];
};
void BM_TaskBlockJob(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_ptr<JobSized> job;
        {
            kiv::TaskBlock::Hold memory;
            job = std::allocate_shared<JobSized>(kiv::TaskAllocator<JobSized>(memory.get()));
            memory.get()->seal();
        }
        benchmark::DoNotOptimize(job.get());
    }
}
BENCHMARK(BM_TaskBlockJob)->ThreadRange(1, 8)->UseRealTime();

void BM_MakeSharedJob(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_ptr<JobSized> job = std::make_shared<JobSized>();
        benchmark::DoNotOptimize(job.get());
    }
}
BENCHMARK(BM_MakeSharedJob)->ThreadRange(1, 8)->UseRealTime();

// What an enqueue is made of: a task holding the callable and a promise whose shared state comes
// from the same allocator; carved from one task block against two allocations.
struct PromiseJob {
    template <typename Allocator>
    explicit PromiseJob(const Allocator& allocator) : promise(std::allocator_arg, allocator) {}
    std::promise<int> promise;
    unsigned char call[48] = {};
};
template <bool kBlock>
void BM_PromiseTask(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_ptr<PromiseJob> job;
        std::future<int> result;
        if (kBlock) {
            kiv::TaskBlock::Hold memory;
            const kiv::TaskAllocator<PromiseJob> allocator(memory.get());
            job = std::allocate_shared<PromiseJob>(allocator, allocator);
            result = job->promise.get_future();
            memory.get()->seal();
        } else {
            const std::allocator<PromiseJob> allocator;
            job = std::allocate_shared<PromiseJob>(allocator, allocator);
            result = job->promise.get_future();
        }
        job->promise.set_value(1);
        job.reset();
        benchmark::DoNotOptimize(result.get());
    }
}
BENCHMARK_TEMPLATE(BM_PromiseTask, true)
    ->Name("BM_TaskBlockPromiseTask")
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_PromiseTask, false)
    ->Name("BM_DefaultPromiseTask")
    ->ThreadRange(1, 8)
    ->UseRealTime();

// A request for the next frame: one kept in spare slots and made new in place (as a context
// recycles them) against a new one with its two buffer vectors.
void BM_SpareRequest(benchmark::State& state) {
    kiv::SpareSlots<kiv::passerRequest, 4> spares;
    kiv::Buffer buffer;
    for (auto _ : state) {
        kiv::passerRequest* request = spares.take();
        if (request == nullptr) {
            request = new kiv::passerRequest(nullptr);
        }
        request->mInputBuffers.push_back(&buffer);
        request->mOutputBuffers.push_back(&buffer);
        benchmark::DoNotOptimize(request);
        std::vector<kiv::Buffer*> inputs = std::move(request->mInputBuffers);
        std::vector<kiv::Buffer*> outputs = std::move(request->mOutputBuffers);
        inputs.clear();
        outputs.clear();
        request->~passerRequest();
        new (request) kiv::passerRequest(nullptr);
        request->mInputBuffers = std::move(inputs);
        request->mOutputBuffers = std::move(outputs);
        if (!spares.keep(request)) {
            delete request;
        }
    }
}
BENCHMARK(BM_SpareRequest);

void BM_NewRequest(benchmark::State& state) {
    kiv::Buffer buffer;
    for (auto _ : state) {
        auto* request = new kiv::passerRequest(nullptr);
        request->mInputBuffers.reserve(1);
        request->mInputBuffers.push_back(&buffer);
        request->mOutputBuffers.reserve(1);
        request->mOutputBuffers.push_back(&buffer);
        benchmark::DoNotOptimize(request);
        delete request;
    }
}
BENCHMARK(BM_NewRequest);

// --- the context's pipeline pointer --------------------------------------------------------------

void BM_SharedSlotLoad(benchmark::State& state) {
    kiv::SharedSlot<int> slot;
    slot.store(std::make_shared<int>(1));
    for (auto _ : state) {
        std::shared_ptr<int> loaded = slot.load();
        benchmark::DoNotOptimize(loaded.get());
    }
}
BENCHMARK(BM_SharedSlotLoad);

void BM_AtomicSharedPtrLoad(benchmark::State& state) {
    std::shared_ptr<int> value = std::make_shared<int>(1);
    for (auto _ : state) {
        std::shared_ptr<int> loaded = std::atomic_load(&value);
        benchmark::DoNotOptimize(loaded.get());
    }
}
BENCHMARK(BM_AtomicSharedPtrLoad);

void BM_MutexSharedPtrLoad(benchmark::State& state) {
    std::mutex mutex;
    std::shared_ptr<int> value = std::make_shared<int>(1);
    for (auto _ : state) {
        std::shared_ptr<int> loaded;
        {
            std::lock_guard<std::mutex> lock(mutex);
            loaded = value;
        }
        benchmark::DoNotOptimize(loaded.get());
    }
}
BENCHMARK(BM_MutexSharedPtrLoad);

// --- the asynchronous copies' queue
// ----------------------------------------------------------------

void BM_AsyncCopyRing(benchmark::State& state) {
    kiv::AsyncCopyRing ring;
    for (auto _ : state) {
        ring.push({nullptr, nullptr});
        benchmark::DoNotOptimize(ring.pop());
    }
}
BENCHMARK(BM_AsyncCopyRing);

void BM_DequeOfCopies(benchmark::State& state) {
    std::deque<kiv::QueuedAsyncCopy> queue;
    for (auto _ : state) {
        queue.push_back({nullptr, nullptr});
        benchmark::DoNotOptimize(queue.front());
        queue.pop_front();
    }
}
BENCHMARK(BM_DequeOfCopies);

// --- the host buffer manager's outstanding buffers ---------------------------------------------

// What a shard files per buffer: a few buffers in flight at once (a frame, its copy), each filed
// when handed out and taken when it comes back. The table against the hash map with nodes
// reused, which it replaced.
struct Filed {
    unsigned char bytes[208];
};
constexpr int kFiledInFlight = 4;

std::vector<std::unique_ptr<Filed>> makeFiled() {
    std::vector<std::unique_ptr<Filed>> made;
    for (int i = 0; i < kFiledInFlight; ++i) {
        made.push_back(std::make_unique<Filed>());
    }
    return made;
}

void BM_OutstandingTable(benchmark::State& state) {
    std::vector<std::unique_ptr<Filed>> objects = makeFiled();
    kiv::OutstandingSet<Filed, Filed> filed;
    for (auto _ : state) {
        for (std::unique_ptr<Filed>& object : objects) {
            Filed* key = object.get();
            benchmark::DoNotOptimize(filed.tryInsert(object));
            object = filed.take(key);
        }
        benchmark::DoNotOptimize(objects.front().get());
    }
    state.SetItemsProcessed(state.iterations() * kFiledInFlight);
}
BENCHMARK(BM_OutstandingTable);

void BM_OutstandingMap(benchmark::State& state) {
    using Map = std::unordered_map<Filed*, std::unique_ptr<Filed>>;
    std::vector<std::unique_ptr<Filed>> objects = makeFiled();
    Map filed;
    kiv::SpareNodes<Map::node_type, 64> spare;
    for (auto _ : state) {
        for (std::unique_ptr<Filed>& object : objects) {
            Filed* key = object.get();
            if (!spare.empty()) {
                auto node = spare.take();
                node.key() = key;
                node.mapped() = std::move(object);
                filed.insert(std::move(node));
            } else {
                filed.emplace(key, std::move(object));
            }
            auto node = filed.extract(filed.find(key));
            object = std::move(node.mapped());
            spare.keep(node);
        }
        benchmark::DoNotOptimize(objects.front().get());
    }
    state.SetItemsProcessed(state.iterations() * kFiledInFlight);
}
BENCHMARK(BM_OutstandingMap);

// --- the pool ------------------------------------------------------------------------------------

// Submission cost: a burst of jobs to a one-worker pool, waited for at the end.
template <bool kPost>
void BM_PoolSubmit(benchmark::State& state) {
    constexpr int kBurst = 256;
    ThreadPool pool(1, "bench");
    std::atomic<int> ran{0};
    for (auto _ : state) {
        ran.store(0);
        for (int i = 0; i < kBurst; ++i) {
            if (kPost) {
                pool.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
            } else {
                pool.enqueue([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
            }
        }
        pool.enqueue([] {}).wait();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK_TEMPLATE(BM_PoolSubmit, true)->Name("BM_PoolPost")->UseRealTime();
BENCHMARK_TEMPLATE(BM_PoolSubmit, false)->Name("BM_PoolEnqueue")->UseRealTime();

// --- the host's property store -------------------------------------------------------------------

// The frame path's read of "persist.vendor.cam.markafroi.enable" while only another key is set
// (the bench's own "persist.vendor.cam.kivbypass"): the store's filter by key length against the
// thread's cache of answers (a key of the same length is set) and against the plain form, a map
// looked up under a mutex.
constexpr const char kFramePathKey[] = "persist.vendor.cam.markafroi.enable";

template <bool kSameLength>
void BM_PropertyMiss(benchmark::State& state) {
    // Same length as kFramePathKey, or not.
    const std::string other =
        kSameLength ? "persist.vendor.cam.markafroi.enablf" : "persist.vendor.cam.kivbypass";
    kiv::host::ScopedProperty set(other, "async_FaceDetect");
    char value[PROPERTY_VALUE_MAX];
    for (auto _ : state) {
        benchmark::DoNotOptimize(property_get(kFramePathKey, value, "0"));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK_TEMPLATE(BM_PropertyMiss, false)->Name("BM_PropertyMissByLength");
BENCHMARK_TEMPLATE(BM_PropertyMiss, true)->Name("BM_PropertyMissCached");

void BM_PropertyMissLocked(benchmark::State& state) {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> store{
        {"persist.vendor.cam.kivbypass", "async_FaceDetect"}};
    char value[PROPERTY_VALUE_MAX];
    for (auto _ : state) {
        const char* found = "0";
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = store.find(std::string_view(kFramePathKey));
            if (it != store.end()) {
                found = it->second.c_str();
            }
        }
        const size_t length = strlen(found);
        memcpy(value, found, length + 1);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_PropertyMissLocked);

// --- the host node's simulated cost --------------------------------------------------------------

// A passthrough node's cost, read on every request while another node has one set: the node's
// cached copy against the lookup by name.
template <bool kCached>
void BM_NodeCost(benchmark::State& state) {
    kiv::host::setNodeCost("other_node", 100);
    const std::string id = "passthrough_node";
    kiv::host::NodeCostCache cache{0};
    for (auto _ : state) {
        if (kCached) {
            benchmark::DoNotOptimize(kiv::host::nodeCost(id, cache));
        } else {
            benchmark::DoNotOptimize(kiv::host::nodeCost(id));
        }
    }
    kiv::host::setNodeCost("other_node", 0);
}
BENCHMARK_TEMPLATE(BM_NodeCost, true)->Name("BM_NodeCostCached");
BENCHMARK_TEMPLATE(BM_NodeCost, false)->Name("BM_NodeCostByName");

}  // namespace

BENCHMARK_MAIN();
