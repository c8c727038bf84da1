#include "host/platform/HostTrace.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv::host {

namespace {

constexpr const char* kTagProperty = "debug.atrace.tags.enableflags";

std::atomic<uint64_t> gTags{0};
std::atomic<bool> gRecording{false};
Mutex gMutex;
// The recording and the count of events it had no room for.
std::vector<TraceEvent>& events() KIV_REQUIRES(gMutex) {
    static std::vector<TraceEvent> recorded;
    return recorded;
}
// The name of every thread that recorded an event, by thread id.
std::map<int64_t, std::string>& threadNames() KIV_REQUIRES(gMutex) {
    static std::map<int64_t, std::string> names;
    return names;
}
// Whether this thread's name is in threadNames() (a thread is named before it records).
thread_local bool tNamed = false;
uint64_t gDropped KIV_GUARDED_BY(gMutex) = 0;
size_t gLimit KIV_GUARDED_BY(gMutex) = kTraceEventLimit;

int64_t threadId() {
    return static_cast<int64_t>(syscall(SYS_gettid));
}

size_t traceEventLimit() {
    MutexLock lock(gMutex);
    return gLimit;
}

void record(TraceEvent event) {
    if (!gRecording.load(std::memory_order_relaxed)) {
        return;
    }
    std::string name;
    if (!tNamed) {
        char buffer[64] = {};
        if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) == 0) {
            name = buffer;
        }
    }
    {
        MutexLock lock(gMutex);
        if (!tNamed) {
            threadNames()[event.tid] = name;
            tNamed = true;
        }
        if (events().size() < gLimit) {
            events().push_back(std::move(event));
            return;
        }
        if (gDropped++ != 0) {
            return;
        }
    }
    KIV_LOG("HostTrace", PIPELINE_LOG_ERROR,
            "trace recording is full (%zu events); later events are dropped", traceEventLimit());
}

}  // namespace

void refreshTraceTags() {
    // Serialised so that the refresh that runs last, which follows every property change that
    // came before it, also stores last: concurrent changes cannot leave a stale cache.
    static Mutex refreshMutex;
    MutexLock lock(refreshMutex);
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
    record(TraceEvent{'X', name, threadId(), startNs, durationNs, {}, {}});
}

void traceNodeSlice(const std::string& node, int64_t startNs, int64_t durationNs, int64_t frame,
                    int64_t camera, int64_t fd) {
    record(TraceEvent{'X',
                      node,
                      threadId(),
                      startNs,
                      durationNs,
                      "node",
                      {{"frame", frame}, {"camera", camera}, {"fd", fd}}});
}

void setThreadName(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void startTraceRecording() {
    MutexLock lock(gMutex);
    events().clear();
    gDropped = 0;
    gRecording.store(true);
}

void stopTraceRecording() {
    gRecording.store(false);
}

std::vector<TraceEvent> traceEvents() {
    MutexLock lock(gMutex);
    return events();
}

void setTraceEventLimit(size_t limit) {
    MutexLock lock(gMutex);
    gLimit = limit;
}

uint64_t droppedTraceEvents() {
    MutexLock lock(gMutex);
    return gDropped;
}

void clearTraceEvents() {
    MutexLock lock(gMutex);
    // Gives the memory back too: a long recording must not stay resident after it is written.
    std::vector<TraceEvent>().swap(events());
    gDropped = 0;
}

namespace {

// The recorded events with begin/end pairs balanced per thread, each end named after its begin:
// an end without an open begin (recording started, or the tags changed, inside a section) is
// dropped, and a section still open at the end is closed at the last recorded time, so that
// viewers nest the spans correctly.
std::vector<TraceEvent> balancedEvents() {
    std::vector<TraceEvent> recorded = traceEvents();
    std::vector<TraceEvent> balanced;
    balanced.reserve(recorded.size());
    std::map<int64_t, std::vector<std::string>> open;
    int64_t last = 0;
    for (TraceEvent& event : recorded) {
        last = std::max(last, event.timestampNs + (event.phase == 'X' ? event.durationNs : 0));
        if (event.phase == 'B') {
            open[event.tid].push_back(event.name);
        } else if (event.phase == 'E') {
            auto it = open.find(event.tid);
            if (it == open.end() || it->second.empty()) {
                continue;
            }
            event.name = std::move(it->second.back());
            it->second.pop_back();
        }
        balanced.push_back(std::move(event));
    }
    for (auto& [tid, names] : open) {
        while (!names.empty()) {
            balanced.push_back(TraceEvent{'E', std::move(names.back()), tid, last, 0, {}, {}});
            names.pop_back();
        }
    }
    return balanced;
}

// The process_name and thread_name metadata events that name the tracks.
nlohmann::json metadataEvents(int pid, const std::vector<TraceEvent>& events) {
    std::map<int64_t, std::string> names;
    {
        MutexLock lock(gMutex);
        names = threadNames();
    }
    const std::string process = program_invocation_short_name;
    nlohmann::json list = nlohmann::json::array();
    list.push_back({{"ph", "M"},
                    {"name", "process_name"},
                    {"pid", pid},
                    {"tid", pid},
                    {"ts", 0},
                    {"args", {{"name", process}}}});
    std::map<int64_t, bool> seen;
    for (const TraceEvent& event : events) {
        if (!seen.emplace(event.tid, true).second) {
            continue;
        }
        std::string name = names[event.tid];
        if (name.empty() || (name == process && event.tid != pid)) {
            name = "thread " + std::to_string(event.tid);  // unnamed: it inherited the process name
        }
        list.push_back({{"ph", "M"},
                        {"name", "thread_name"},
                        {"pid", pid},
                        {"tid", event.tid},
                        {"ts", 0},
                        {"args", {{"name", name}}}});
    }
    return list;
}

}  // namespace

bool writeChromeTrace(const std::string& path, std::string* error) {
    const int pid = static_cast<int>(getpid());
    const std::vector<TraceEvent> events = balancedEvents();
    nlohmann::json list = metadataEvents(pid, events);
    for (const TraceEvent& event : events) {
        nlohmann::json item = {{"ph", std::string(1, event.phase)},
                               {"name", event.name},
                               {"cat", event.category.empty() ? "kiv" : event.category},
                               {"pid", pid},
                               {"tid", event.tid},
                               {"ts", static_cast<double>(event.timestampNs) / 1000.0}};
        if (event.phase == 'X') {
            item["dur"] = static_cast<double>(event.durationNs) / 1000.0;
        }
        if (!event.args.empty()) {
            nlohmann::json args = nlohmann::json::object();
            for (const auto& [key, value] : event.args) {
                args[key] = value;
            }
            item["args"] = std::move(args);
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
    out << nlohmann::json{{"traceEvents", list}, {"displayTimeUnit", "ms"}}.dump(
               1, ' ', false, nlohmann::json::error_handler_t::replace)
        << '\n';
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

// With the platform's own libraries (KIV_PLATFORM_LIBS) their trace markers are the real ones.
#ifndef KIV_PLATFORM_LIBS
extern "C" uint64_t atrace_get_enabled_tags() {
    return kiv::host::gTags.load(std::memory_order_relaxed);
}

extern "C" void atrace_begin_body(const char* name) {
    kiv::host::record(kiv::host::TraceEvent{
        'B', name, kiv::host::threadId(), kiv::host::traceNowNs(), 0, {}, {}});
}

extern "C" void atrace_end_body() {
    kiv::host::record(
        kiv::host::TraceEvent{'E', "", kiv::host::threadId(), kiv::host::traceNowNs(), 0, {}, {}});
}
#endif  // KIV_PLATFORM_LIBS
