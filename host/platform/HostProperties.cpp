#include "host/platform/HostProperties.h"

#include <atomic>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "framework/Platform.h"
#include "host/platform/HostTrace.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv::host {

namespace {

Mutex gMutex;
// Looked up by any string-like key without making a std::string of it.
using Store = std::map<std::string, std::string, std::less<>>;
Store& store() KIV_REQUIRES(gMutex) {
    static Store properties;
    return properties;
}
// How many keys are set: with none (the common case on the frame path) a read takes no lock.
std::atomic<size_t> gCount{0};

void updateCount() KIV_REQUIRES(gMutex) {
    gCount.store(store().size(), std::memory_order_release);
}

bool lookup(std::string_view key, std::string& value) {
    if (gCount.load(std::memory_order_acquire) == 0) {
        return false;
    }
    MutexLock lock(gMutex);
    auto it = store().find(key);
    if (it == store().end()) {
        return false;
    }
    value = it->second;
    return true;
}

}  // namespace

void setProperty(const std::string& key, const std::string& value) {
    {
        MutexLock lock(gMutex);
        store()[key] = value;
        updateCount();
    }
    refreshTraceTags();
}

void clearProperty(const std::string& key) {
    {
        MutexLock lock(gMutex);
        store().erase(key);
        updateCount();
    }
    refreshTraceTags();
}

void clearProperties() {
    {
        MutexLock lock(gMutex);
        store().clear();
        updateCount();
    }
    refreshTraceTags();
}

std::string getProperty(const std::string& key, const std::string& fallback) {
    std::string value;
    return lookup(key, value) ? value : fallback;
}

ScopedProperty::ScopedProperty(std::string key, const std::string& value)
    : mKey(std::move(key)), mHadValue(false) {
    // Looked up in the body: mOldValue is constructed after mHadValue.
    mHadValue = lookup(mKey, mOldValue);
    setProperty(mKey, value);
}

ScopedProperty::~ScopedProperty() {
    if (mHadValue) {
        setProperty(mKey, mOldValue);
    } else {
        clearProperty(mKey);
    }
}

}  // namespace kiv::host

namespace {

// Copies `text` into the caller's buffer, cut to the platform's maximum length, NUL included.
int copyValue(const char* text, char* value) {
    size_t length = strlen(text);
    if (length > PROPERTY_VALUE_MAX - 1) {
        length = PROPERTY_VALUE_MAX - 1;
    }
    memcpy(value, text, length);
    value[length] = '\0';
    return static_cast<int>(length);
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    const char* fallback = default_value != nullptr ? default_value : "";
    if (key == nullptr || kiv::host::gCount.load(std::memory_order_acquire) == 0) {
        return copyValue(fallback, value);
    }
    kiv::MutexLock lock(kiv::host::gMutex);
    auto it = kiv::host::store().find(std::string_view(key));
    return copyValue(it == kiv::host::store().end() ? fallback : it->second.c_str(), value);
}
