#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/ConfigRecords.h"
#include "host/services/HostConfig.h"
#include "tools/kivcam/RunReport.h"
#include "tools/kivcam/SessionSetup.h"

namespace kiv {
class CameraSession;
}

namespace kiv::kivcam {

struct RunOptions {
    // The session to create: by name, or by the streams that the store matches; the first
    // session of the file when neither is given.
    std::string session;
    std::vector<stream_t> streams;
    bool byStreams = false;
    // Operation mode; default the session's first mode that the store matches it in.
    std::optional<int> mode;
    // Frames per stream type.
    int frames = 30;
    // Frames per second for every stream type; 0 feeds as fast as buffers come back.
    double fps = 30;
    // Frames take camera indexes 0..cameras-1 in turn; default: the cameras that every pipeline
    // of the session serves.
    std::optional<int> cameras;
    // Every K-th frame of a stream is a cancelled one (frame type 15); 0 for none.
    int cancelEvery = 0;
    // System properties set for the run.
    std::vector<std::pair<std::string, std::string>> properties;
    // Chrome trace-event JSON of the run goes here when not empty.
    std::string traceFile;
    // Per-node request counts and latencies from the node spans, and the lag of each result flow.
    bool stats = false;
    // Real input, one per camera (one: every camera sees it); a video starts again at its end
    // with `loop`.
    std::vector<std::string> inputs;
    bool loop = false;
    // Real output: the completed frames of each stream into this directory, as a video file or
    // as PNG frames, with the faces found drawn on them when asked.
    std::string outputDir;
    bool outputFrames = false;
    bool drawResults = false;
    bool json = false;
    // 0: failures only; 1: lifecycle steps; 2 and more: every buffer.
    int verbosity = 0;
    // Draw a progress line on the error stream (a terminal that understands escape codes).
    bool progress = false;
    // How long to wait for the frames in flight before stopping (frames not back by then are
    // lost), and for a HAL buffer to come back before making another.
    int drainTimeoutMs = 10000;
    int bufferWaitMs = 2000;
};

// Drives one session the way a HAL does: createSession with the session's streams and mode,
// mCallback, start, enqueueBuffer per stream type and camera with synthetic buffers, every
// completed buffer handed back to the buffer manager, stop and teardown; then accounts for every
// frame. Runs on the caller's thread (the feeder); completions arrive on the framework's threads.
// Installs the configuration in the host store and takes over the buffer manager's observer for
// the duration of run(). An interrupt (InterruptScope) ends the feeding early.
class FrameSource;
class FrameWriter;

class SessionRunner {
public:
    SessionRunner(host::HostConfig config, RunOptions options);
    ~SessionRunner();

    // Returns the exit status: 0 when every buffer came back, 1 when one was lost or left
    // outstanding, 2 when the session could not be created or started or the trace could not be
    // written, 130 after an interrupt. The summary goes to `out`, problems and the progress line
    // to `err`.
    int run(std::ostream& out, std::ostream& err);

    const RunSummary& summary() const { return mSummary; }

private:
    // Settings, buffer manager and trace path; false (with a line on `err`) on a setup error.
    bool prepare(const SessionPlan& plan, HostSettings& settings, std::ostream& err);
    std::shared_ptr<CameraSession> startSession(const SessionPlan& plan, FrameLedger& ledger,
                                                std::ostream& err);
    // Feeds the frames, then waits for them within the drain timeout (or, after an interrupt,
    // stops at once), stops the session and closes the books.
    void feedAndStop(CameraSession& camera, const SessionPlan& plan, FrameLedger& ledger,
                     std::ostream& err);
    // Writes the trace and gathers the node statistics; false when the trace is lost.
    bool finishTrace(const SessionPlan& plan, std::ostream& err);

    // Opens the inputs and the output; false (with a line on `err`) on a setup error.
    bool openMedia(const SessionPlan& plan, std::ostream& err);
    void finishMedia(const SessionPlan& plan, const FrameLedger& ledger, std::ostream& err);

    host::HostConfig mConfig;
    RunOptions mOptions;
    RunSummary mSummary;
    std::vector<std::unique_ptr<FrameSource>> mSources;
    std::unique_ptr<FrameWriter> mWriter;
    // The output could not be written.
    bool mOutputFailed = false;
};

}  // namespace kiv::kivcam
