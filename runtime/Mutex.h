#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/ThreadAnnotations.h"

namespace kiv {

// A mutex that the thread-safety analysis knows as a lock, so that members marked
// KIV_GUARDED_BY(it) are checked. Lock it through MutexLock; wait on it through
// ConditionVariable.
class KIV_CAPABILITY("mutex") Mutex final {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() KIV_ACQUIRE() { mMutex.lock(); }
    void unlock() KIV_RELEASE() { mMutex.unlock(); }
    bool try_lock() KIV_TRY_ACQUIRE(true) { return mMutex.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mMutex;
};

// Holds a Mutex for its scope; unlock() and lock() let go of it and take it again inside it.
class KIV_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) KIV_ACQUIRE(mutex) : mLock(mutex.mMutex) {}
    ~MutexLock() KIV_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() KIV_ACQUIRE() { mLock.lock(); }
    void unlock() KIV_RELEASE() { mLock.unlock(); }

private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> mLock;
};

// A condition variable waited on with a held MutexLock. Predicates that read guarded members
// say so: [&]() KIV_REQUIRES(mMutex) { return ...; }.
class ConditionVariable {
public:
    void notify_one() noexcept { mCondition.notify_one(); }
    void notify_all() noexcept { mCondition.notify_all(); }

    template <typename Predicate>
    void wait(MutexLock& lock, Predicate predicate) {
        mCondition.wait(lock.mLock, predicate);
    }
    // Wakes on a notification, spuriously, or when the time runs out.
    template <typename Rep, typename Period>
    std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
        return mCondition.wait_for(lock.mLock, timeout);
    }
    // False when the time ran out with the predicate still false.
    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                  Predicate predicate) {
        return mCondition.wait_for(lock.mLock, timeout, predicate);
    }

private:
    std::condition_variable mCondition;
};

}  // namespace kiv
