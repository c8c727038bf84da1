/*
 * Formats log lines and sends each to the innermost live LogCapture or to stderr. _log() compares
 * the level with two atomics, the print level and the capture's level; __print_log_ formats only
 * enabled lines, offers them to capture() and prints what it refuses if the print level allows.
 * __android_log_print ends the same way after mapping its priority to the sink's scale. Captures
 * form a chain through mPrevious, guarded by gCaptureMutex, which is taken before a capture's own
 * mutex.
 */
#include "host/platform/HostLog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>

#include "framework/Log.h"
#include "framework/Platform.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv::host {

// maxLevel has no guard because the constructor sets it before activate() publishes the state, and
// it is only read afterwards.
struct LogCapture::State {
    int maxLevel = LogCapture::kAllLevels;
    mutable Mutex mutex;
    std::deque<LogLine> lines KIV_GUARDED_BY(mutex);
    uint64_t dropped KIV_GUARDED_BY(mutex) = 0;
};

namespace {

int initialLevel() {
    // A value that is not a number keeps the default rather than silencing failures.
    const char* env = getenv("KIV_LOG_LEVEL");
    if (env != nullptr && *env != '\0') {
        char* end = nullptr;
        const long level = strtol(env, &end, 10);
        // The whole value must parse: "3" gives 3, while "3x" stops at the x and falls through to
        // 1.
        if (*end == '\0') {
            return static_cast<int>(level);
        }
    }
    return 1;
}

std::atomic<int> gLevel{initialLevel()};
std::atomic<uint64_t> gFormatted{0};
// Guards changes to the capture chain, and is held while a line is recorded so that the state
// cannot be deleted meanwhile.
Mutex gCaptureMutex;
std::atomic<LogCapture*> gCapture{nullptr};
std::atomic<LogCapture::State*> gCaptureState{nullptr};
// The innermost capture's level, so that _log() can tell without a lock whether a line is wanted;
// the lowest int while no capture is alive.
constexpr int kNoCapture = std::numeric_limits<int>::min();
std::atomic<int> gCaptureLevel{kNoCapture};

char levelLetter(int level) {
    switch (level) {
        case 1:
            return 'E';
        case 2:
            return 'W';
        case 3:
            return 'I';
        case 4:
            return 'D';
        default:
            return 'V';
    }
}

// Its only caller is compiled out when KIV_PLATFORM_LIBS is defined, hence maybe_unused.
[[maybe_unused]] char priorityLetter(int priority) {
    switch (priority) {
        case 7:
            return 'F';
        case 6:
            return 'E';
        case 5:
            return 'W';
        case 4:
            return 'I';
        case 3:
            return 'D';
        default:
            return 'V';
    }
}

// The sink level that matches a platform log priority (fatal and error are failures).
[[maybe_unused]] int sinkLevel(int priority) {
    if (priority >= 6) {
        return 1;
    }
    if (priority <= 2) {
        return 5;
    }
    // The two scales run in opposite directions: priority 5 becomes level 2, 4 becomes 3 and 3
    // becomes 4.
    return 7 - priority;
}

void writeLine(const char* tag, char letter, const char* text) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const time_t seconds = system_clock::to_time_t(now);
    // strftime stops at whole seconds, so the milliseconds are taken separately as the remainder.
    const int millis =
        static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    struct tm local;
    localtime_r(&seconds, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
    fprintf(stderr, "%s.%03d %5d %5ld %c %s: %s\n", stamp, millis, static_cast<int>(getpid()),
            static_cast<long>(syscall(SYS_gettid)), letter, tag, text);
}

// Records the line in the active capture; false when no capture is active or the line is above
// its level. `sinkLevel` is the line's level on the sink's scale.
bool capture(const char* tag, int level, int sinkLevel, const char* text, bool platform) {
    // Held to the end of the function: the destructor needs this lock to unlink a state before
    // deleting it.
    MutexLock lock(gCaptureMutex);
    LogCapture::State* state = gCaptureState.load();
    if (state == nullptr || sinkLevel > state->maxLevel) {
        return false;
    }
    MutexLock stateLock(state->mutex);
    // At 4096 lines the oldest makes room, so the 4097th line leaves the size unchanged and raises
    // dropped to 1.
    if (state->lines.size() >= LogCapture::kHistory) {
        state->lines.pop_front();
        ++state->dropped;
    }
    state->lines.push_back(LogLine{tag, level, text, platform});
    return true;
}

// Both callers hold gCaptureMutex, which keeps the state and the level in step for other writers.
// _log() reads the level without the lock and may see an older one, so capture() checks again.
void activate(LogCapture::State* state) {
    gCaptureState.store(state);
    gCaptureLevel.store(state != nullptr ? state->maxLevel : kNoCapture);
}

}  // namespace

