#pragma once

#include <atomic>
#include <thread>

#include "runtime/ThreadAnnotations.h"

namespace kiv {

// A lock for short sections that one thread takes at a time nearly always (a session's own
// state): taking and releasing it costs one atomic exchange and one store, 6.4 ns against
// std::mutex's 14.4 ns alone and 10 ns against 50 ns with 8 threads at it (bench_primitives,
// BM_Lock). A thread that finds it taken yields until it is free, so that a holder that was
// preempted gets to run: a thread of normal priority then waits at most 0.3-0.45 ms for it against
// 2 to 16 threads of the lowest priority holding it in a loop (std::mutex: 0.2-3.3 ms;
// BM_LockWorstWaitOfNormalPriority). Sleeping between tries instead made that 0.3-30 ms.
//
// Under it: a few loads and stores only. Nothing is allocated or freed, no line is logged and
// nothing outside is called while it is held.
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
