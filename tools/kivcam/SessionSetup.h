#pragma once

// What `run` and `test` share: choosing a session the way the store matches it, planning one
// feed per stream type, the run's host settings, and feeding frames. Used on the feeding thread.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/ConfigRecords.h"
#include "host/platform/HostProperties.h"
#include "host/services/HostConfig.h"
#include "tools/kivcam/FrameLedger.h"

namespace kiv {
class CameraSession;
}

namespace kiv::kivcam {

// Parses "DIR:WIDTHxHEIGHT:FMT" (e.g. "0:1920x1080:35"); false on a malformed text.
bool parseStream(const std::string& text, stream_t& stream);
std::string streamText(const stream_t& stream);

// A session as the HAL would configure it: its record, the streams and the mode to create it
// with, one feed per stream type of its pipelines, and the cameras the frames take in turn.
struct SessionPlan {
    const session_info_t* session = nullptr;
    std::vector<stream_t> streams;
    int mode = 0;
    std::vector<FrameLedger::Stream> feeds;
    int cameras = 1;
};

// How the caller picks the session: by streams (the store decides), by name, or the first.
struct SessionChoice {
    std::string session;
    std::vector<stream_t> streams;
    bool byStreams = false;
    std::optional<int> mode;
    std::optional<int> cameras;
};

// Plans the session that `choice` selects in `config`, in the mode in which the store really
// matches it; false with the reason on `err` when there is none.
bool planSession(const host::HostConfig& config, const SessionChoice& choice, SessionPlan& plan,
                 std::ostream& err);

// One feed per stream type of `session`'s pipelines. The n-th stream of the session gives the
// buffer size of its n-th pipeline when both lists are equally long; otherwise the first stream's
// size is used. Sizes are capped at `maxWidth` x `maxHeight` (0: not capped).
std::vector<FrameLedger::Stream> feedsFor(const host::HostConfig& config,
                                          const session_info_t& session, int maxWidth = 0,
                                          int maxHeight = 0);

// A trace that cannot be written is found before the run, not after it. Leaves no file behind
// that was not there before.
bool canWrite(const std::string& path, std::ostream& err);

// The run's changes to process-wide host settings, undone when it ends.
class HostSettings {
public:
    HostSettings() = default;
    ~HostSettings();
    HostSettings(const HostSettings&) = delete;
    HostSettings& operator=(const HostSettings&) = delete;

    void raiseLogLevel(int level);
    void setProperty(const std::string& key, const std::string& value);
    // Simulated processing costs from the "cost_us" parameters of the session's passthrough nodes.
    void setNodeCosts(const host::HostConfig& config, const session_info_t& session);
    void startTracing();

private:
    int mLogLevel = 0;
    std::vector<std::unique_ptr<host::ScopedProperty>> mProperties;
    std::vector<std::string> mCostNodes;
    bool mTracing = false;
};

// Routes the buffer manager's events to a ledger for as long as it lives.
class ObserverScope {
public:
    explicit ObserverScope(FrameLedger& ledger);
    ~ObserverScope();
    ObserverScope(const ObserverScope&) = delete;
    ObserverScope& operator=(const ObserverScope&) = delete;
};

struct FeedPlan {
    // Frame indexes; each sends one frame on every feed.
    int frames = 0;
    // Frames per second per feed; 0 feeds as fast as buffers come back.
    double fps = 0;
    int cameras = 1;
    // Every K-th frame of a feed is a cancelled one (frame type 15); 0 for none.
    int cancelEvery = 0;
    // Real images: called once per frame index with its camera before any buffer is taken
    // (false ends the feed: the input is over), then for each stream's buffer before it is
    // enqueued. Synthetic frames when not set.
    std::function<bool(uint8_t camera)> nextImage;
    std::function<void(uint8_t camera, GraphicBufferEntry& entry)> fillImage;
};

// Enqueues the planned frames, paced from `started`; stops early once `abort` returns true.
// `onFrame` is called after each frame index. Returns the frame indexes sent.
int feedFrames(CameraSession& camera, FrameLedger& ledger,
               const std::vector<FrameLedger::Stream>& feeds, const FeedPlan& plan,
               const std::function<bool()>& abort, const std::function<void(int)>& onFrame);

}  // namespace kiv::kivcam
