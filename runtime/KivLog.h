#pragma once

// Writes one line through the framework's logging sink. Every line starts with the source line
// and the function name; a line whose level is off neither formats nor evaluates its arguments.

#include "framework/Log.h"

#ifndef LOG_TAG
#define LOG_TAG "PipelineContext"
#endif

#define KIV_LOG_FN(tag, level, function, format, ...)                                            \
    do {                                                                                         \
        LogMessage kivLogMessage_ = _log((tag), (level));                                        \
        if (kivLogMessage_.enabled()) {                                                          \
            kivLogMessage_.__print_log_("%d, %s: " format, __LINE__, (function), ##__VA_ARGS__); \
        }                                                                                        \
    } while (0)

#define KIV_LOG(tag, level, format, ...) KIV_LOG_FN(tag, level, __func__, format, ##__VA_ARGS__)
