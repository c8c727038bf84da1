#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
#include "runtime/TaskBlock.h"
#include "runtime/ThreadAnnotations.h"

// A fixed number of named worker threads that run submitted callables in first-in-first-out
// order. Thread-safe. When the pool is destroyed, every task still queued runs first and every
// worker is joined; clearPendingTasks drops waiting tasks without touching the running ones.
// A pool destroyed by one of its own tasks does not join that worker (it cannot): the worker
// drains the queue and ends by itself once the task returns, so the task must not touch the pool
// after destroying it. A worker the system refuses to start is logged and left out (see
// workerCount()).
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
        auto call = [fn = std::decay_t<F>(std::forward<F>(f)),
                     bound = std::tuple<std::decay_t<Args>...>(
                         std::forward<Args>(args)...)]() mutable -> R {
            return std::apply(std::move(fn), std::move(bound));
        };
        using Packaged = PackagedTask<R, decltype(call)>;
        kiv::TaskBlock::Hold memory;
        const kiv::TaskAllocator<Packaged> allocator(memory.get());
        std::shared_ptr<TaskBase> task =
            std::allocate_shared<Packaged>(allocator, std::move(call), allocator);
        std::future<R> result = static_cast<Packaged&>(*task).getFuture();
        memory.get()->seal();
        push(std::move(task));
        return result;
    }

    // Queues f() like enqueue, in the same queue and order, but builds no future and no promise:
    // for a caller that never reads the result (the library's own asynchronous jobs).
    template <typename F>
    void post(F&& f) {
        using Posted = PostedTask<std::decay_t<F>>;
        kiv::TaskBlock::Hold memory;
        std::shared_ptr<TaskBase> task = std::allocate_shared<Posted>(
            kiv::TaskAllocator<Posted>(memory.get()), std::forward<F>(f));
        memory.get()->seal();
        push(std::move(task));
    }

    // Drops every task still waiting; a task a worker has taken keeps running.
    void clearPendingTasks();

    const char* name() const { return mName; }
    // The workers that started: fewer than asked for when the system refused a thread.
    size_t workerCount() const { return mWorkers.size(); }
    // True on one of this pool's workers (a task asking).
    bool onWorker() const;

private:
    // What a queued task runs.
    class TaskBase {
    public:
        virtual ~TaskBase() = default;
        virtual void run() = 0;
    };

    // One submission: the callable with its bound arguments, and the promise whose future went
    // to the submitter. Destroyed without running, it leaves that future broken.
    template <typename R, typename Call>
    class PackagedTask final : public TaskBase {
    public:
        template <typename Allocator>
        PackagedTask(Call call, const Allocator& allocator)
            : mCall(std::move(call)), mPromise(std::allocator_arg, allocator) {}

        std::future<R> getFuture() { return mPromise.get_future(); }

        void run() override {
            try {
                if constexpr (std::is_void_v<R>) {
                    mCall();
                    mPromise.set_value();
                } else {
                    mPromise.set_value(mCall());
                }
            } catch (...) {
                mPromise.set_exception(std::current_exception());
            }
        }

    private:
        Call mCall;
        std::promise<R> mPromise;
    };

    // One submission without a future: the callable alone.
    template <typename Call>
    class PostedTask final : public TaskBase {
    public:
        explicit PostedTask(Call call) : mCall(std::move(call)) {}
        void run() override { mCall(); }

    private:
        Call mCall;
    };

    // A queued task: the shared pointer to its packaged task, run once by a worker.
    class Task {
    public:
        explicit Task(std::shared_ptr<TaskBase> task) noexcept : mTask(std::move(task)) {}
        void operator()() { mTask->run(); }

    private:
        std::shared_ptr<TaskBase> mTask;
    };

    // What the workers share with the pool. Each worker holds it too, so that a worker whose
    // own task destroyed the pool still finds it when the task returns.
    struct State {
        kiv::Mutex mutex;
        kiv::ConditionVariable condition;
        std::deque<Task> tasks KIV_GUARDED_BY(mutex);
        // Set only by the destructor: the workers drain the queue and end.
        bool stop KIV_GUARDED_BY(mutex) = false;
        // Workers waiting on `condition`: a submission signals only when one does, since a
        // worker that is busy takes the next task without a wake.
        size_t sleeping KIV_GUARDED_BY(mutex) = 0;
    };

    // Appends a built task and wakes a worker if one sleeps. Inline, like the submissions that
    // call it: a pool may be used from code outside the library.
    void push(std::shared_ptr<TaskBase> task) {
        State& state = *mState;
        bool wake = false;
        {
            kiv::MutexLock lock(state.mutex);
            if (state.stop) {
                KIV_LOG_FN(kiv::kContextTag, 4, "enqueue", "enqueue on stopped ThreadPool");
            }
            state.tasks.emplace_back(std::move(task));
            wake = state.sleeping > 0;
        }
        if (wake) {
            state.condition.notify_one();
        }
    }

    static void workerLoop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> mState;
    std::vector<std::thread> mWorkers;
    char mName[16] = {};
};
