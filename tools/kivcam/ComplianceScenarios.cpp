#include "tools/kivcam/ComplianceScenarios.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "framework/PipeLineType.h"
#include "host/services/HostBuffers.h"
#include "session/CameraSession.h"
#include "tools/kivcam/Interrupt.h"

namespace kiv::kivcam::compliance {

namespace {

using Clock = std::chrono::steady_clock;

// How long a scenario waits for its frames to come back.
constexpr std::chrono::milliseconds kSettle(10000);
// stop() must return within this with frames in flight, and with nothing queued.
constexpr double kStopLimitMs = 100;
constexpr int kCycles = 100;
// How many times, 10 ms apart, the thread count is looked at again after the cycles.
constexpr int kThreadSettleLooks = 200;

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string format(const char* pattern, double value) {
    char text[64];
    snprintf(text, sizeof(text), pattern, value);
    return text;
}

// One session of a scenario, fed with the plan's streams through a ledger of its own.
class Harness {
public:
    Harness(const SessionPlan& plan, size_t buffersPerStream)
        : mPlan(plan),
          mLedger(plan.feeds, std::chrono::milliseconds(2000), buffersPerStream),
          mObserver(mLedger),
          mBaseline(host::buffersOutstanding()) {
        mLedger.setAbort(&InterruptScope::requested);
    }
    ~Harness() { destroy(); }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    bool create() {
        mCamera = CameraSession::createSession(mPlan.streams, mPlan.mode);
        if (mCamera) {
            mCamera->mCallback = [this](PipeLineType type, Buffer* buffer, void* priv) {
                mLedger.onCompleted(type, buffer, priv);
            };
        }
        return mCamera != nullptr;
    }
    bool start() { return mCamera && mCamera->start(); }
    double stop() {
        const Clock::time_point begun = Clock::now();
        if (mCamera) {
            mCamera->stop();
        }
        return millisSince(begun);
    }
    void destroy() { mCamera.reset(); }

    int feed(int frames, int cancelEvery) {
        FeedPlan plan;
        plan.frames = frames;
        plan.cameras = mPlan.cameras;
        plan.cancelEvery = cancelEvery;
        return feedFrames(*mCamera, mLedger, mPlan.feeds, plan, &InterruptScope::requested, {});
    }
    bool settle(std::chrono::milliseconds timeout = kSettle) {
        return mLedger.waitSettled(timeout);
    }
    FrameLedger& ledger() { return mLedger; }

