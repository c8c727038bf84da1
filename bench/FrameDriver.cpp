// Runs N frames of one benchmark scenario and prints what it measured, for scripts/bench.py: run
// under callgrind for N and 2N frames, the difference of the totals is the steady-state cost of
// N frames with every set-up and tear-down cost cancelled out.
//
//   bench_driver SCENARIO FRAMES [--pace-us P] [--warmup W] [--latency]
//   bench_driver SCENARIO FRAMES --sessions T [--feeders K]
//   bench_driver SCENARIO 0 --idle P
//
// --pace-us P starts a frame every P microseconds (the threads are idle when each frame
// begins, as at a camera's frame rate); without it a frame follows as soon as the previous one
// has completed. --latency records enqueueBuffer-to-callback latencies and prints percentiles.
// The output is one line of key=value pairs; `dropped` counts asynchronous frames that the
// library handed back without completing because its queue was full (the pool fell behind).
// The exit status is 1 when a frame was refused, did not come back or came back twice, or a
// buffer was left in the buffer manager.
//
// --sessions T runs T sessions of the (synchronous) scenario in this process, each fed by K
// threads of its own (--feeders, default 1), every thread sending FRAMES frames after its warm-up;
// the threads start together and the line gives the wall time of the whole measured run and the
// aggregate frames per second. T = 1 with K threads is one session fed by K threads.
//
// --idle P starts a session of P pipelines (1 to 4), sends nothing, and after a second prints the
// process's threads and resident memory (what a started session costs while it waits).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Percentile.h"
#include "bench/BenchSessions.h"

