/*
 * Carries out one run, from the options to the exit status. run() plans the session, prepares
 * media, settings and recording, starts the camera session, feeds it, stops it, and then collects
 * trace, results and counts into mSummary, which it prints. The FrameLedger is shared by the
 * feeding side and the completion callback, and the callback also uses the writer, so both have to
 * outlive the camera session. For that reason the trace and the media are finished only after the
 * session has been released.
 */
#include "tools/kivcam/SessionRunner.h"

#include <algorithm>
#include <chrono>
#include <ostream>

#include "framework/BufferManager.h"
#include "framework/PipeLineType.h"
#include "host/nodes/FaceBoard.h"
#include "host/nodes/ResultLog.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostTrace.h"
#include "host/services/HostBuffers.h"
#include "session/CameraSession.h"
#include "tools/kivcam/ExitStatus.h"
#include "tools/kivcam/FrameSource.h"
#include "tools/kivcam/FrameWriter.h"
#include "tools/kivcam/Interrupt.h"
#include "tools/kivcam/ResultReport.h"

namespace kiv::kivcam {

namespace {

using Clock = std::chrono::steady_clock;

// kivcam makes at most this much synthetic image memory per buffer.
constexpr size_t kMaxBufferBytes = size_t{256} << 20;

SessionChoice choiceOf(const RunOptions& options) {
    SessionChoice choice;
    choice.session = options.session;
    choice.streams = options.streams;
    choice.byStreams = options.byStreams;
    choice.mode = options.mode;
    choice.cameras = options.cameras;
    return choice;
}

// Rejects oversized streams before any frame is fed. A frame is counted as one and a half bytes
// per pixel: 1920x1080 needs 3110400 bytes and passes, while 16384x16384 needs 384 MiB and is
// refused.
bool buffersFit(const std::vector<FrameLedger::Stream>& feeds, std::ostream& err) {
    for (const FrameLedger::Stream& feed : feeds) {
        // The casts come before the multiplication so that a large frame is computed in size_t and
        // not in a narrower type.
        const size_t bytes =
            static_cast<size_t>(feed.width) * static_cast<size_t>(feed.height) * 3 / 2;
        if (bytes > kMaxBufferBytes) {
            err << "kivcam run: " << feed.name << " frames of " << feed.width << "x" << feed.height
                << " need " << (bytes >> 20) << " MiB each; kivcam makes buffers of at most "
                << (kMaxBufferBytes >> 20) << " MiB (give the session smaller streams)\n";
            return false;
        }
    }
    return true;
}

// The node id of a node runtime's slice; false for other events.
bool nodeOfSpan(const host::TraceEvent& event, std::string& node) {
    // 'X' is the complete event of the Chrome trace format, the kind that carries a duration,
    // which finishTrace reads. For other events `node` is left as it was.
    if (event.phase != 'X' || event.category != "node") {
        return false;
    }
    node = event.name;
    return true;
}

// The session's node ids in file order, for the order of the node table.
std::vector<std::string> nodeOrder(const host::HostConfig& config, const session_info_t& session) {
    std::vector<std::string> ids;
    for (const std::string& name : session.pipelines) {
        const pipeline_info_t* pipeline = config.findPipeline(name);
        // A name without a pipeline yields an empty vector, so the loop is skipped. The
        // conditional produces a temporary copy that the range-for keeps alive, so references to
        // its nodes must not be kept beyond the loop.
        for (const node_info_t& node : pipeline ? pipeline->nodes : std::vector<node_info_t>()) {
            // A node id that occurs in several pipelines keeps its first place and is listed once.
            if (std::find(ids.begin(), ids.end(), node.id) == ids.end()) {
                ids.push_back(node.id);
            }
        }
    }
    return ids;
}

// The progress line, drawn over itself at most ten times a second.
class Progress {
public:
    Progress(bool enabled, std::ostream& err, int frames)
        : mEnabled(enabled), mErr(err), mFrames(frames) {}

