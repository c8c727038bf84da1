#include "host/platform/HostProperties.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "framework/Platform.h"
#include "host/platform/HostTrace.h"

namespace kiv::host {

namespace {

Mutex gMutex;
std::map<std::string, std::string>& store() KIV_REQUIRES(gMutex) {
    static std::map<std::string, std::string> properties;
    return properties;
}

bool lookup(const std::string& key, std::string& value) {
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
    }
    refreshTraceTags();
}

void clearProperty(const std::string& key) {
    {
        MutexLock lock(gMutex);
        store().erase(key);
    }
    refreshTraceTags();
}

void clearProperties() {
    {
        MutexLock lock(gMutex);
        store().clear();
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

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    std::string found;
    const char* text = default_value != nullptr ? default_value : "";
    if (key != nullptr && kiv::host::lookup(key, found)) {
        text = found.c_str();
    }
    // Values are cut to the platform's maximum length, NUL included.
    size_t length = strlen(text);
    if (length > PROPERTY_VALUE_MAX - 1) {
        length = PROPERTY_VALUE_MAX - 1;
    }
    memcpy(value, text, length);
    value[length] = '\0';
    return static_cast<int>(length);
}
