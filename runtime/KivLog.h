#pragma once

// Writes one line through the framework's logging sink, in its three calls: _log() makes the
// LogMessage, __print_log_() formats the line, the destructor ends it. Every line starts with the
// source line and the function name. The sink decides in _log() whether the level is on; a line
// whose level is off is not formatted.

#include "framework/Log.h"

namespace kiv {

// The tags the library writes under: the session's code, and everything else.
inline constexpr const char kSessionTag[] = "CameraSession";
inline constexpr const char kContextTag[] = "PipelineContext";

// Never called: its declaration lets the compiler check every line's format against its
// arguments, whatever the sink's __print_log_ is.
int checkLogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kiv

#define KIV_LOG_FN(tag, level, function, format, ...)                                            \
    (static_cast<void>(                                                                          \
         sizeof(::kiv::checkLogFormat("%d, %s: " format, __LINE__, (function), ##__VA_ARGS__))), \
     _log((tag), (level)).__print_log_("%d, %s: " format, __LINE__, (function), ##__VA_ARGS__))

#define KIV_LOG(tag, level, format, ...) KIV_LOG_FN(tag, level, __func__, format, ##__VA_ARGS__)
