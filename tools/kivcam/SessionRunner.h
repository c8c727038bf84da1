#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/ConfigRecords.h"
#include "host/services/HostConfig.h"
#include "tools/kivcam/RunReport.h"

namespace kiv::kivcam {

struct RunOptions {
    // The session to create: by name, or by the streams that the store matches; the first
    // session of the file when neither is given.
    std::string session;
    std::vector<stream_t> streams;
    bool byStreams = false;
    // Operation mode; default the session's first mode (0 when it lists none).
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
    bool json = false;
    // 0: failures only; 1: lifecycle steps; 2 and more: every buffer.
    int verbosity = 0;
    // Draw a progress line (stdout is a terminal).
    bool progress = false;
    // How long to wait for the frames in flight before stopping, and for a HAL buffer to come
    // back before making another.
    int drainTimeoutMs = 10000;
    int bufferWaitMs = 2000;
};

// Parses "DIR:WIDTHxHEIGHT:FMT" (e.g. "0:1920x1080:35"); false on a malformed text.
bool parseStream(const std::string& text, stream_t& stream);

// Drives one session the way a HAL does: createSession with the session's streams and mode,
// mCallback, start, enqueueBuffer per stream type and camera with synthetic buffers, every
// completed buffer handed back to the buffer manager, stop and teardown; then accounts for every
// frame. Runs on the caller's thread (the feeder); completions arrive on the framework's threads.
// Installs the configuration in the host store and takes over the buffer manager's observer for
// the duration of run().
class SessionRunner {
public:
    SessionRunner(host::HostConfig config, RunOptions options);

    // Returns the exit status: 0 when every buffer came back, 1 when one was lost or left
    // outstanding, 2 when the session could not be created or started. The summary goes to
    // `out`, problems to `err`.
    int run(std::ostream& out, std::ostream& err);

    const RunSummary& summary() const { return mSummary; }

private:
    host::HostConfig mConfig;
    RunOptions mOptions;
    RunSummary mSummary;
};

}  // namespace kiv::kivcam
