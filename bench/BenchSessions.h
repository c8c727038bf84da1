#pragma once

// Sessions of known shapes for the per-frame benchmarks, driven as a HAL drives them: one
// pipeline built in code in the host configuration store, started, fed one GraphicBufferEntry
// per frame, with a HAL callback that hands every completed buffer back to the buffer manager.
// Logs stay at the default level (failures only) and tracing is off.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Buffer.h"
#include "framework/PipeLineType.h"

namespace kiv {
class CameraSession;
}

namespace kiv::bench {

struct Shape {
    enum class Kind {
        // `count` passthrough nodes in a chain, the first one the root of camera 0.
        Chain,
        // `count` root nodes, node i serving camera i, none linked.
        Roots,
        // The asynchronous stream type: one root node of camera 0, behind the context's pool.
        Async,
    };
    Kind kind = Kind::Chain;
    int count = 1;
    uint32_t width = 64;
    uint32_t height = 48;
    // Nodes run on the thread that hands them the request (the "inline" node parameter);
    // otherwise each node runs requests on its own worker.
    bool inlineNodes = true;
    // Pipelines of the session (1 to 4): the first is the shape above, the others one root
    // node each on further stream types, which frames never take (for the idle cost).
    int pipelines = 1;
};

// A scenario of the benchmark table: a shape and the cameras its frames take in turn.
struct Scenario {
    std::string name;
    Shape shape;
    // Frames take cameras firstCamera, firstCamera + 1, ... firstCamera + cameras - 1 in turn.
    int firstCamera = 0;
    int cameras = 1;
};

// Parses "sync", "chain:K", "roots:R", "cameras:C", "handoff", "async1080p"; false for anything
// else. roots:R sends every frame to the last of its R root nodes; cameras:C has one root node
// per camera and sends frames to the cameras in turn.
bool parseScenario(const std::string& name, Scenario* scenario);
// The scenario names parseScenario knows, for usage lines.
const char* scenarioUsage();

// One started session of a shape. send() and waitAll() are called from one thread; the HAL
// callback runs on whichever thread completes the frame. The destructor stops and tears the
// session down and returns the host to its defaults.
class BenchSession {
public:
    // Installs the shape's configuration, creates and starts the session; null, with a line on
    // stderr, when any step fails. With `installHost` false the host is left as an earlier
    // open() set it up (several sessions of one shape in one process), and close() leaves it to
    // that one too.
    static std::unique_ptr<BenchSession> open(const Shape& shape, bool installHost = true);
    ~BenchSession();
    BenchSession(const BenchSession&) = delete;
    BenchSession& operator=(const BenchSession&) = delete;

    // One enqueueBuffer for `camera`; returns its result.
    int send(uint8_t camera);
    // The same with an entry of the caller's, for a session fed by several threads at once
    // (each with its own entry); the entry must describe this session's frame (see entry()).
    int send(uint8_t camera, GraphicBufferEntry& entry);
    const GraphicBufferEntry& entry() const { return mEntry; }
    // Waits until every frame sent is back: completed through the HAL callback or, on the
    // asynchronous stream, handed back to the buffer manager by the library (its queue was
    // full: dropped). False when a frame is still out after 10 s.
    bool waitAll();

    // From now on the next `frames` frames record their latency (enqueueBuffer to the HAL
    // callback) in nanoseconds, in frame order.
    void recordLatencies(size_t frames);
    const std::vector<int64_t>& latenciesNs() const { return mLatencyNs; }

    uint64_t sent() const { return mSent.load(); }
    uint64_t completed() const { return mCompleted.load(); }
    // Frames that came back without completing (see waitAll); valid after waitAll.
    uint64_t dropped() const { return mSent.load() - std::min(mSent.load(), mCompleted.load()); }
    // Completed frames whose id was not one this session sent (or came back twice).
    uint64_t strayCompletions() const { return mStray.load(); }
    PipeLineType type() const { return mType; }
    size_t frameBytes() const { return mImage.size(); }
    const unsigned char* image() const { return mImage.data(); }

    // Stops and tears the session down; true when every frame came back (completed or dropped),
    // none came back twice and the buffer manager holds no buffer afterwards. The destructor
    // calls it when nobody did.
    bool close();

private:
    BenchSession() = default;
    void onCompleted(Buffer* buffer, void* priv);

    std::shared_ptr<CameraSession> mSession;
    PipeLineType mType = PIPE_TYPE_PREVIEW;
    std::vector<unsigned char> mImage;
    GraphicBufferEntry mEntry;
    bool mClosed = false;
    bool mOwnsHost = true;

    std::atomic<uint64_t> mSent{0};
    std::atomic<uint64_t> mCompleted{0};
    // Completed frames whose buffer the callback has handed back (a waitAll that returns on it
    // leaves the copy free for the next frame).
    std::atomic<uint64_t> mReturned{0};
    std::atomic<uint64_t> mStray{0};
    // Set while waitAll waits, so that the callback signals only then.
    std::atomic<int> mWaiting{0};
    std::mutex mMutex;
    std::condition_variable mDone;

    // Latency recording: frame ids [mFirstRecorded, mFirstRecorded + size) are recorded.
    int32_t mFirstRecorded = 0;
    std::vector<int64_t> mSentNs;
    std::vector<int64_t> mLatencyNs;
};

// Monotonic clock in nanoseconds.
int64_t nowNs();
// Sleeps until the absolute monotonic time `deadlineNs`.
void sleepUntilNs(int64_t deadlineNs);
// User plus system CPU time of the process so far, in nanoseconds.
int64_t processCpuNs();

}  // namespace kiv::bench
