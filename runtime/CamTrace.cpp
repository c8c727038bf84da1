/*
 * Formats a section name and begins that section in the system trace.
 */
#include "runtime/CamTrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

CamTrace::CamTrace(const char* format, ...) : mTags(0xC00), mEnabled(0) {
    mEnabled = atrace_get_enabled_tags() & mTags;
    if (mEnabled == 0) {
        return;
    }
    char name[250];
    memset(name, 0, sizeof(name));
    va_list args;
    va_start(args, format);
    // Names longer than 249 characters are cut.
    vsnprintf(name, sizeof(name), format, args);
    va_end(args);
    // Tracing may have been switched off during formatting.
    if ((atrace_get_enabled_tags() & mTags) != 0) {
        atrace_begin_body(name);
    }
}
