#pragma once

// The framework's logging sink. A line is written in three calls: _log() returns a LogMessage,
// __print_log_() formats it, the destructor ends it. A LogMessage whose level is off formats
// nothing.

enum pipeline_loglevel {
    PIPELINE_LOG_NONE = 0,
    PIPELINE_LOG_ERROR = 1,
    PIPELINE_LOG_WARN = 2,
    PIPELINE_LOG_INFO = 3,
    PIPELINE_LOG_DEBUG = 4,
    PIPELINE_LOG_VERBOSE = 5,
};

class LogMessage {
public:
    LogMessage(const char* tag, int level, bool enabled) noexcept
        : mTag(tag), mLevel(level), mEnabled(enabled) {}
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;
    LogMessage(LogMessage&& other) noexcept
        : mTag(other.mTag), mLevel(other.mLevel), mEnabled(other.mEnabled) {
        other.mEnabled = false;
    }
    // Ends the line (the sink has written it by then).
    ~LogMessage() = default;

    // Formats and writes the line (the sink's own definition); the format is printf-style and its
    // first two conversions take the line and function name. Formats nothing when the level is
    // off.
    void __print_log_(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Whether the level is on: a caller tests it inline so that a line whose level is off costs
    // this one test and no call into the sink.
    bool enabled() const { return mEnabled; }

private:
    const char* mTag;
    int mLevel;
    bool mEnabled;
    bool mWritten = false;
};

LogMessage _log(const char* tag, int level);