    // Tears the session down and accounts for every frame.
    RunSummary finish() {
        destroy();
        mLedger.closeBooks();
        RunSummary summary;
        mLedger.summarize(summary);
        const size_t outstanding = host::buffersOutstanding();
        summary.buffersOutstanding = outstanding > mBaseline ? outstanding - mBaseline : 0;
        return summary;
    }

private:
    const SessionPlan& mPlan;
    FrameLedger mLedger;
    ObserverScope mObserver;
    const size_t mBaseline;
    std::shared_ptr<CameraSession> mCamera;
};

// "36/36 accounted" or "34/36 accounted (2 lost, 1 outstanding)".
std::string accounted(const RunSummary& summary) {
    const StreamSummary& t = summary.total;
    std::string text =
        std::to_string(t.enqueued - t.lost) + "/" + std::to_string(t.enqueued) + " accounted";
    std::string faults;
    const auto note = [&faults](uint64_t count, const char* what) {
        if (count != 0) {
            faults += (faults.empty() ? "" : ", ") + std::to_string(count) + " " + what;
        }
    };
    note(t.lost, "lost");
    note(summary.buffersOutstanding, "outstanding");
    note(summary.duplicateCompletions, "completed twice");
    note(summary.wrongFrameIds, "with a wrong frame id");
    return faults.empty() ? text : text + " (" + faults + ")";
}

ScenarioResult result(std::string scenario, bool pass, std::string figure) {
    return ScenarioResult{std::move(scenario), pass, std::move(figure)};
}

ScenarioResult cannotStart(std::string scenario) {
    return result(std::move(scenario), false, "createSession or start failed");
}

// Runs `frames` frames per stream (every `cancelEvery`-th cancelled) on a session of its own
// and accounts for them; false when the session cannot be created or started.
bool runFrames(const SessionPlan& plan, size_t buffers, int frames, int cancelEvery,
               RunSummary& summary) {
    Harness harness(plan, buffers);
    if (!harness.create() || !harness.start()) {
        return false;
    }
    harness.feed(frames, cancelEvery);
    harness.settle();
    harness.stop();
    summary = harness.finish();
    return true;
}

size_t entriesOf(const char* directory) {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

}  // namespace

const std::vector<int>& queueDepths() {
    static const std::vector<int> depths = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89};
    return depths;
}

ScenarioResult queueDepth(const SessionPlan& plan, int depth) {
    const std::string name = "queue depth " + std::to_string(depth);
    Harness harness(plan, static_cast<size_t>(depth));
    if (!harness.create() || !harness.start()) {
        return cannotStart(name);
    }
    harness.feed(2 * depth, 0);
    harness.settle();
    harness.stop();
    const size_t peak = harness.ledger().peakUnsettled();
    const RunSummary summary = harness.finish();
    return result(name, summary.ok(),
                  std::to_string(2 * depth) + " frames per stream: " + accounted(summary) +
                      ", up to " + std::to_string(peak) + " in flight in all");
}

ScenarioResult unbalancedCalls(const SessionPlan& plan) {
    const std::string name = "unbalanced calls";
    {
        Harness unstarted(plan, 6);
        if (!unstarted.create()) {
            return cannotStart(name);
        }
        unstarted.stop();  // never started
    }
    Harness harness(plan, 6);
    if (!harness.create() || !harness.start()) {
        return cannotStart(name);
    }
    harness.stop();
    harness.stop();  // twice
    // A stopped session may refuse to start again (start() answers false); if it starts, its
    // frames must come back; either way every frame is accounted for.
    const bool restarted = harness.start();
    harness.feed(2, 0);
    harness.settle();
    harness.stop();
    const RunSummary summary = harness.finish();
    const StreamSummary& total = summary.total;
    const bool consistent = restarted ? total.completed + total.gated == total.enqueued
                                      : total.refused == total.enqueued;
    return result(name, summary.ok() && consistent,
                  "stop before start and stop twice returned; start after stop " +
                      std::string(restarted ? "started" : "refused") + "; " + accounted(summary) +
                      " (" + std::to_string(total.refused) + " refused)");
}

ScenarioResult stopIdle(const SessionPlan& plan) {
    const std::string name = "stop with nothing queued";
    Harness harness(plan, 6);
    if (!harness.create() || !harness.start()) {
        return cannotStart(name);
    }
    const double stopMs = harness.stop();
    const uint64_t callbacks = harness.ledger().completedCount();
    const RunSummary summary = harness.finish();
    return result(name, stopMs <= kStopLimitMs && callbacks == 0 && summary.ok(),
                  format("stop %.1f ms", stopMs) + " (limit " + format("%.0f", kStopLimitMs) +
                      "), " + std::to_string(callbacks) + " callbacks");
}

ScenarioResult stopInFlight(const SessionPlan& plan) {
    const std::string name = "stop with frames in flight";
    Harness harness(plan, 6);
    if (!harness.create() || !harness.start()) {
        return cannotStart(name);
    }
    harness.feed(12, 0);
    const size_t inFlight = harness.ledger().unsettled();
    const double stopMs = harness.stop();
    // By the stop() contract every frame has its fate once stop returns; the wait only bounds
    // what a broken stop leaves.
    harness.settle(std::chrono::milliseconds(1000));
    const RunSummary summary = harness.finish();
    return result(name, stopMs <= kStopLimitMs && summary.ok(),
                  format("stop %.1f ms", stopMs) + " (limit " + format("%.0f", kStopLimitMs) +
                      ") with " + std::to_string(inFlight) + " in flight, " + accounted(summary));
}

ScenarioResult lifecycle(const SessionPlan& plan) {
    const std::string name = "100 create/start/stop/destroy";
    const auto cycle = [&plan]() {
        Harness harness(plan, 6);
        const bool ok = harness.create() && harness.start();
        harness.stop();
        return ok;
    };
    // The first cycle may start what the framework keeps for the process.
    if (!cycle()) {
        return cannotStart(name);
    }
    const size_t threads = entriesOf("/proc/self/task");
    const size_t fds = entriesOf("/proc/self/fd");
    int done = 0;
    while (done < kCycles && !InterruptScope::requested() && cycle()) {
        ++done;
    }
    // A joined thread can still be listed for a moment while the kernel finishes its exit (long
    // enough to see on a loaded machine or under an emulator), so a higher count is looked at
    // again for a while before it counts as a leak.
    size_t threadsAfter = entriesOf("/proc/self/task");
    for (int look = 0; threadsAfter > threads && look < kThreadSettleLooks; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        threadsAfter = entriesOf("/proc/self/task");
    }
    const size_t fdsAfter = entriesOf("/proc/self/fd");
    // A count may fall (a thread of an earlier run ending meanwhile); growing is what leaks.
    return result(name, done == kCycles && threadsAfter <= threads && fdsAfter <= fds,
                  std::to_string(done) + " cycles: threads " + std::to_string(threads) + " -> " +
                      std::to_string(threadsAfter) + ", fds " + std::to_string(fds) + " -> " +
                      std::to_string(fdsAfter));
}

ScenarioResult cancelledFrames(const SessionPlan& plan) {
    const std::string name = "cancelled frames";
    RunSummary summary;
    if (!runFrames(plan, 6, 10, 1, summary)) {
        return cannotStart(name);
    }
    bool synchronousBack = true;
    for (const StreamSummary& stream : summary.streams) {
        if (stream.type != PIPE_TYPE_ASYNC && stream.cancelled != stream.enqueued) {
            synchronousBack = false;
        }
    }
    return result(name, summary.ok() && synchronousBack,
                  accounted(summary) + ", " + std::to_string(summary.total.cancelled) +
                      " completed as cancelled");
}

ScenarioResult streamTypes(const SessionPlan& plan) {
    const std::string name = "every stream type";
    RunSummary summary;
    if (!runFrames(plan, 6, 3, 0, summary)) {
        return cannotStart(name);
    }
    bool pass = summary.ok() && !summary.streams.empty();
    std::string figure;
    for (const StreamSummary& stream : summary.streams) {
        const uint64_t back = stream.completed + stream.gated;
        pass = pass && stream.refused == 0 && back == stream.enqueued;
        figure += (figure.empty() ? "" : ", ") + stream.name + " " + std::to_string(back) + "/" +
                  std::to_string(stream.enqueued);
        if (stream.gated != 0) {
            figure += " (" + std::to_string(stream.gated) + " gated)";
        }
    }
    return result(name, pass, figure.empty() ? "the session has no stream type" : figure);
}

const std::vector<NamedScenario>& allScenarios() {
    static const std::vector<NamedScenario> all = [] {
        std::vector<NamedScenario> list;
        for (int depth : queueDepths()) {
            list.push_back({"queue depth " + std::to_string(depth),
                            [depth](const SessionPlan& plan) { return queueDepth(plan, depth); }});
        }
        list.push_back({"unbalanced calls", &unbalancedCalls});
        list.push_back({"stop with nothing queued", &stopIdle});
        list.push_back({"stop with frames in flight", &stopInFlight});
        list.push_back({"100 create/start/stop/destroy", &lifecycle});
        list.push_back({"cancelled frames", &cancelledFrames});
        list.push_back({"every stream type", &streamTypes});
        return list;
    }();
    return all;
}

}  // namespace kiv::kivcam::compliance
