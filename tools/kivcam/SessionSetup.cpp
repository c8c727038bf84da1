/*
 * Turns a caller's choice of session into a plan and pushes frames through a running camera
 * session. Planning first settles the session and its mode by asking the host store which session
 * it would match, then derives one feed per stream type and the number of cameras. The plan's
 * feeds and cameras later drive the feeding loop, which takes each buffer from the ledger,
 * enqueues it and reports the outcome back to the ledger. Two scope objects hold process-wide
 * state meanwhile, namely the host settings and the buffer observer, and undo it in their
 * destructors, so they have to live as long as the run that depends on them.
 */
#include "tools/kivcam/SessionSetup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

#include "framework/PipeLineType.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostTrace.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostNodes.h"
#include "session/CameraSession.h"
#include "tools/kivcam/ConfigChecker.h"

namespace kiv::kivcam {

// The trailing %c detects leftovers: "0:1920x1080:35" converts four fields and passes, while
// "0:1920x1080:35x" converts five and fails. The output is written only after the check, so a
// malformed text leaves it as it was.
bool parseStream(const std::string& text, stream_t& stream) {
    int dir = 0;
    unsigned width = 0;
    unsigned height = 0;
    int fmt = 0;
    char tail = 0;
    if (sscanf(text.c_str(), "%d:%ux%u:%d%c", &dir, &width, &height, &fmt, &tail) != 4) {
        return false;
    }
    // Resets the whole record first, so fields that the text doesn't carry hold no values from
    // earlier use.
    stream = stream_t{};
    stream.dir = dir;
    stream.width = width;
    stream.height = height;
    stream.fmt = fmt;
    return true;
}

std::string streamText(const stream_t& stream) {
    return std::to_string(stream.dir) + ":" + std::to_string(stream.width) + "x" +
           std::to_string(stream.height) + ":" + std::to_string(stream.fmt);
}

namespace {

using Clock = std::chrono::steady_clock;

// An empty list reads "any" because a session that lists no modes accepts each one.
std::string modeList(const std::vector<int32_t>& modes) {
    std::string text;
    for (int32_t mode : modes) {
        text += (text.empty() ? "" : ",") + std::to_string(mode);
    }
    return text.empty() ? "any" : text;
}

// An empty result means that no session matches these streams in this mode; chooseMode relies on
// that to tell "no match" from "another session won".
std::string matchedName(const host::HostConfig& config, const std::vector<stream_t>& streams,
                        int mode) {
    const session_info_t* matched = config.matchSession(streams, mode);
    return matched == nullptr ? std::string() : matched->name;
}

// The modes to try for `session` when none is asked for: its own, or (when it accepts every
// mode) 0 up to one past the number of modes the sessions list, one of which no earlier session
// takes unless an earlier one accepts every mode.
std::vector<int> candidateModes(const host::HostConfig& config, const session_info_t& session) {
    if (!host::acceptsEveryMode(session)) {
        return std::vector<int>(session.modes.begin(), session.modes.end());
    }
    // The sum counts duplicates too, which only makes the range longer. With sessions listing {0,
    // 1} and {2}, listed is 3 and the candidates are 0, 1, 2 and 3; four candidates against three
    // listed modes leave at least one free, here 3.
    size_t listed = 0;
    for (const session_info_t& other : config.sessions) {
        listed += other.modes.size();
    }
    std::vector<int> candidates;
    for (size_t m = 0; m <= listed; ++m) {
        candidates.push_back(static_cast<int>(m));
    }
    return candidates;
}

// Words the failure in two ways: a requested mode that an earlier session takes, or a session
// whose candidate modes were all taken. The winner is looked up again by name to print its modes.
void explainNoMode(const host::HostConfig& config, const session_info_t& session,
                   std::optional<int> asked, const std::string& winnerName, std::ostream& err) {
    const session_info_t* winner = config.findSession(winnerName);
    const std::string winnerModes = modeList(winner ? winner->modes : std::vector<int32_t>());
    if (asked) {
        err << "kivcam run: in mode " << *asked << " the store matches the earlier session \""
            << winnerName << "\" (modes " << winnerModes << "), not \"" << session.name
            << "\": both have the same streams; pick a mode that \"" << winnerName
            << "\" does not take, or give the sessions different streams or modes\n";
    } else {
        err << "kivcam run: session \"" << session.name << "\" is never matched: the earlier "
            << "session \"" << winnerName << "\" (modes " << winnerModes
            << ") has the same streams and takes every mode of it (" << modeList(session.modes)
            << "); give the sessions different streams or modes\n";
    }
}

// Chooses the mode in which the store really matches `session`: the one asked for, or by default
// its first mode that no earlier session with the same streams takes. Returns false (with a line
// on `err`) when the store would match another session.
bool chooseMode(const host::HostConfig& config, const session_info_t& session,
                std::optional<int> asked, int& mode, std::ostream& err) {
    // A requested mode is the sole candidate, so it is either accepted or refused, and no other
    // mode is silently put in its place.
    const std::vector<int> candidates =
        asked ? std::vector<int>{*asked} : candidateModes(config, session);
    std::string firstWinner;
    for (int candidate : candidates) {
        const std::string matched = matchedName(config, session.streams, candidate);
        if (matched == session.name || matched.empty()) {
            // It matches nothing: createSession reports that itself.
            if (candidate != candidates.front()) {
                // Reaching a later candidate means the earlier ones each had another winner, so
                // firstWinner is set here. For a session with modes 0 and 1 whose streams an
                // earlier session takes in mode 0, the loop settles on 1 and prints this note.
                err << "kivcam run: in mode " << candidates.front() << " the store matches the "
                    << "earlier session \"" << firstWinner
                    << "\" with the same streams; using mode " << candidate
                    << ", the first in which it matches session \"" << session.name << "\"\n";
            }
            mode = candidate;
            return true;
        }
        // Keeps the winner of the first candidate only, since the messages pair that name with the
        // first mode tried.
        if (firstWinner.empty()) {
            firstWinner = matched;
        }
    }
    explainNoMode(config, session, asked, firstWinner, err);
    return false;
}

bool planByStreams(const host::HostConfig& config, const SessionChoice& choice, SessionPlan& plan,
                   std::ostream& err) {
    plan.streams = choice.streams;
    // The mode a HAL would configure for these streams: the first mode of the first session with
    // the same streams; 0 when that session lists none, or no session has them.
    int defaultMode = 0;
    // Stops at the first session with the same streams, even when it lists no modes, so a later
    // session can't supply the default.
    for (const session_info_t& session : config.sessions) {
        if (host::sameStreams(session.streams, plan.streams)) {
            defaultMode = session.modes.empty() ? 0 : session.modes.front();
            break;
        }
    }
    plan.mode = choice.mode.value_or(defaultMode);
    plan.session = config.matchSession(plan.streams, plan.mode);
    if (plan.session != nullptr) {
        return true;
    }
    // Failure lists both the requested streams and what each session offers, so the user can
    // correct the command from the message alone.
    std::string list;
    for (const stream_t& stream : plan.streams) {
        list += (list.empty() ? "" : ", ") + streamText(stream);
    }
    err << "kivcam run: no session matches the streams " << list << " in mode " << plan.mode
        << "; the sessions are:\n";
    for (const session_info_t& s : config.sessions) {
        std::string own;
        for (const stream_t& stream : s.streams) {
            own += " " + streamText(stream);
        }
        err << "  " << s.name << " (modes " << modeList(s.modes) << "):" << own << "\n";
    }
    return false;
}

bool planByName(const host::HostConfig& config, const SessionChoice& choice, SessionPlan& plan,
                std::ostream& err) {
    if (!choice.session.empty()) {
        plan.session = config.findSession(choice.session);
        if (plan.session == nullptr) {
            std::string names;
            for (const session_info_t& s : config.sessions) {
                names += (names.empty() ? "" : ", ") + s.name;
            }
            err << "kivcam run: no session named \"" << choice.session
                << "\"; the sessions are: " << (names.empty() ? "(none)" : names) << "\n";
            return false;
        }
    } else if (!config.sessions.empty()) {
        plan.session = &config.sessions.front();
    } else {
        err << "kivcam run: the configuration holds no session\n";
        return false;
    }
    // The store, not the name, decides which session createSession makes; the feeds follow the
    // chosen session's pipelines, so the two must agree.
    plan.streams = plan.session->streams;
    // The mode is filled in only on success; on failure the plan is incomplete and must not be
    // used.
    return chooseMode(config, *plan.session, choice.mode, plan.mode, err);
}

}  // namespace

bool planSession(const host::HostConfig& config, const SessionChoice& choice, SessionPlan& plan,
                 std::ostream& err) {
    // Clears what an earlier call may have left. The plan then points at a session record inside
    // the configuration, so the configuration must outlive the plan and its session list must not
    // change meanwhile.
    plan = SessionPlan();
    const bool chosen = choice.byStreams ? planByStreams(config, choice, plan, err)
                                         : planByName(config, choice, plan, err);
    if (!chosen) {
        return false;
    }
    plan.feeds = feedsFor(config, *plan.session);
    // The lower bound of 1 covers a request of zero or less as well as a session whose pipelines
    // have no camera in common.
    plan.cameras = std::max(
        1, choice.cameras.value_or(ConfigChecker::commonCameraCount(config, *plan.session)));
    return true;
}

std::vector<FrameLedger::Stream> feedsFor(const host::HostConfig& config,
                                          const session_info_t& session, int maxWidth,
                                          int maxHeight) {
    std::map<std::string, PipeLineType> table;
    fillStreamNameTable(table);
    std::vector<FrameLedger::Stream> feeds;
    for (size_t p = 0; p < session.pipelines.size(); ++p) {
        const pipeline_info_t* pipeline = config.findPipeline(session.pipelines[p]);
        if (pipeline == nullptr) {
            // Skipping keeps p at the pipeline's own position, so the later pipelines still pair
            // with the right stream.
            continue;
        }
        const PipeLineType type = table[pipeline->stream];
        // Pipelines sharing a stream type share one feed; the first of them gives its name and
        // size.
        if (std::any_of(feeds.begin(), feeds.end(),
                        [&](const FrameLedger::Stream& feed) { return feed.type == type; })) {
            continue;
        }
        stream_t size;
        // These values stand only when the session lists no streams at all.
        size.width = 640;
        size.height = 480;
        size.fmt = 35;
        // With two streams and two pipelines, the second pipeline takes streams[1]; with two
        // streams and three pipelines, all three take streams[0].
        if (session.streams.size() == session.pipelines.size()) {
            size = session.streams[p];
        } else if (!session.streams.empty()) {
            size = session.streams.front();
        }
        FrameLedger::Stream feed;
        feed.type = type;
        feed.name = pipeline->stream;
        // The bound is applied while the value is still unsigned: 4000000000 becomes 32768, where
        // casting first could give a negative width.
        feed.width = static_cast<int>(std::min<uint32_t>(size.width, 1u << 15));
        feed.height = static_cast<int>(std::min<uint32_t>(size.height, 1u << 15));
        // The cap needs both limits and clips each side by itself, so the aspect ratio can change:
        // 1920x1080 under 640x640 becomes 640x640.
        if (maxWidth > 0 && maxHeight > 0) {
            feed.width = std::min(feed.width, maxWidth);
            feed.height = std::min(feed.height, maxHeight);
        }
        feed.format = size.fmt;
        feeds.push_back(feed);
    }
    return feeds;
}

bool canWrite(const std::string& path, std::ostream& err) {
    std::error_code unknown;
    // When its state cannot be read, treat the file as one that was there.
    const bool existed = std::filesystem::exists(path, unknown) || unknown;
    // Append mode creates a missing file but keeps the content of an existing one, which a plain
    // output open would truncate.
    std::ofstream probe(path, std::ios::app);
    if (!probe) {
        // Saved before anything is printed, because the stream output below may change errno.
        const int error = errno;
        err << "kivcam run: --trace: cannot open " << path
            << " for writing: " << std::strerror(error)
            << "; give a path in a writable directory\n";
        return false;
    }
    // Closed before the removal, since some platforms refuse to delete an open file.
    probe.close();
    if (!existed) {
        std::remove(path.c_str());
    }
    return true;
}

// Undoes only what was changed. Node costs go back to 0, not to an earlier value, and a mLogLevel
// of 0, its initial value, skips the log level.
HostSettings::~HostSettings() {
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

// Can only raise: a level below the current one changes nothing. Call it once per object, because
// a second call would save the level that the first one set.
void HostSettings::raiseLogLevel(int level) {
    mLogLevel = host::logLevel();
    host::setLogLevel(std::max(mLogLevel, level));
}

void HostSettings::setProperty(const std::string& key, const std::string& value) {
    mProperties.push_back(std::make_unique<host::ScopedProperty>(key, value));
}

void HostSettings::setNodeCosts(const host::HostConfig& config, const session_info_t& session) {
    for (const std::string& name : session.pipelines) {
        const pipeline_info_t* pipeline = config.findPipeline(name);
        // The conditional yields a temporary copy, which the range-for keeps alive for the loop; a
        // pipeline that isn't found gives an empty list.
        for (const node_info_t& node : pipeline ? pipeline->nodes : std::vector<node_info_t>()) {
            auto cost = node.params.children.find("cost_us");
            if (node.type == "passthrough" && cost != node.params.children.end() &&
                cost->second.intValue > 0) {
                // Bounded also when the check's error was overridden (--force).
                host::setNodeCost(node.id, std::min(cost->second.intValue, kMaxNodeCostUs));
                // Remembered by id so that the destructor can reset exactly these nodes; an id
                // listed twice is just reset twice.
                mCostNodes.push_back(node.id);
            }
        }
    }
}

void HostSettings::startTracing() {
    host::setTracingEnabled(true);
    host::startTraceRecording();
    mTracing = true;
}

// The observer holds a reference to the ledger, so the ledger must outlive this object.
ObserverScope::ObserverScope(FrameLedger& ledger) {
    host::setBufferObserver(
        [&ledger](const host::BufferEvent& event) { ledger.onBufferEvent(event); });
}

// Removes the observer instead of restoring a previous one, so these scopes must not be nested:
// the inner one's end would cut off the outer ledger.
ObserverScope::~ObserverScope() {
    host::setBufferObserver({});
}

namespace {

// Sleeps until `deadline`, in short steps while `abort` may cut it short.
void sleepUntil(Clock::time_point deadline, const std::function<bool()>& abort) {
    constexpr std::chrono::milliseconds kStep(10);
    // An unset abort is tested before it is called. A request to stop is noticed after about one
    // 10 ms step, and a deadline already past returns at once.
    while (Clock::now() < deadline && !(abort && abort())) {
        std::this_thread::sleep_until(std::min(deadline, Clock::now() + kStep));
    }
}

}  // namespace

int feedFrames(CameraSession& camera, FrameLedger& ledger,
               const std::vector<FrameLedger::Stream>& feeds, const FeedPlan& plan,
               const std::function<bool()>& abort, const std::function<void(int)>& onFrame) {
    const Clock::time_point started = Clock::now();
    const int cameras = std::max(1, plan.cameras);
    int sent = 0;
    for (int i = 0; i < plan.frames && !(abort && abort()); ++i) {
        if (plan.fps > 0) {
            // Each due time counts from the start, not from the previous frame, so delays don't
            // add up: at 30 fps, index 45 is due 1.5 s after the start. A late feeder sends
            // without sleeping until it has caught up.
            sleepUntil(started + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(i / plan.fps)),
                       abort);
            // The sleep may have ended because of the abort, so it is checked again before a
            // buffer is taken.
            if (abort && abort()) {
                break;
            }
        }
        const uint8_t cameraId = static_cast<uint8_t>(i % cameras);
        // Counts from one: with cancelEvery 5, indexes 4, 9 and 14 are cancelled, on all feeds
        // alike.
        const bool cancelled = plan.cancelEvery > 0 && (i + 1) % plan.cancelEvery == 0;
        if (plan.nextImage && !plan.nextImage(cameraId)) {
            break;
        }
        for (size_t s = 0; s < feeds.size(); ++s) {
            // The ledger gets the feed's position while the camera gets its type, so the feeds
            // must be in the order the ledger knows them.
            GraphicBufferEntry* entry = ledger.beginFrame(s, cameraId, cancelled);
            if (plan.fillImage) {
                plan.fillImage(cameraId, *entry);
                ledger.restampFrame();
            }
            // The enqueue result goes straight to the ledger, which closes the frame opened by
            // beginFrame before the next feed begins.
            ledger.endFrame(camera.enqueueBuffer(feeds[s].type, entry, nullptr));
        }
        ++sent;
        if (onFrame) {
            onFrame(i);
        }
    }
    // Smaller than the planned number when an abort or the end of the input cut the loop short.
    return sent;
}

}  // namespace kiv::kivcam
