#pragma once

// Writes one line through the framework's logging sink, in its three calls: _log() makes the
// LogMessage, __print_log_() formats the line, the destructor ends it. Every line starts with the
// source line and the function name. The sink decides in _log() whether the level is on; a line
// whose level is off costs one inline test and is not formatted.

#include "framework/Log.h"

namespace kiv {

// The tags the library writes under: the session's code, and everything else.
inline constexpr const char kSessionTag[] = "CameraSession";
inline constexpr const char kContextTag[] = "PipelineContext";

}  // namespace kiv

// A statement. __print_log_ is printf-checked, so every line's format is checked against its
// arguments.
#define KIV_LOG_FN(tag, level, function, format, ...)                                        \
    do {                                                                                     \
        LogMessage kivLogLine = _log((tag), (level));                                        \
        if (kivLogLine.enabled()) {                                                          \
            kivLogLine.__print_log_("%d, %s: " format, __LINE__, (function), ##__VA_ARGS__); \
        }                                                                                    \
    } while (false)

#define KIV_LOG(tag, level, format, ...) KIV_LOG_FN(tag, level, __func__, format, ##__VA_ARGS__)
