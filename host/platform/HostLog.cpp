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
#include <mutex>

#include "framework/Log.h"
#include "framework/Platform.h"

namespace kiv::host {

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

namespace {

int initialLevel() {
    // A value that is not a number keeps the default rather than silencing failures.
    const char* env = getenv("KIV_LOG_LEVEL");
    if (env != nullptr && *env != '\0') {
        char* end = nullptr;
        const long level = strtol(env, &end, 10);
        if (*end == '\0') {
            return static_cast<int>(level);
        }
    }
    return 1;
}

std::atomic<int> gLevel{initialLevel()};
std::atomic<uint64_t> gFormatted{0};
std::mutex gCaptureMutex;
std::atomic<LogCapture*> gCapture{nullptr};
std::atomic<LogCapture::State*> gCaptureState{nullptr};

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

char priorityLetter(int priority) {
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
int sinkLevel(int priority) {
    if (priority >= 6) {
        return 1;
    }
    if (priority <= 2) {
        return 5;
    }
    return 7 - priority;
}

void writeLine(const char* tag, char letter, const char* text) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const time_t seconds = system_clock::to_time_t(now);
    const int millis =
        static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    struct tm local;
    localtime_r(&seconds, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
    fprintf(stderr, "%s.%03d %5d %5ld %c %s: %s\n", stamp, millis, static_cast<int>(getpid()),
            static_cast<long>(syscall(SYS_gettid)), letter, tag, text);
}

// Records the line in the active capture; false when no capture is active.
bool capture(const char* tag, int level, const char* text, bool platform) {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    LogCapture::State* state = gCaptureState.load();
    if (state == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> stateLock(state->mutex);
    state->lines.push_back(LogLine{tag, level, text, platform});
    return true;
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

LogCapture::LogCapture() : mState(new State) {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    mPrevious = gCapture.load();
    gCapture.store(this);
    gCaptureState.store(mState);
}

LogCapture::~LogCapture() {
    {
        std::lock_guard<std::mutex> lock(gCaptureMutex);
        gCapture.store(mPrevious);
        gCaptureState.store(mPrevious != nullptr ? mPrevious->mState : nullptr);
    }
    delete mState;
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->lines;
}

std::vector<LogLine> LogCapture::find(const std::string& needle) const {
    std::vector<LogLine> found;
    std::lock_guard<std::mutex> lock(mState->mutex);
    for (const LogLine& line : mState->lines) {
        if (line.text.find(needle) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

size_t LogCapture::count(const std::string& needle) const {
    return find(needle).size();
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->lines.clear();
}

}  // namespace kiv::host

using kiv::host::gCaptureState;
using kiv::host::gFormatted;
using kiv::host::gLevel;

LogMessage _log(const char* tag, int level) {
    const bool enabled = level <= gLevel.load(std::memory_order_relaxed) ||
                         gCaptureState.load(std::memory_order_relaxed) != nullptr;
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
    va_copy(again, args);
    const int needed = vsnprintf(stack, sizeof(stack), format, args);
    va_end(args);
    const char* text = stack;
    std::string heap;
    if (needed >= static_cast<int>(sizeof(stack))) {
        heap.resize(static_cast<size_t>(needed) + 1);
        vsnprintf(heap.data(), heap.size(), format, again);
        heap.resize(static_cast<size_t>(needed));
        text = heap.c_str();
    }
    va_end(again);
    if (!kiv::host::capture(mTag, mLevel, text, false) && mLevel <= gLevel.load()) {
        kiv::host::writeLine(mTag, kiv::host::levelLetter(mLevel), text);
    }
    mWritten = true;
}

LogMessage::~LogMessage() = default;

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    if (tag == nullptr) {
        tag = "";
    }
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    if (!kiv::host::capture(tag, prio, text, true) &&
        kiv::host::sinkLevel(prio) <= gLevel.load(std::memory_order_relaxed)) {
        kiv::host::writeLine(tag, kiv::host::priorityLetter(prio), text);
    }
    return 1;
}
