// The peer's hand-off timed with the same two-point clock as bench_driver's --latency: a buffer's
// arrival at a queue (a probe on the queue's sink pad) to its arrival at the sink on the queue's
// own thread (a probe on the sink's pad), with CLOCK_MONOTONIC, and no tracer. The pipeline is
// the one scripts/bench.py times: fakesrc ! identity sleep-time=P ! queue ! fakesink, small
// buffers, paced by the identity.
//
//   bench_gst_hop FRAMES PACE_US BYTES
//
// Prints "frames=N p50_ns=... p90_ns=... p99_ns=...". Only the few GStreamer entry points it
// calls are declared here, against the installed runtime library (no development package).

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Percentile.h"

extern "C" {
struct GstElement;
struct GstPad;
struct GstBus;
struct GstMessage;
struct GError {
    uint32_t domain;
    int code;
    char* message;
};
using GstPadProbeCallback = int (*)(GstPad*, void*, void*);
void gst_init(int* argc, char*** argv);
GstElement* gst_parse_launch(const char* description, GError** error);
GstElement* gst_bin_get_by_name(GstElement* bin, const char* name);
GstPad* gst_element_get_static_pad(GstElement* element, const char* name);
unsigned long gst_pad_add_probe(GstPad* pad, int mask, GstPadProbeCallback callback, void* data,
                                void (*destroy)(void*));
int gst_element_set_state(GstElement* element, int state);
GstBus* gst_element_get_bus(GstElement* element);
GstMessage* gst_bus_timed_pop_filtered(GstBus* bus, uint64_t timeout, int types);
void gst_mini_object_unref(void* object);
void gst_object_unref(void* object);
}

namespace {

constexpr int kProbeBuffer = 1 << 4;  // GST_PAD_PROBE_TYPE_BUFFER
constexpr int kProbeOk = 1;           // GST_PAD_PROBE_OK
constexpr int kStateNull = 1;
constexpr int kStatePlaying = 4;
constexpr int kMessageEos = 1 << 0;
constexpr int kMessageError = 1 << 1;
constexpr uint64_t kForever = ~0ull;

int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The times of each buffer at one probe, in arrival order (one thread per probe).
struct Stamps {
    std::vector<int64_t> ns;
    size_t count = 0;
};

int stamp(GstPad* /*pad*/, void* /*info*/, void* data) {
    auto* stamps = static_cast<Stamps*>(data);
    if (stamps->count < stamps->ns.size()) {
        stamps->ns[stamps->count] = nowNs();
    }
    ++stamps->count;
    return kProbeOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s FRAMES PACE_US BYTES\n", argv[0]);
        return 2;
    }
    const size_t frames = strtoull(argv[1], nullptr, 10);
    const std::string description =
        "fakesrc num-buffers=" + std::string(argv[1]) +
        " silent=true sizetype=fixed sizemax=" + argv[3] +
        " ! identity silent=true sleep-time=" + argv[2] +
        " ! queue name=hop silent=true ! fakesink name=sink silent=true sync=false";
    gst_init(&argc, &argv);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        fprintf(stderr, "bench_gst_hop: %s\n", error != nullptr ? error->message : "no pipeline");
        return 1;
    }
    Stamps in;
    Stamps out;
    in.ns.assign(frames, 0);
    out.ns.assign(frames, 0);
    GstElement* queue = gst_bin_get_by_name(pipeline, "hop");
    GstElement* sink = gst_bin_get_by_name(pipeline, "sink");
    GstPad* queueIn = gst_element_get_static_pad(queue, "sink");
    GstPad* sinkIn = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(queueIn, kProbeBuffer, stamp, &in, nullptr);
    gst_pad_add_probe(sinkIn, kProbeBuffer, stamp, &out, nullptr);
    gst_element_set_state(pipeline, kStatePlaying);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, kForever, kMessageEos | kMessageError);
    if (message != nullptr) {
        gst_mini_object_unref(message);
    }
    gst_element_set_state(pipeline, kStateNull);
    for (void* object :
         {static_cast<void*>(bus), static_cast<void*>(queueIn), static_cast<void*>(sinkIn),
          static_cast<void*>(queue), static_cast<void*>(sink), static_cast<void*>(pipeline)}) {
        gst_object_unref(object);
    }
    const size_t got = std::min({in.count, out.count, frames});
    std::vector<int64_t> latencies;
    // The first frames warm up, as bench_driver's do.
    for (size_t i = std::min<size_t>(got / 8, 256); i < got; ++i) {
        latencies.push_back(out.ns[i] - in.ns[i]);
    }
    printf("frames=%zu p50_ns=%lld p90_ns=%lld p99_ns=%lld\n", got,
           static_cast<long long>(percentile(latencies, 0.5)),
           static_cast<long long>(percentile(latencies, 0.9)),
           static_cast<long long>(percentile(latencies, 0.99)));
    return got == frames ? 0 : 1;
}
