#pragma once

// Synchronisation helpers for the tests: a count-down latch and a one-shot gate.

#include <condition_variable>
#include <future>
#include <mutex>
#include "tests/support/BoundedWait.h"

namespace kiv::test {

// Blocks waiters until countDown() has been called `count` times.
class Latch {
public:
    explicit Latch(int count) : mCount(count) {}

    void countDown() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (--mCount <= 0) {
            mDone.notify_all();
        }
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        boundedWait(mDone, lock, [this] { return mCount <= 0; });
    }
    void arriveAndWait() {
        countDown();
        wait();
    }

private:
    std::mutex mMutex;
    std::condition_variable mDone;
    int mCount;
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
