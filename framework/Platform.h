#pragma once

// Platform calls the library makes: system properties, trace markers and the platform log.

#include <cstdint>

#define PROPERTY_VALUE_MAX 92
#define ANDROID_LOG_ERROR 6

extern "C" {
int property_get(const char* key, char* value, const char* default_value);
uint64_t atrace_get_enabled_tags();
void atrace_begin_body(const char* name);
void atrace_end_body();
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
}
