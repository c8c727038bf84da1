#include "host/platform/HostTrace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "framework/Platform.h"
#include "host/platform/HostProperties.h"
#include "runtime/KivLog.h"

namespace kiv::host {

namespace {

constexpr const char* kTagProperty = "debug.atrace.tags.enableflags";

std::atomic<uint64_t> gTags{0};
std::atomic<bool> gRecording{false};
std::mutex gMutex;
// The recording and the count of events it had no room for; guarded by gMutex.
std::vector<TraceEvent>& events() {
    static std::vector<TraceEvent> recorded;
    return recorded;
}
uint64_t gDropped = 0;
size_t gLimit = kTraceEventLimit;

int64_t threadId() {
    return static_cast<int64_t>(syscall(SYS_gettid));
}

size_t traceEventLimit() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLimit;
}

void record(TraceEvent event) {
    if (!gRecording.load(std::memory_order_relaxed)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (events().size() < gLimit) {
            events().push_back(std::move(event));
            return;
        }
        if (gDropped++ != 0) {
            return;
        }
    }
    KIV_LOG("PipelineContext", PIPELINE_LOG_ERROR,
            "trace recording is full (%zu events); later events are dropped", traceEventLimit());
}

}  // namespace

void refreshTraceTags() {
    // Serialised so that the refresh that runs last, which follows every property change that
    // came before it, also stores last: concurrent changes cannot leave a stale cache.
    static std::mutex refreshMutex;
    std::lock_guard<std::mutex> lock(refreshMutex);
    const std::string text = getProperty(kTagProperty, "0");
    gTags.store(strtoull(text.c_str(), nullptr, 0));
}

void setTracingEnabled(bool enabled) {
    setProperty(kTagProperty, enabled ? "0xC00" : "0");
}

int64_t traceNowNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void traceComplete(const std::string& name, int64_t startNs, int64_t durationNs) {
    record(TraceEvent{'X', name, threadId(), startNs, durationNs});
}

void startTraceRecording() {
    std::lock_guard<std::mutex> lock(gMutex);
    events().clear();
    gDropped = 0;
    gRecording.store(true);
}

void stopTraceRecording() {
    gRecording.store(false);
}

std::vector<TraceEvent> traceEvents() {
    std::lock_guard<std::mutex> lock(gMutex);
    return events();
}

void setTraceEventLimit(size_t limit) {
    std::lock_guard<std::mutex> lock(gMutex);
    gLimit = limit;
}

uint64_t droppedTraceEvents() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gDropped;
}

void clearTraceEvents() {
    std::lock_guard<std::mutex> lock(gMutex);
    // Gives the memory back too: a long recording must not stay resident after it is written.
    std::vector<TraceEvent>().swap(events());
    gDropped = 0;
}

namespace {

// The recorded events with begin/end pairs balanced per thread: an end without an open begin
// (recording started, or the tags changed, inside a section) is dropped, and a section still open
// at the end is closed at the last recorded time, so that viewers nest the spans correctly.
std::vector<TraceEvent> balancedEvents() {
    std::vector<TraceEvent> recorded = traceEvents();
    std::vector<TraceEvent> balanced;
    balanced.reserve(recorded.size());
    std::map<int64_t, int> open;
    int64_t last = 0;
    for (TraceEvent& event : recorded) {
        last = std::max(last, event.timestampNs + (event.phase == 'X' ? event.durationNs : 0));
        if (event.phase == 'B') {
            ++open[event.tid];
        } else if (event.phase == 'E') {
            auto it = open.find(event.tid);
            if (it == open.end() || it->second == 0) {
                continue;
            }
            --it->second;
        }
        balanced.push_back(std::move(event));
    }
    for (const auto& [tid, depth] : open) {
        for (int i = 0; i < depth; ++i) {
            balanced.push_back(TraceEvent{'E', "", tid, last, 0});
        }
    }
    return balanced;
}

}  // namespace

bool writeChromeTrace(const std::string& path, std::string* error) {
    nlohmann::json list = nlohmann::json::array();
    const int pid = static_cast<int>(getpid());
    for (const TraceEvent& event : balancedEvents()) {
        nlohmann::json item = {{"ph", std::string(1, event.phase)},
                               {"pid", pid},
                               {"tid", event.tid},
                               {"ts", static_cast<double>(event.timestampNs) / 1000.0}};
        if (event.phase != 'E') {
            item["name"] = event.name;
            item["cat"] = "kiv";
        }
        if (event.phase == 'X') {
            item["dur"] = static_cast<double>(event.durationNs) / 1000.0;
        }
        list.push_back(std::move(item));
    }
    std::ofstream out(path);
    if (!out) {
        if (error != nullptr) {
            *error = "cannot open " + path + " for writing";
        }
        return false;
    }
    out << nlohmann::json{{"traceEvents", list}, {"displayTimeUnit", "ms"}}.dump(1) << '\n';
    out.close();  // a short trace sits in the stream's buffer until here; its write can fail too
    if (!out) {
        if (error != nullptr) {
            *error = "cannot write " + path;
        }
        return false;
    }
    return true;
}

}  // namespace kiv::host

extern "C" uint64_t atrace_get_enabled_tags() {
    return kiv::host::gTags.load(std::memory_order_relaxed);
}

extern "C" void atrace_begin_body(const char* name) {
    kiv::host::record(
        kiv::host::TraceEvent{'B', name, kiv::host::threadId(), kiv::host::traceNowNs(), 0});
}

extern "C" void atrace_end_body() {
    kiv::host::record(
        kiv::host::TraceEvent{'E', "", kiv::host::threadId(), kiv::host::traceNowNs(), 0});
}
