#pragma once

#include <mutex>

#include "runtime/ThreadAnnotations.h"

namespace kiv {

// A standard mutex that the thread-safety analysis knows as a lock, so that members marked
// KIV_GUARDED_BY(it) are checked. Where a condition variable needs a std::unique_lock, lock the
// base std::mutex through it and call assertHeld().
class KIV_CAPABILITY("mutex") Mutex : public std::mutex {
public:
    void lock() KIV_ACQUIRE() { std::mutex::lock(); }
    void unlock() KIV_RELEASE() { std::mutex::unlock(); }
    bool try_lock() KIV_TRY_ACQUIRE(true) { return std::mutex::try_lock(); }
    // Tells the analysis that the calling thread holds this mutex.
    void assertHeld() const KIV_ASSERT_CAPABILITY(this) {}
};

// Holds a Mutex for the scope.
class KIV_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) KIV_ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
    ~MutexLock() KIV_RELEASE() { mMutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mMutex;
};

}  // namespace kiv