namespace kiv::bench {

struct DriverOptions {
    Scenario scenario;
    uint64_t frames = 0;
    uint64_t warmup = 256;
    int64_t paceNs = 0;
    bool latency = false;
    // Only the pacing: the measured loop sends nothing (what the pacing alone costs).
    bool paceOnly = false;
    // Sessions run at once, and threads feeding each (0: the single-session run).
    uint64_t sessions = 0;
    uint64_t feeders = 1;
    // Pipelines of the idle run (0: not an idle run).
    uint64_t idlePipelines = 0;
};

// The measured loop, kept out of line so that callgrind can collect this function alone
// (--toggle-collect='*runFrames*'). Returns the number of refused frames.
__attribute__((noinline)) uint64_t runFrames(BenchSession& session, const Scenario& scenario,
                                             uint64_t frames, int64_t paceNs, bool send) {
    const bool async = session.type() == PIPE_TYPE_ASYNC;
    uint64_t refused = 0;
    int64_t next = nowNs();
    for (uint64_t i = 0; i < frames; ++i) {
        const auto camera =
            static_cast<uint8_t>(scenario.firstCamera + static_cast<int>(i % scenario.cameras));
        if (paceNs > 0) {
            next += paceNs;
            sleepUntilNs(next);
        }
        if (send && session.send(camera) != 0) {
            ++refused;
        }
        if (async && paceNs == 0) {
            session.waitAll();
        }
    }
    return refused;
}

namespace {

bool parseNumber(const char* text, uint64_t* value) {
    char* end = nullptr;
    const unsigned long long parsed = strtoull(text, &end, 10);
    if (*text == '\0' || *end != '\0') {
        return false;
    }
    *value = parsed;
    return true;
}

bool parseOptions(int argc, char** argv, DriverOptions* options) {
    if (argc < 3 || !parseScenario(argv[1], &options->scenario) ||
        !parseNumber(argv[2], &options->frames)) {
        return false;
    }
    for (int i = 3; i < argc; ++i) {
        uint64_t value = 0;
        if (strcmp(argv[i], "--latency") == 0) {
            options->latency = true;
        } else if (strcmp(argv[i], "--pace-only") == 0) {
            options->paceOnly = true;
        } else if (strcmp(argv[i], "--pace-us") == 0 && i + 1 < argc &&
                   parseNumber(argv[i + 1], &value)) {
            options->paceNs = static_cast<int64_t>(value) * 1000;
            ++i;
        } else if (strcmp(argv[i], "--sessions") == 0 && i + 1 < argc &&
                   parseNumber(argv[i + 1], &value) && value >= 1 && value <= 64) {
            options->sessions = value;
            ++i;
        } else if (strcmp(argv[i], "--idle") == 0 && i + 1 < argc &&
                   parseNumber(argv[i + 1], &value) && value >= 1 && value <= 4) {
            options->idlePipelines = value;
            ++i;
        } else if (strcmp(argv[i], "--feeders") == 0 && i + 1 < argc &&
                   parseNumber(argv[i + 1], &value) && value >= 1 && value <= 64) {
            options->feeders = value;
            ++i;
        } else if (strcmp(argv[i], "--warmup") == 0 && i + 1 < argc &&
                   parseNumber(argv[i + 1], &value)) {
            options->warmup = value;
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// Holds the feeding threads after their warm-up until every one of them is ready, so that the
// measured run starts on all of them at once.
class StartGate {
public:
    explicit StartGate(size_t threads) : mWaiting(threads) {}
    // Called by each thread; returns when the gate opens.
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (--mWaiting == 0) {
            mAllReady.notify_all();
        }
        mOpened.wait(lock, [this] { return mOpen; });
    }
    // Waits until every thread has arrived, then opens the gate.
    void open() {
        std::unique_lock<std::mutex> lock(mMutex);
        mAllReady.wait(lock, [this] { return mWaiting == 0; });
        mOpen = true;
        mOpened.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mAllReady;
    std::condition_variable mOpened;
    size_t mWaiting;
    bool mOpen = false;
};

// The value of a "Name:   value kB" line of /proc/self/status, or -1.
long statusField(const char* name) {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long value = -1;
    const size_t length = strlen(name);
    while (fgets(line, sizeof(line), status) != nullptr) {
        if (strncmp(line, name, length) == 0 && line[length] == ':') {
            value = strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    fclose(status);
    return value;
}

// The --idle run: returns the exit status.
int runIdle(const DriverOptions& options) {
    Shape shape = options.scenario.shape;
    shape.pipelines = static_cast<int>(options.idlePipelines);
    std::unique_ptr<BenchSession> session = BenchSession::open(shape);
    if (!session) {
        return 1;
    }
    // Every worker has started and gone to sleep by then.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    printf("scenario=%s pipelines=%llu threads=%ld rss_kb=%ld\n", options.scenario.name.c_str(),
           static_cast<unsigned long long>(options.idlePipelines), statusField("Threads"),
           statusField("VmRSS"));
    return session->close() ? 0 : 1;
}

// The --sessions run: returns the exit status.
int runParallel(const DriverOptions& options) {
    if (options.scenario.shape.kind == Shape::Kind::Async || options.paceNs > 0) {
        fprintf(stderr, "bench: --sessions runs synchronous scenarios, unpaced\n");
        return 2;
    }
    std::vector<std::unique_ptr<BenchSession>> sessions;
    for (uint64_t i = 0; i < options.sessions; ++i) {
        sessions.push_back(BenchSession::open(options.scenario.shape, i == 0));
        if (!sessions.back()) {
            return 1;
        }
    }
    const size_t threads = sessions.size() * options.feeders;
    StartGate gate(threads);
    std::vector<uint64_t> refused(threads, 0);
    std::vector<std::thread> feeders;
    for (size_t t = 0; t < threads; ++t) {
        BenchSession& session = *sessions[t / options.feeders];
        feeders.emplace_back([&, t] {
            GraphicBufferEntry entry = session.entry();
            const Scenario& scenario = options.scenario;
            // Counted here and stored once: neighbouring counters would share a cache line.
            uint64_t refusedHere = 0;
            for (uint64_t pass = 0; pass < 2; ++pass) {
                if (pass == 1) {
                    gate.arriveAndWait();
                }
                const uint64_t frames = pass == 0 ? options.warmup : options.frames;
                for (uint64_t i = 0; i < frames; ++i) {
                    const auto camera = static_cast<uint8_t>(
                        scenario.firstCamera + static_cast<int>(i % scenario.cameras));
                    refusedHere += session.send(camera, entry) != 0 ? 1 : 0;
                }
            }
            refused[t] = refusedHere;
        });
    }
    gate.open();
    const int64_t wallStart = nowNs();
    for (std::thread& feeder : feeders) {
        feeder.join();
    }
    const int64_t wall = nowNs() - wallStart;
    bool closed = true;
    // The first session installed the host and checks it last.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
        closed = (*it)->close() && closed;
    }
    const double total = static_cast<double>(options.frames) * static_cast<double>(threads);
    printf("scenario=%s sessions=%llu feeders=%llu frames=%llu wall_ns=%lld frames_per_s=%.0f\n",
           options.scenario.name.c_str(), static_cast<unsigned long long>(options.sessions),
           static_cast<unsigned long long>(options.feeders),
           static_cast<unsigned long long>(options.frames), static_cast<long long>(wall),
           wall > 0 ? total * 1e9 / static_cast<double>(wall) : 0.0);
    uint64_t refusedFrames = 0;
    for (const uint64_t count : refused) {
        refusedFrames += count;
    }
    if (refusedFrames != 0 || !closed) {
        fprintf(stderr, "bench: %llu frames refused\n",
                static_cast<unsigned long long>(refusedFrames));
        return 1;
    }
    return 0;
}

}  // namespace

}  // namespace kiv::bench

int main(int argc, char** argv) {
    using namespace kiv::bench;
    DriverOptions options;
    if (!parseOptions(argc, argv, &options)) {
        fprintf(stderr,
                "usage: %s SCENARIO FRAMES [--pace-us P] [--pace-only] [--warmup W] [--latency]\n"
                "       %s SCENARIO FRAMES --sessions T [--feeders K] [--warmup W]\n"
                "       %s SCENARIO 0 --idle P\n",
                argv[0], argv[0], argv[0]);
        fprintf(stderr, "scenarios: %s\n", scenarioUsage());
        return 2;
    }
    if (options.sessions > 0) {
        return runParallel(options);
    }
    if (options.idlePipelines > 0) {
        return runIdle(options);
    }
    std::unique_ptr<BenchSession> session = BenchSession::open(options.scenario.shape);
    if (!session) {
        return 1;
    }
    uint64_t refused = runFrames(*session, options.scenario, options.warmup, options.paceNs, true);
    session->waitAll();
    const uint64_t droppedInWarmup = session->dropped();
    if (options.latency) {
        session->recordLatencies(options.frames);
    }
    const int64_t cpuStart = processCpuNs();
    const int64_t wallStart = nowNs();
    refused +=
        runFrames(*session, options.scenario, options.frames, options.paceNs, !options.paceOnly);
    const bool allBack = session->waitAll();
    const int64_t wall = nowNs() - wallStart;
    const int64_t cpu = processCpuNs() - cpuStart;
    // A dropped frame has no latency.
    std::vector<int64_t> latencies = session->latenciesNs();
    latencies.erase(std::remove(latencies.begin(), latencies.end(), 0), latencies.end());
    const uint64_t dropped = session->dropped() - droppedInWarmup;
    const bool closed = session->close();

    const double frames = options.frames > 0 ? static_cast<double>(options.frames) : 1.0;
    printf("scenario=%s frames=%llu dropped=%llu wall_ns_per_frame=%.1f cpu_ns_per_frame=%.1f",
           options.scenario.name.c_str(), static_cast<unsigned long long>(options.frames),
           static_cast<unsigned long long>(dropped), static_cast<double>(wall) / frames,
           static_cast<double>(cpu) / frames);
    if (options.latency) {
        printf(" p50_ns=%lld p90_ns=%lld p99_ns=%lld",
               static_cast<long long>(percentile(latencies, 0.5)),
               static_cast<long long>(percentile(latencies, 0.9)),
               static_cast<long long>(percentile(latencies, 0.99)));
    }
    printf("\n");
    if (refused != 0 || !allBack || !closed) {
        fprintf(stderr, "bench: %llu frames refused\n", static_cast<unsigned long long>(refused));
        return 1;
    }
    return 0;
}
