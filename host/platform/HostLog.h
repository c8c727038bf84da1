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

// While a capture is alive, every line at or below its level (every level by default) is recorded
// in it instead of being printed; lines above it are formatted and printed as without a capture.
// Captures nest; the innermost one records. A capture keeps the most recent kHistory lines, so
// that a long run cannot grow it without bound; droppedCount() says how many it let go.
// Thread-safe.
class LogCapture {
public:
    static constexpr size_t kHistory = 4096;
    static constexpr int kAllLevels = 5;

    explicit LogCapture(int maxLevel = kAllLevels);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Lines whose text contains `needle`.
    std::vector<LogLine> find(const std::string& needle) const;
    size_t count(const std::string& needle) const;
    bool contains(const std::string& needle) const { return count(needle) != 0; }
    void clear();
    // Lines recorded and let go again to keep within kHistory, since the last clear().
    uint64_t droppedCount() const;

    struct State;

private:
    State* mState;
    LogCapture* mPrevious;
};

}  // namespace kiv::host
