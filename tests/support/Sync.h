#pragma once

// Synchronisation helpers for the tests: a count-down latch and a one-shot gate.

#include <future>

#include "runtime/Mutex.h"
#include "tests/support/BoundedWait.h"

namespace kiv::test {

// Blocks waiters until countDown() has been called `count` times.
class Latch {
public:
    explicit Latch(int count) : mCount(count) {}

    void countDown() {
        MutexLock lock(mMutex);
        if (--mCount <= 0) {
            mDone.notify_all();
        }
    }
    void wait() {
        MutexLock lock(mMutex);
        boundedWait(mDone, lock, [this]() KIV_REQUIRES(mMutex) { return mCount <= 0; });
    }
    void arriveAndWait() {
        countDown();
        wait();
    }

private:
    Mutex mMutex;
    ConditionVariable mDone;
    int mCount KIV_GUARDED_BY(mMutex);
};

// Closed until open() is called once; any number of threads may wait.
class Gate {
public:
    Gate() : mOpened(mPromise.get_future().share()) {}
    void open() { mPromise.set_value(); }
    void wait() const { boundedWait(mOpened); }

private:
    std::promise<void> mPromise;
    std::shared_future<void> mOpened;
};

}  // namespace kiv::test
