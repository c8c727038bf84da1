#include "tools/kivcam/SessionRunner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <thread>

#include "framework/ConfigurationManager.h"
#include "framework/PipeLineType.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostProperties.h"
#include "host/platform/HostTrace.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostNodes.h"
#include "session/CameraSession.h"
#include "tools/kivcam/ConfigChecker.h"
#include "tools/kivcam/FrameLedger.h"

namespace kiv::kivcam {

bool parseStream(const std::string& text, stream_t& stream) {
    int dir = 0;
    unsigned width = 0;
    unsigned height = 0;
    int fmt = 0;
    char tail = 0;
    if (sscanf(text.c_str(), "%d:%ux%u:%d%c", &dir, &width, &height, &fmt, &tail) != 4) {
        return false;
    }
    stream = stream_t{};
    stream.dir = dir;
    stream.width = width;
    stream.height = height;
    stream.fmt = fmt;
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string streamText(const stream_t& stream) {
    return std::to_string(stream.dir) + ":" + std::to_string(stream.width) + "x" +
           std::to_string(stream.height) + ":" + std::to_string(stream.fmt);
}

// Streams as the store compares them: a multiset of (dir, width, height, fmt).
std::vector<std::vector<int64_t>> streamKey(const std::vector<stream_t>& streams) {
    std::vector<std::vector<int64_t>> key;
    for (const stream_t& stream : streams) {
        key.push_back({stream.dir, stream.width, stream.height, stream.fmt});
    }
    std::sort(key.begin(), key.end());
    return key;
}

// The mode a HAL would configure for these streams when none is given: the first mode of the
// first session with the same streams; 0 when that session lists none, or no session has them.
int defaultModeFor(const host::HostConfig& config, const std::vector<stream_t>& streams) {
    for (const session_info_t& session : config.sessions) {
        if (streamKey(session.streams) == streamKey(streams)) {
            return session.modes.empty() ? 0 : session.modes.front();
        }
    }
    return 0;
}

std::string modeList(const std::vector<int32_t>& modes) {
    std::string text;
    for (int32_t mode : modes) {
        text += (text.empty() ? "" : ",") + std::to_string(mode);
    }
    return text.empty() ? "any" : text;
}

// The session the store matches for these streams and mode; "" when none or there is no store.
std::string matchedSession(const std::vector<stream_t>& streams, int mode) {
    auto store = ConfigurationManager::getInstance();
    return store ? store->matchSession(streams, mode) : std::string();
}

// Chooses the mode in which the store really matches `session`: the one asked for, or by default
// its first mode that no earlier session with the same streams takes. A session without modes
// accepts every mode, so it gets the smallest one >= 0 that the earlier sessions leave free.
// Returns false (with a line on `err`) when the store would match another session.
bool chooseMode(const host::HostConfig& config, const session_info_t& session,
                std::optional<int> asked, int& mode, std::ostream& err) {
    std::vector<int> candidates;
    if (asked) {
        candidates.push_back(*asked);
    } else if (!session.modes.empty()) {
        candidates.assign(session.modes.begin(), session.modes.end());
    } else {
        // Earlier sessions list finitely many modes, so one of these is free unless an earlier
        // session accepts every mode.
        size_t listed = 0;
        for (const session_info_t& other : config.sessions) {
            listed += other.modes.size();
        }
        for (size_t m = 0; m <= listed; ++m) {
            candidates.push_back(static_cast<int>(m));
        }
    }
    std::string firstWinner;
    for (int candidate : candidates) {
        const std::string matched = matchedSession(session.streams, candidate);
        if (matched == session.name || matched.empty()) {
            // No store, or it matches nothing: createSession reports that itself.
            if (candidate != candidates.front()) {
                err << "kivcam run: in mode " << candidates.front() << " the store matches the "
                    << "earlier session \"" << firstWinner
                    << "\" with the same streams; using mode " << candidate
                    << ", the first in which it matches session \"" << session.name << "\"\n";
            }
            mode = candidate;
            return true;
        }
        if (firstWinner.empty()) {
            firstWinner = matched;
        }
    }
    const session_info_t* winner = config.findSession(firstWinner);
    if (asked) {
        err << "kivcam run: in mode " << *asked << " the store matches the earlier session \""
            << firstWinner << "\" (modes "
            << modeList(winner ? winner->modes : std::vector<int32_t>()) << "), not \""
            << session.name << "\": both have the same streams; pick a mode that \"" << firstWinner
            << "\" does not take, or give the sessions different streams or modes\n";
    } else {
        err << "kivcam run: session \"" << session.name << "\" is never matched: the earlier "
            << "session \"" << firstWinner << "\" (modes "
            << modeList(winner ? winner->modes : std::vector<int32_t>())
            << ") has the same streams and takes every mode of it (" << modeList(session.modes)
            << "); give the sessions different streams or modes\n";
    }
    return false;
}

// The run's changes to process-wide host settings, undone when it ends.
class HostSettings {
public:
    ~HostSettings() {
        for (const std::string& node : mCostNodes) {
            host::setNodeCost(node, 0);
        }
        if (mTracing) {
            host::stopTraceRecording();
            host::setTracingEnabled(false);
        }
        mProperties.clear();
        if (mLogLevel != 0) {
            host::setLogLevel(mLogLevel);
        }
    }

    void raiseLogLevel(int level) {
        mLogLevel = host::logLevel();
        host::setLogLevel(std::max(mLogLevel, level));
    }
    void setProperty(const std::string& key, const std::string& value) {
        mProperties.push_back(std::make_unique<host::ScopedProperty>(key, value));
    }
    void setNodeCost(const std::string& node, int64_t micros) {
        host::setNodeCost(node, micros);
        mCostNodes.push_back(node);
    }
    void startTracing() {
        host::setTracingEnabled(true);
        host::startTraceRecording();
        mTracing = true;
    }

private:
    int mLogLevel = 0;
    std::vector<std::unique_ptr<host::ScopedProperty>> mProperties;
    std::vector<std::string> mCostNodes;
    bool mTracing = false;
};

// A trace that cannot be written is found before the run, not after it. Leaves no file behind
// that was not there before.
bool canWrite(const std::string& path, std::ostream& err) {
    std::error_code unknown;
    // When its state cannot be read, treat the file as one that was there.
    const bool existed = std::filesystem::exists(path, unknown) || unknown;
    std::ofstream probe(path, std::ios::app);
    if (!probe) {
        const int error = errno;
        err << "kivcam run: --trace: cannot open " << path
            << " for writing: " << std::strerror(error)
            << "; give a path in a writable directory\n";
        return false;
    }
    probe.close();
    if (!existed) {
        std::remove(path.c_str());
    }
    return true;
}

// Routes the buffer manager's events to a ledger for as long as it lives.
class ObserverScope {
public:
    explicit ObserverScope(FrameLedger& ledger) {
        host::setBufferObserver(
            [&ledger](const host::BufferEvent& event) { ledger.onBufferEvent(event); });
    }
    ~ObserverScope() { host::setBufferObserver({}); }
    ObserverScope(const ObserverScope&) = delete;
    ObserverScope& operator=(const ObserverScope&) = delete;
};

}  // namespace

SessionRunner::SessionRunner(host::HostConfig config, RunOptions options)
    : mConfig(std::move(config)), mOptions(std::move(options)) {}

int SessionRunner::run(std::ostream& out, std::ostream& err) {
    host::setConfig(mConfig);

    // The session, its streams and mode, as the HAL would configure them.
    const session_info_t* session = nullptr;
    std::vector<stream_t> streams;
    int mode = 0;
    if (mOptions.byStreams) {
        streams = mOptions.streams;
        mode = mOptions.mode.value_or(defaultModeFor(mConfig, streams));
        const std::string name = matchedSession(streams, mode);
        session = name.empty() ? nullptr : mConfig.findSession(name);
        if (session == nullptr) {
            std::string list;
            for (const stream_t& stream : streams) {
                list += (list.empty() ? "" : ", ") + streamText(stream);
            }
            err << "kivcam run: no session matches the streams " << list << " in mode " << mode
                << "; the sessions are:\n";
            for (const session_info_t& s : mConfig.sessions) {
                std::string own;
                for (const stream_t& stream : s.streams) {
                    own += " " + streamText(stream);
                }
                err << "  " << s.name << " (modes " << modeList(s.modes) << "):" << own << "\n";
            }
            return 2;
        }
    } else if (!mOptions.session.empty()) {
        session = mConfig.findSession(mOptions.session);
        if (session == nullptr) {
            std::string names;
            for (const session_info_t& s : mConfig.sessions) {
                names += (names.empty() ? "" : ", ") + s.name;
            }
            err << "kivcam run: no session named \"" << mOptions.session
                << "\"; the sessions are: " << (names.empty() ? "(none)" : names) << "\n";
            return 2;
        }
    } else if (!mConfig.sessions.empty()) {
        session = &mConfig.sessions.front();
    } else {
        err << "kivcam run: the configuration holds no session\n";
        return 2;
    }
    if (!mOptions.byStreams) {
        // The store, not the name, decides which session createSession makes; the feeds below
        // follow the chosen session's pipelines, so the two must agree.
        streams = session->streams;
        if (!chooseMode(mConfig, *session, mOptions.mode, mode, err)) {
            return 2;
        }
    }
    if (!mOptions.traceFile.empty() && !canWrite(mOptions.traceFile, err)) {
        return 2;
    }

    // One feed per stream type of the session's pipelines. The n-th stream of the session gives
    // the buffer size of its n-th pipeline when the two lists are equally long.
    std::map<std::string, PipeLineType> table;
    fillStreamNameTable(table);
    std::vector<FrameLedger::Stream> feeds;
    for (size_t p = 0; p < session->pipelines.size(); ++p) {
        const pipeline_info_t* pipeline = mConfig.findPipeline(session->pipelines[p]);
        if (pipeline == nullptr) {
            continue;
        }
        const PipeLineType type = table[pipeline->stream];
        if (std::any_of(feeds.begin(), feeds.end(),
                        [&](const FrameLedger::Stream& feed) { return feed.type == type; })) {
            continue;
        }
        stream_t size;
        size.width = 640;
        size.height = 480;
        size.fmt = 35;
        if (session->streams.size() == session->pipelines.size()) {
            size = session->streams[p];
        } else if (!session->streams.empty()) {
            size = session->streams.front();
        }
        FrameLedger::Stream feed;
        feed.type = type;
        feed.name = pipeline->stream;
        feed.width = static_cast<int>(size.width);
        feed.height = static_cast<int>(size.height);
        feed.format = size.fmt;
        feeds.push_back(feed);
    }
    const int cameras =
        std::max(1, mOptions.cameras.value_or(ConfigChecker::commonCameraCount(mConfig, *session)));

    HostSettings settings;
    if (mOptions.verbosity > 0) {
        settings.raiseLogLevel(mOptions.verbosity == 1 ? PIPELINE_LOG_DEBUG : PIPELINE_LOG_VERBOSE);
    }
    for (const auto& [key, value] : mOptions.properties) {
        settings.setProperty(key, value);
    }
    // Simulated processing costs from the nodes' "cost_us" parameters.
    for (const std::string& name : session->pipelines) {
        const pipeline_info_t* pipeline = mConfig.findPipeline(name);
        for (const node_info_t& node : pipeline ? pipeline->nodes : std::vector<node_info_t>()) {
            auto cost = node.params.children.find("cost_us");
            if (node.type == "passthrough" && cost != node.params.children.end() &&
                cost->second.intValue > 0) {
                settings.setNodeCost(node.id, cost->second.intValue);
            }
        }
    }
    if (!mOptions.traceFile.empty()) {
        settings.startTracing();
    }

    FrameLedger ledger(feeds, std::chrono::milliseconds(mOptions.bufferWaitMs));
    ObserverScope observer(ledger);
    const size_t baseline = host::buffersOutstanding();
    const Clock::time_point started = Clock::now();

    std::shared_ptr<CameraSession> camera = CameraSession::createSession(streams, mode);
    if (!camera) {
        err << "kivcam run: createSession failed for session \"" << session->name << "\" in mode "
            << mode << " (the library's log above says why; `kivcam check` lists the problems)\n";
        return 2;
    }
    camera->mCallback = [&ledger](PipeLineType type, Buffer* buffer, void* priv) {
        ledger.onCompleted(type, buffer, priv);
    };
    if (!camera->start()) {
        err << "kivcam run: start failed: a pipeline of session \"" << session->name
            << "\" could not be configured (run with -v for the library's log)\n";
        camera->stop();
        camera.reset();
        return 2;
    }

    const int frames = std::max(0, mOptions.frames);
    Clock::time_point lastProgress;
    for (int i = 0; i < frames; ++i) {
        if (mOptions.fps > 0) {
            std::this_thread::sleep_until(started +
                                          std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(i / mOptions.fps)));
        }
        const uint8_t cameraId = static_cast<uint8_t>(i % cameras);
        const bool cancelled = mOptions.cancelEvery > 0 && (i + 1) % mOptions.cancelEvery == 0;
        for (size_t s = 0; s < feeds.size(); ++s) {
            GraphicBufferEntry* entry = ledger.beginFrame(s, cameraId, cancelled);
            const int result = camera->enqueueBuffer(feeds[s].type, entry, nullptr);
            ledger.endFrame(result);
        }
        if (mOptions.progress &&
            (Clock::now() - lastProgress > std::chrono::milliseconds(100) || i + 1 == frames)) {
            lastProgress = Clock::now();
            out << "\rframe " << (i + 1) << "/" << frames << "  completed "
                << ledger.completedCount() << "  in flight " << ledger.unsettled() << "   "
                << std::flush;
        }
    }
    if (!ledger.waitSettled(std::chrono::milliseconds(mOptions.drainTimeoutMs))) {
        err << "kivcam run: " << ledger.unsettled() << " frame(s) still out after "
            << mOptions.drainTimeoutMs << " ms; stopping the session anyway\n";
    }
    if (mOptions.progress) {
        out << "\r\033[K" << std::flush;
    }
    camera->stop();
    camera.reset();

    const Clock::time_point ended = Clock::now();
    const size_t outstanding = host::buffersOutstanding();
    bool traceWritten = true;
    if (!mOptions.traceFile.empty()) {
        host::stopTraceRecording();
        std::string error;
        traceWritten = host::writeChromeTrace(mOptions.traceFile, &error);
        if (!traceWritten) {
            err << "kivcam run: --trace: " << error << "; the run's trace is lost\n";
        }
    }

    mSummary = RunSummary();
    ledger.summarize(mSummary);
    mSummary.session = session->name;
    mSummary.mode = mode;
    mSummary.framesPerStream = frames;
    mSummary.cameras = cameras;
    mSummary.targetFps = mOptions.fps;
    mSummary.elapsedMs = std::chrono::duration<double, std::milli>(ended - started).count();
    mSummary.buffersOutstanding = outstanding > baseline ? outstanding - baseline : 0;

    if (mOptions.json) {
        out << toJson(mSummary).dump(2) << "\n";
    } else {
        out << formatTable(mSummary);
    }
    if (!mSummary.ok()) {
        return 1;
    }
    return traceWritten ? 0 : 2;
}

}  // namespace kiv::kivcam
