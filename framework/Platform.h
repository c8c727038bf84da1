#pragma once

// Platform calls the library makes: system properties, trace markers and the platform log. Where
// the platform's own headers are on the include path (a device build, or the android-platform
// preset) they declare them; otherwise the declarations below, with the same signatures, do.
// Neither way does this header define a macro of its own: it is only included by the library's
// sources and the host framework, never by a header of the library's interface.

#include <cstdint>

#if __has_include(<log/log.h>)
#include <log/log.h>
#else
extern "C" {
// The priority of a failure, as the platform log numbers it.
enum android_LogPriority { ANDROID_LOG_ERROR = 6 };
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
}
#endif

#if __has_include(<cutils/properties.h>)
#include <cutils/properties.h>
#else
// The size of a property value, terminating NUL included: a constant under the name the
// platform header gives its macro, so that callers read the same either way.
inline constexpr int PROPERTY_VALUE_MAX = 92;
extern "C" int property_get(const char* key, char* value, const char* default_value);
#endif

#if __has_include(<cutils/trace.h>)
#include <cutils/trace.h>
// The header declares the two bodies only inside its inline functions; the trace scope calls them
// itself, after its own tag test.
extern "C" {
void atrace_begin_body(const char* name);
void atrace_end_body();
}
#else
extern "C" {
uint64_t atrace_get_enabled_tags();
void atrace_begin_body(const char* name);
void atrace_end_body();
}
#endif
