#pragma once

// The trace-marker recorder behind atrace_begin_body/atrace_end_body. The enabled tags come from
// the property "debug.atrace.tags.enableflags" (decimal or 0x-hex), cached so that
// atrace_get_enabled_tags is one atomic load.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kiv::host {

struct TraceEvent {
    char phase;  // 'B' begin, 'E' end, 'X' complete
    std::string name;
    int64_t tid;
    int64_t timestampNs;
    int64_t durationNs;  // 'X' only
    // "kiv" when empty; "node" for the node runtime's slices.
    std::string category;
    // Named integer arguments shown with the event (a node slice's frame, camera and fd).
    std::vector<std::pair<std::string, int64_t>> args;
};

// Re-reads the tag property into the cache; called whenever a property changes.
void refreshTraceTags();

// Turns camera and HAL tracing on or off by setting the tag property.
void setTracingEnabled(bool enabled);

// Records a complete span (for the node runtime's per-request spans); only while recording.
void traceComplete(const std::string& name, int64_t startNs, int64_t durationNs);
int64_t traceNowNs();
// Records a node runtime's slice: named after the node (`node`, its id) so that a trace viewer
// groups the slices per node, with the request's frame, camera and fd as arguments. Category
// "node"; only while recording.
void traceNodeSlice(const std::string& node, int64_t startNs, int64_t durationNs, int64_t frame,
                    int64_t camera, int64_t fd);
// Names the calling thread (the first 15 characters: the kernel's limit), as traces show it.
void setThreadName(const std::string& name);

// Starts (and clears) or stops recording of begin/end markers. Markers are only recorded while
// recording is on; they are dropped otherwise. A recording keeps its first kTraceEventLimit
// events: later ones are dropped and counted, with one level-1 line when the first one is.
constexpr size_t kTraceEventLimit = size_t{1} << 20;
// Sets the limit of later recordings (kTraceEventLimit by default and after resetHost()).
void setTraceEventLimit(size_t limit);
void startTraceRecording();
void stopTraceRecording();
std::vector<TraceEvent> traceEvents();
// Events dropped since recording started because the recording was full.
uint64_t droppedTraceEvents();
void clearTraceEvents();

// Writes the recorded events as Chrome trace-event JSON; false when the file cannot be written.
bool writeChromeTrace(const std::string& path, std::string* error = nullptr);

}  // namespace kiv::host
