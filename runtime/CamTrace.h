#pragma once

#include <cstdint>

#include "framework/Platform.h"

// Marks a named section of the system trace for the lifetime of the object. With camera and HAL
// tracing off it costs one tag query; the name is formatted only when tracing is on. A local of
// one thread; not copied.
class CamTrace {
public:
    CamTrace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~CamTrace() {
        if (mEnabled == 0) {
            return;
        }
        if ((atrace_get_enabled_tags() & mTags) != 0) {
            atrace_end_body();
        }
    }
    CamTrace(const CamTrace&) = delete;
    CamTrace& operator=(const CamTrace&) = delete;

    // Whether camera or HAL tracing is on, so that a caller can skip working out a section's
    // arguments when it is not.
    static bool enabled() { return (atrace_get_enabled_tags() & kTags) != 0; }

private:
    static constexpr uint64_t kTags = 0xC00;
    // Camera (bit 10) and HAL (bit 11) trace tags.
    uint64_t mTags;
    // Enabled tags at construction, masked with mTags.
    uint64_t mEnabled;
};
