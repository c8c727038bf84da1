#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/KivLog.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

// A fixed number of named worker threads that run submitted callables in first-in-first-out
// order. Thread-safe. When the pool is destroyed, every task still queued runs first and every
// worker is joined; clearPendingTasks drops waiting tasks without touching the running ones.
class ThreadPool {
public:
    ThreadPool(size_t count, const char* name);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    // Queues f(args...), with decayed copies of the arguments bound now; the future receives
    // the result. Submitting to a stopping pool is logged and still queued.
    template <typename F, typename... Args>
    std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> enqueue(
        F&& f, Args&&... args) {
        using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
        // The task runs once, so the callable and its bound arguments are handed over as
        // rvalues, matching the result type computed above.
        auto task = std::make_shared<std::packaged_task<R()>>(
            [fn = std::decay_t<F>(std::forward<F>(f)),
             bound = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable {
                return std::apply(std::move(fn), std::move(bound));
            });
        std::future<R> result = task->get_future();
        {
            kiv::MutexLock lock(mMutex);
            if (mStop) {
                KIV_LOG_FN(kiv::kContextTag, 4, "enqueue", "enqueue on stopped ThreadPool");
            }
            mTasks.emplace_back([task]() { (*task)(); });
        }
        mCondition.notify_one();
        return result;
    }

    // Drops every task still waiting; a task a worker has taken keeps running.
    void clearPendingTasks();

    const char* name() const { return mName; }

private:
    void workerLoop();

    std::vector<std::thread> mWorkers;
    std::deque<std::function<void()>> mTasks KIV_GUARDED_BY(mMutex);
    kiv::Mutex mMutex;
    kiv::ConditionVariable mCondition;
    bool mStop KIV_GUARDED_BY(mMutex) = false;
    char mName[16] = {};
};
