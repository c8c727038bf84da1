#include "runtime/ThreadPool.h"

#include <pthread.h>

#include <cstdio>
#include <optional>

ThreadPool::ThreadPool(size_t count, const char* name) {
    snprintf(mName, sizeof(mName), "%s", name != nullptr ? name : "");
    mWorkers.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        mWorkers.emplace_back(&ThreadPool::workerLoop, this);
    }
}

ThreadPool::~ThreadPool() {
    {
        kiv::MutexLock lock(mMutex);
        mStop = true;
    }
    mCondition.notify_all();
    for (std::thread& worker : mWorkers) {
        worker.join();
    }
}

void ThreadPool::clearPendingTasks() {
    std::deque<Task> dropped;
    {
        kiv::MutexLock lock(mMutex);
        dropped.swap(mTasks);
    }
    // The dropped tasks are destroyed here, outside the lock: the arguments they hold may call
    // back into the pool when they are destroyed.
    while (!dropped.empty()) {
        dropped.pop_front();
    }
}

void ThreadPool::workerLoop() {
    pthread_setname_np(pthread_self(), mName);
    for (;;) {
        std::optional<Task> task;
        {
            kiv::MutexLock lock(mMutex);
            if (!mStop && mTasks.empty()) {
                ++mSleeping;
                mCondition.wait(lock,
                                [this]() KIV_REQUIRES(mMutex) { return mStop || !mTasks.empty(); });
                --mSleeping;
            }
            if (mStop && mTasks.empty()) {
                return;
            }
            task.emplace(std::move(mTasks.front()));
            mTasks.pop_front();
        }
        (*task)();
    }
}
