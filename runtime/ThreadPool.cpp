#include "runtime/ThreadPool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>

ThreadPool::ThreadPool(size_t count, const char* name) : mState(std::make_shared<State>()) {
    snprintf(mName, sizeof(mName), "%s", name != nullptr ? name : "");
    try {
        mWorkers.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // Each worker names itself from its own copy: the pool may go before the worker.
            std::array<char, sizeof(mName)> threadName{};
            snprintf(threadName.data(), threadName.size(), "%s", mName);
            mWorkers.emplace_back([state = mState, threadName] {
                pthread_setname_np(pthread_self(), threadName.data());
                try {
                    workerLoop(state);
                } catch (const std::exception& error) {
                    // Nothing may leave a thread; tasks catch their own exceptions, so this is
                    // the pool's own waiting failing.
                    KIV_LOG_FN(kiv::kContextTag, 1, "ThreadPool", "worker of %s ends: %s",
                               threadName.data(), error.what());
                }
            });
        }
    } catch (const std::exception& error) {
        // Out of threads or memory: the pool runs with the workers it has; its owner decides
        // whether that is enough (workerCount()).
        KIV_LOG_FN(kiv::kContextTag, 1, "ThreadPool", "pool %s: started %d of %d workers: %s",
                   mName, static_cast<int>(mWorkers.size()), static_cast<int>(count), error.what());
    }
}

ThreadPool::~ThreadPool() {
    State& state = *mState;
    {
        kiv::MutexLock lock(state.mutex);
        state.stop = true;
    }
    state.condition.notify_all();
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread& worker : mWorkers) {
        if (worker.get_id() == self) {
            // Destroyed by one of its own tasks: this worker drains and ends on its own.
            worker.detach();
        } else {
            worker.join();
        }
    }
}

bool ThreadPool::onWorker() const {
    const std::thread::id self = std::this_thread::get_id();
    for (const std::thread& worker : mWorkers) {
        if (worker.get_id() == self) {
            return true;
        }
    }
    return false;
}

void ThreadPool::clearPendingTasks() {
    State& state = *mState;
    std::deque<Task> dropped;
    {
        kiv::MutexLock lock(state.mutex);
        dropped.swap(state.tasks);
    }
    // The dropped tasks are destroyed here, outside the lock: the arguments they hold may call
    // back into the pool when they are destroyed.
    while (!dropped.empty()) {
        dropped.pop_front();
    }
}

void ThreadPool::workerLoop(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    for (;;) {
        std::optional<Task> task;
        {
            kiv::MutexLock lock(state.mutex);
            if (!state.stop && state.tasks.empty()) {
                ++state.sleeping;
                state.condition.wait(lock, [&state]() KIV_REQUIRES(state.mutex) {
                    return state.stop || !state.tasks.empty();
                });
                --state.sleeping;
            }
            if (state.stop && state.tasks.empty()) {
                return;
            }
            task.emplace(std::move(state.tasks.front()));
            state.tasks.pop_front();
        }
        (*task)();
    }
}
