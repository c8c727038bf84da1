#pragma once

// Controls of the host logging sink for tests and tools.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::host {

struct LogLine {
    std::string tag;
    // The sink's level (1 failures .. 5 per-buffer detail), or the platform log's priority for
    // lines written with __android_log_print.
    int level = 0;
    std::string text;
    // True for lines written with __android_log_print, which bypass the sink's format.
    bool platform = false;
};

// Lines at or below this level are written to stderr. Default: failures only (1), or the value
// of the KIV_LOG_LEVEL environment variable.
void setLogLevel(int level);
int logLevel();

// Lines the sink has formatted so far (printed or captured); a line whose level is off adds none.
uint64_t formattedLineCount();

// While a capture is alive, every line of every level is recorded in it instead of being
// printed. Captures nest; the innermost one records. Thread-safe.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Lines whose text contains `needle`.
    std::vector<LogLine> find(const std::string& needle) const;
    size_t count(const std::string& needle) const;
    bool contains(const std::string& needle) const { return count(needle) != 0; }
    void clear();

    struct State;

private:
    State* mState;
    LogCapture* mPrevious;
};

}  // namespace kiv::host
