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

// Bumped by every change, so that a thread's cached answers know when they are stale.
std::atomic<uint64_t> gGeneration{1};

// The lengths of the keys that are set, one bit per length (63: that long or longer). A read
// whose key has a length no set key has is a miss without a lock or a cache probe: the frame
// path reads "persist.vendor.cam.markafroi.enable" on every frame while, as a rule, only other
// keys are set. bench_primitives: BM_PropertyMissByLength 6.6 ns a read, against 13.5 ns through
// the cache (BM_PropertyMissCached) and 17.2 ns for the plain locked map (BM_PropertyMissLocked);
// 32 instructions a frame fewer under callgrind.
std::atomic<uint64_t> gKeyLengths{0};

constexpr uint64_t lengthBit(size_t length) {
    return uint64_t{1} << (length < 63 ? length : 63);
}

void updateCount() KIV_REQUIRES(gMutex) {
    uint64_t lengths = 0;
    for (const auto& entry : store()) {
        lengths |= lengthBit(entry.first.size());
    }
    gKeyLengths.store(lengths, std::memory_order_release);
    gCount.store(store().size(), std::memory_order_release);
    gGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// A thread's recent answers: the frame path reads the same few keys over and over, and a change
// made anywhere takes effect on the next read (the generation no longer matches).
struct CachedAnswer {
    uint64_t generation = 0;
    char key[64] = {};
    bool found = false;
    char value[PROPERTY_VALUE_MAX] = {};
    size_t valueLength = 0;
};
constexpr size_t kCachedAnswers = 4;
thread_local CachedAnswer tAnswers[kCachedAnswers];
thread_local size_t tNextAnswer = 0;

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

// Copies `text` into the caller's buffer, cut to the platform's maximum length, NUL included. A
// plain loop: the values on the frame path are a character or two (the default "0").
int copyValue(const char* text, char* value) {
    size_t length = 0;
    while (length < PROPERTY_VALUE_MAX - 1 && text[length] != '\0') {
        value[length] = text[length];
        ++length;
    }
    value[length] = '\0';
    return static_cast<int>(length);
}

// A key that some set key matches in length: the thread's cache, else the store.
[[gnu::noinline]] int lookupProperty(const char* key, size_t keyLength, char* value,
                                     const char* fallback) {
    namespace h = kiv::host;
    const uint64_t generation = h::gGeneration.load(std::memory_order_acquire);
    // A cached key is shorter than its array, so a longer key never matches one.
    for (const h::CachedAnswer& answer : h::tAnswers) {
        if (answer.generation == generation && strcmp(answer.key, key) == 0) {
            if (!answer.found) {
                return copyValue(fallback, value);
            }
            memcpy(value, answer.value, answer.valueLength + 1);
            return static_cast<int>(answer.valueLength);
        }
    }
    const bool cacheable = keyLength < sizeof(h::CachedAnswer::key);
    h::CachedAnswer looked;
    {
        kiv::MutexLock lock(h::gMutex);
        auto it = h::store().find(std::string_view(key, keyLength));
        looked.found = it != h::store().end();
        if (looked.found) {
            looked.valueLength = static_cast<size_t>(copyValue(it->second.c_str(), looked.value));
        }
        // Read under the lock, so that the answer is as new as its generation says.
        looked.generation = h::gGeneration.load(std::memory_order_acquire);
    }
    if (cacheable) {
        memcpy(looked.key, key, keyLength + 1);
        h::tAnswers[h::tNextAnswer] = looked;
        h::tNextAnswer = (h::tNextAnswer + 1) % h::kCachedAnswers;
    }
    return copyValue(looked.found ? looked.value : fallback, value);
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    namespace h = kiv::host;
    const char* fallback = default_value != nullptr ? default_value : "";
    if (key == nullptr || h::gCount.load(std::memory_order_acquire) == 0) {
        return copyValue(fallback, value);
    }
    const size_t keyLength = strlen(key);
    if ((h::gKeyLengths.load(std::memory_order_acquire) & h::lengthBit(keyLength)) == 0) {
        return copyValue(fallback, value);
    }
    return lookupProperty(key, keyLength, value, fallback);
}
