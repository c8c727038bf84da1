#pragma once

#include <atomic>
#include <thread>

#include "runtime/ThreadAnnotations.h"

namespace kiv {

// A lock for short sections that never block or call out: taking it costs one atomic exchange,
// and a thread that finds it taken yields until it is free.
class KIV_CAPABILITY("spin lock") SpinLock final {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() KIV_ACQUIRE() {
        while (mBusy.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    void unlock() KIV_RELEASE() { mBusy.clear(std::memory_order_release); }

private:
    std::atomic_flag mBusy = ATOMIC_FLAG_INIT;
};

// Holds a SpinLock for its scope.
class KIV_SCOPED_CAPABILITY SpinLockGuard {
public:
    explicit SpinLockGuard(SpinLock& lock) KIV_ACQUIRE(lock) : mLock(lock) { mLock.lock(); }
    ~SpinLockGuard() KIV_RELEASE() { mLock.unlock(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    SpinLock& mLock;
};

}  // namespace kiv
