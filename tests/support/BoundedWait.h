#pragma once

// Waits that fail a test instead of hanging it: a completion that never comes ends the wait
// after kTestWaitLimit with a test failure, well before the test runner's own time limit.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/Mutex.h"

namespace kiv::test {

// Long enough for anything a test waits for, under sanitizers and emulation alike.
inline constexpr std::chrono::seconds kTestWaitLimit{20};

// Waits on `condition` until `done` holds; false, with a test failure, when it never does.
template <typename Predicate>
bool boundedWait(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 Predicate done) {
    if (condition.wait_for(lock, kTestWaitLimit, done)) {
        return true;
    }
    ADD_FAILURE() << "gave up after " << kTestWaitLimit.count() << " s waiting";
    return false;
}
// The same on a kiv::ConditionVariable; a predicate that reads guarded members says so
// ([&]() KIV_REQUIRES(mMutex) {...}).
template <typename Predicate>
bool boundedWait(ConditionVariable& condition, MutexLock& lock, Predicate done) {
    if (condition.wait_for(lock, kTestWaitLimit, done)) {
        return true;
    }
    ADD_FAILURE() << "gave up after " << kTestWaitLimit.count() << " s waiting";
    return false;
}

// Waits for a future (or shared future) to be ready; false, with a test failure, when it
// never is.
template <typename Future>
bool boundedWait(const Future& future) {
    if (future.wait_for(kTestWaitLimit) == std::future_status::ready) {
        return true;
    }
    ADD_FAILURE() << "gave up after " << kTestWaitLimit.count() << " s waiting for a future";
    return false;
}

// Yields until `done` holds, for states that no condition variable announces (another thread
// having entered a call); false, with a test failure, when it never does.
template <typename Predicate>
bool yieldUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kTestWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "gave up after " << kTestWaitLimit.count() << " s waiting";
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace kiv::test