uint64_t formattedLineCount() {
    return gFormatted.load();
}

void setLogLevel(int level) {
    gLevel.store(level);
}
int logLevel() {
    return gLevel.load();
}

LogCapture::LogCapture(int maxLevel) : mState(new State) {
    mState->maxLevel = maxLevel;
    MutexLock lock(gCaptureMutex);
    mPrevious = gCapture.load();
    gCapture.store(this);
    activate(mState);
}

// Captures must end in the reverse order of their creation, because each one reinstates the
// capture it found active when it was made.
LogCapture::~LogCapture() {
    {
        MutexLock lock(gCaptureMutex);
        gCapture.store(mPrevious);
        activate(mPrevious != nullptr ? mPrevious->mState : nullptr);
    }
    // By now the state is unlinked, and any capture() call that was using it has released
    // gCaptureMutex.
    delete mState;
}

std::vector<LogLine> LogCapture::lines() const {
    MutexLock lock(mState->mutex);
    return std::vector<LogLine>(mState->lines.begin(), mState->lines.end());
}

std::vector<LogLine> LogCapture::find(const std::string& needle) const {
    std::vector<LogLine> found;
    MutexLock lock(mState->mutex);
    for (const LogLine& line : mState->lines) {
        if (line.text.find(needle) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// Copies the matching lines through find(), so the cost grows with the number of matches.
size_t LogCapture::count(const std::string& needle) const {
    return find(needle).size();
}

void LogCapture::clear() {
    MutexLock lock(mState->mutex);
    mState->lines.clear();
    mState->dropped = 0;
}

uint64_t LogCapture::droppedCount() const {
    MutexLock lock(mState->mutex);
    return mState->dropped;
}

}  // namespace kiv::host

using kiv::host::gCaptureLevel;
using kiv::host::gFormatted;
using kiv::host::gLevel;

LogMessage _log(const char* tag, int level) {
    // With print level 1 and a capture at 5, a level 3 line is enabled for the capture alone. With
    // no capture, the second test compares against the lowest int, so the print level decides.
    const bool enabled = level <= gLevel.load(std::memory_order_relaxed) ||
                         level <= gCaptureLevel.load(std::memory_order_relaxed);
    return LogMessage(tag, level, enabled);
}

void LogMessage::__print_log_(const char* format, ...) {
    if (!mEnabled) {
        return;
    }
    gFormatted.fetch_add(1, std::memory_order_relaxed);
    char stack[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    const int needed = vsnprintf(stack, sizeof(stack), format, args);
    va_end(args);
    const char* text = stack;
    std::string heap;
    // vsnprintf returns the full length without the NUL: 511 characters fit the stack buffer, 512
    // do not. The string gets one extra byte for the NUL during the second pass and is then cut
    // back to the text.
    if (needed >= static_cast<int>(sizeof(stack))) {
        heap.resize(static_cast<size_t>(needed) + 1);
        vsnprintf(heap.data(), heap.size(), format, again);
        heap.resize(static_cast<size_t>(needed));
        text = heap.c_str();
    }
    va_end(again);
    // The level is passed twice because it is already on the sink's scale. The print level is
    // tested again because a line may have been enabled only for a capture that refused it or has
    // since ended.
    if (!kiv::host::capture(mTag, mLevel, mLevel, text, false) && mLevel <= gLevel.load()) {
        kiv::host::writeLine(mTag, kiv::host::levelLetter(mLevel), text);
    }
    mWritten = true;
}

// With the platform's own libraries (KIV_PLATFORM_LIBS) the platform log is the real one.
#ifndef KIV_PLATFORM_LIBS
extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    // LogLine stores the tag in a std::string, which must not be built from null.
    if (tag == nullptr) {
        tag = "";
    }
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // Longer text is cut to 1023 characters; there is no second pass here.
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    const int level = kiv::host::sinkLevel(prio);
    // The capture stores the original priority but filters by the mapped level, so priority 4 is
    // recorded as 4 and compared as 3.
    if (!kiv::host::capture(tag, prio, level, text, true) &&
        level <= gLevel.load(std::memory_order_relaxed)) {
        kiv::host::writeLine(tag, kiv::host::priorityLetter(prio), text);
    }
    return 1;
}
#endif  // KIV_PLATFORM_LIBS
