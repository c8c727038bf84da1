#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/ThreadAnnotations.h"

namespace kiv {

// A lock for short sections: taking it costs one atomic exchange. A thread that finds it taken
// yields a few times and then sleeps between tries, so that a holder of lower priority that was
// preempted inside the section gets to run and let go of it.
class KIV_CAPABILITY("spin lock") SpinLock final {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() KIV_ACQUIRE() {
        for (unsigned tries = 0; mBusy.test_and_set(std::memory_order_acquire); ++tries) {
            if (tries < kYields) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }
    void unlock() KIV_RELEASE() { mBusy.clear(std::memory_order_release); }

private:
    static constexpr unsigned kYields = 16;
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