    void update(int index, const FrameLedger& ledger) {
        // `index` counts from 0, so index + 1 equals mFrames on the last frame. That frame is
        // drawn even within the 100 ms, which lets the line end on the full count.
        if (!mEnabled ||
            (Clock::now() - mLast < std::chrono::milliseconds(100) && index + 1 != mFrames)) {
            return;
        }
        mLast = Clock::now();
        // The carriage return goes back to the start of the line and the escape sequence erases
        // what a longer earlier line left behind. Without a newline, the flush is what makes the
        // text appear.
        mErr << "\rframe " << (index + 1) << "/" << mFrames << "  completed "
             << ledger.completedCount() << "  in flight " << ledger.unsettled() << "\033[K"
             << std::flush;
        mDrawn = true;
    }
    void clear() {
        // Writes nothing unless a line is showing, so with progress disabled no control characters
        // reach the stream.
        if (mDrawn) {
            mErr << "\r\033[K" << std::flush;
            mDrawn = false;
        }
    }

private:
    bool mEnabled;
    std::ostream& mErr;
    int mFrames;
    Clock::time_point mLast;
    bool mDrawn = false;
};

}  // namespace

SessionRunner::SessionRunner(host::HostConfig config, RunOptions options)
    : mConfig(std::move(config)), mOptions(std::move(options)) {}

// Defined here, where FrameSource is a complete type, as deleting the sources held by unique_ptr
// requires.
SessionRunner::~SessionRunner() = default;

// Opens the inputs in the order given, which matters because feedAndStop picks a source by its
// position. Without an output directory mWriter stays null, and the later steps test for that.
bool SessionRunner::openMedia(const SessionPlan& plan, std::ostream& err) {
    for (const std::string& input : mOptions.inputs) {
        std::unique_ptr<FrameSource> source = FrameSource::open(input, mOptions.loop, err);
        if (!source) {
            return false;
        }
        mSources.push_back(std::move(source));
    }
    if (!mOptions.outputDir.empty()) {
        FrameWriter::Options output;
        output.dir = mOptions.outputDir;
        output.frames = mOptions.outputFrames;
        output.drawResults = mOptions.drawResults;
        output.fps = mOptions.fps;
        mWriter = FrameWriter::open(output, plan.feeds, err);
        if (!mWriter) {
            return false;
        }
    }
    return true;
}

// Called after the camera session is gone, because its callback holds a plain pointer to the
// writer that is destroyed here.
void SessionRunner::finishMedia(const SessionPlan& plan, const FrameLedger& ledger,
                                std::ostream& err) {
    if (mWriter) {
        // A failure is only remembered, so the report is still printed before run() turns it into
        // an exit status.
        mOutputFailed = !mWriter->finish(mSummary.outputs, err);
        mWriter.reset();
    }
    host::stopResultRecording();
    const std::vector<host::ComputedResult> computed = host::computedResults();
    const std::vector<host::AppliedResult> applied = host::appliedResults();
    // With nothing recorded the summary's pointer stays null, and the JSON then has no "results"
    // key.
    if (computed.empty() && applied.empty()) {
        return;
    }
    // collectResults is not given the lists read above but fetches the recorded results itself, so
    // they may be cleared only after this call.
    RunResults results = collectResults(ledger.frameRefs(), plan.feeds);
    mSummary.results = std::move(results.json);
    mSummary.flowTable = flowTable(results.flows);
    host::clearResults();
}

// Does what has to be in place before a session exists, and stops at the first failure. A trace
// path that canWrite rejects ends the run here, before any frame is fed, although the file is
// written only at the end.
bool SessionRunner::prepare(const SessionPlan& plan, HostSettings& settings, std::ostream& err) {
    if (!mOptions.traceFile.empty() && !canWrite(mOptions.traceFile, err)) {
        return false;
    }
    if (!openMedia(plan, err)) {
        return false;
    }
    // Started before the session is created, so that the first frame's results are recorded too.
    host::startResultRecording();
    host::resetFaceBoard();
    if (!buffersFit(plan.feeds, err)) {
        return false;
    }
    // One level selects debug output and anything higher verbose; 0 leaves the log level alone.
    if (mOptions.verbosity > 0) {
        settings.raiseLogLevel(mOptions.verbosity == 1 ? PIPELINE_LOG_DEBUG : PIPELINE_LOG_VERBOSE);
    }
    for (const auto& [key, value] : mOptions.properties) {
        settings.setProperty(key, value);
    }
    settings.setNodeCosts(mConfig, *plan.session);
    // Statistics are computed from the trace's events, so --stats needs tracing even when no trace
    // file was asked for.
    if (!mOptions.traceFile.empty() || mOptions.stats) {
        settings.startTracing();
    }
    // As a framework would: the buffer manager exists before the first session uses it.
    if (BufferManager::getInstance() == nullptr && BufferManager::createInstance() == nullptr) {
        err << "kivcam run: the framework has no buffer manager\n";
        return false;
    }
    return true;
}

std::shared_ptr<CameraSession> SessionRunner::startSession(const SessionPlan& plan,
                                                           FrameLedger& ledger, std::ostream& err) {
    std::shared_ptr<CameraSession> camera = CameraSession::createSession(plan.streams, plan.mode);
    if (!camera) {
        err << "kivcam run: createSession failed for session \"" << plan.session->name
            << "\" in mode " << plan.mode
            << " (the library's log above says why; `kivcam check` lists the problems)\n";
        return nullptr;
    }
    // The callback keeps this pointer and a reference to the ledger. Both stay valid because run()
    // creates the ledger before the session and releases the session before finishMedia destroys
    // the writer.
    FrameWriter* writer = mWriter.get();
    // Set before start(), so that no completion can arrive without a receiver. The ledger is told
    // last, so a frame is not entered as completed before the writer has been handed its buffer.
    camera->mCallback = [&ledger, writer](PipeLineType type, Buffer* buffer, void* priv) {
        if (writer != nullptr && buffer != nullptr) {
            writer->onCompleted(*buffer);
        }
        ledger.onCompleted(type, buffer, priv);
    };
    if (!camera->start()) {
        err << "kivcam run: start failed: a pipeline of session \"" << plan.session->name
            << "\" could not be configured (run with -v for the library's log)\n";
        camera->stop();
        return nullptr;
    }
    return camera;
}

// Feeds the frames, waits for them and stops the session. The order of the last steps depends on
// whether a signal arrived: a normal run closes the ledger's books before the stop, an interrupted
// one after it.
void SessionRunner::feedAndStop(CameraSession& camera, const SessionPlan& plan, FrameLedger& ledger,
                                std::ostream& err) {
    const int frames = std::max(0, mOptions.frames);
    Progress progress(mOptions.progress, err, frames);
    FeedPlan feed;
    feed.frames = frames;
    feed.fps = mOptions.fps;
    feed.cameras = plan.cameras;
    feed.cancelEvery = mOptions.cancelEvery;
    // The check also guards the modulo below against an empty list. With two inputs, cameras 0 and
    // 2 share the first and camera 1 uses the second.
    if (!mSources.empty()) {
        feed.nextImage = [this](uint8_t cameraId) {
            return mSources[cameraId % mSources.size()]->advance();
        };
        // Uses the same index as nextImage, so a camera's buffer is filled from the source that
        // was advanced for it.
        feed.fillImage = [this](uint8_t cameraId, GraphicBufferEntry& entry) {
            mSources[cameraId % mSources.size()]->fill(entry);
        };
    }
    mSummary.framesSent = feedFrames(camera, ledger, plan.feeds, feed, &InterruptScope::requested,
                                     [&](int index) { progress.update(index, ledger); });
    const std::chrono::milliseconds drain(mOptions.drainTimeoutMs);
    // Frames not back within the drain timeout are lost, whatever the stop does with them. After
    // an interrupt the session stops at once instead, and what it flushes still comes back.
    const bool interrupted = InterruptScope::requested();
    // The flag was read once into a constant, so this branch and the one after the stop agree even
    // if a signal arrives in between. Otherwise the books could be closed twice, and the second
    // count would replace the first.
    if (interrupted) {
        progress.clear();
        err << "kivcam run: interrupted; stopping the session and reporting what was sent "
               "(interrupt again to quit at once)\n"
            << std::flush;
    } else {
        ledger.waitSettled(drain);
        mSummary.late = ledger.closeBooks();
    }
    progress.clear();
    camera.stop();
    if (interrupted) {
        ledger.waitSettled(drain);
        mSummary.late = ledger.closeBooks();
    }
    // Asked again, so that a signal during the wait or the stop also marks the run as interrupted.
    mSummary.interrupted = interrupted || InterruptScope::requested();
    if (mSummary.late != 0) {
        err << "kivcam run: " << mSummary.late << " frame(s) not back within the drain timeout of "
            << mOptions.drainTimeoutMs << " ms; they count as lost\n";
    }
}

// Returns false only when a requested trace file could not be written. The statistics come from
// the recorded events in memory and do not depend on that file.
bool SessionRunner::finishTrace(const SessionPlan& plan, std::ostream& err) {
    host::stopTraceRecording();
    if (mOptions.stats) {
        std::vector<std::pair<std::string, double>> spans;
        std::string node;
        for (const host::TraceEvent& event : host::traceEvents()) {
            if (nodeOfSpan(event, node)) {
                // Nanoseconds to microseconds, with fractions kept: 1500 ns becomes 1.5.
                spans.emplace_back(node, static_cast<double>(event.durationNs) / 1000.0);
            }
        }
        mSummary.withStats = true;
        mSummary.nodes = nodeStats(spans, nodeOrder(mConfig, *plan.session));
    }
    if (mOptions.traceFile.empty()) {
        return true;
    }
    std::string error;
    if (!host::writeChromeTrace(mOptions.traceFile, &error)) {
        err << "kivcam run: --trace: " << error << "; the run's trace is lost\n";
        return false;
    }
    return true;
}

// A run that cannot be planned, prepared or started returns kExitUsage without printing a report.
// After feeding, the report is printed in every case and the status is chosen from the summary.
int SessionRunner::run(std::ostream& out, std::ostream& err) {
    host::setConfig(mConfig);
    mSummary = RunSummary();
    SessionPlan plan;
    HostSettings settings;
    // prepare() uses plan.session, so it may run only after planSession has succeeded; the
    // short-circuit sees to that.
    if (!planSession(mConfig, choiceOf(mOptions), plan, err) || !prepare(plan, settings, err)) {
        return kExitUsage;
    }
    // Declared before the observer and the session, and therefore destroyed after them, since both
    // refer to it.
    FrameLedger ledger(plan.feeds, std::chrono::milliseconds(mOptions.bufferWaitMs));
    ledger.setAbort(&InterruptScope::requested);
    ObserverScope observer(ledger);
    // Buffers already handed out before the session starts are not blamed on this run.
    const size_t baseline = host::buffersOutstanding();
    const Clock::time_point started = Clock::now();
    std::shared_ptr<CameraSession> camera = startSession(plan, ledger, err);
    if (!camera) {
        return kExitUsage;
    }
    feedAndStop(*camera, plan, ledger, err);
    // The session is released before the clock is read and the buffers are counted, so teardown is
    // part of the elapsed time and buffers it gives back are not reported as outstanding.
    camera.reset();
    const Clock::time_point ended = Clock::now();
    const size_t outstanding = host::buffersOutstanding();
    const bool traceWritten = finishTrace(plan, err);
    finishMedia(plan, ledger, err);

    ledger.summarize(mSummary);
    mSummary.session = plan.session->name;
    mSummary.mode = plan.mode;
    mSummary.framesPerStream = std::max(0, mOptions.frames);
    mSummary.cameras = plan.cameras;
    mSummary.targetFps = mOptions.fps;
    mSummary.elapsedMs = std::chrono::duration<double, std::milli>(ended - started).count();
    // The counts are unsigned, so the comparison prevents a wrap: 5 against a baseline of 2 gives
    // 3, and 1 against 2 gives 0.
    mSummary.buffersOutstanding = outstanding > baseline ? outstanding - baseline : 0;
    mSummary.drainTimeoutMs = mOptions.drainTimeoutMs;
    // The replace handler substitutes bytes that are not valid UTF-8, for instance in a name or
    // path; the default handler would throw and lose the report.
    out << (mOptions.json ? toJson(mSummary).dump(
                                2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                                "\n"
                          : formatTable(mSummary));
    // Interruption takes precedence over lost frames, and those over a trace or output file that
    // could not be written.
    if (mSummary.interrupted) {
        return InterruptScope::exitStatus();
    }
    if (!mSummary.ok()) {
        return kExitFindings;
    }
    return traceWritten && !mOutputFailed ? kExitOk : kExitUsage;
}

}  // namespace kiv::kivcam
