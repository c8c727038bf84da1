#include "runtime/ThreadPool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/HostLog.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/Sync.h"

namespace {

using kiv::test::boundedWait;
using kiv::test::Gate;
using kiv::test::Latch;

std::string currentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// A future whose task was destroyed without running is ready with a broken promise.
template <typename T>
bool isBroken(std::future<T>& future) {
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return false;
    }
    try {
        future.get();
    } catch (const std::future_error& error) {
        return error.code() == std::future_errc::broken_promise;
    }
    return false;
}

struct NameCase {
    const char* given;
    const char* expected;
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << '"' << c.given << '"';
}

class ThreadPoolNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ThreadPoolNameTest, WorkersBearTheNameCutTo15Characters) {
    constexpr int kWorkers = 3;
    ThreadPool pool(kWorkers, GetParam().given);
    EXPECT_STREQ(pool.name(), GetParam().expected);

    // Every task waits until all are running, so each reads the name of a different worker.
    Latch allRunning(kWorkers);
    std::vector<std::future<std::string>> names;
    for (int i = 0; i < kWorkers; ++i) {
        names.push_back(pool.enqueue([&allRunning] {
            allRunning.arriveAndWait();
            return currentThreadName();
        }));
    }
    for (auto& name : names) {
        EXPECT_EQ(name.get(), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ThreadPoolNameTest,
                         ::testing::Values(NameCase{"kiv_Impl", "kiv_Impl"},
                                           NameCase{"preview_stream1", "preview_stream1"},
                                           NameCase{"preview_stream12", "preview_stream1"},
                                           NameCase{"preview_raw_stream20", "preview_raw_str"},
                                           NameCase{"", ""}));

TEST(ThreadPoolTest, FuturesCarryResultsOfArgumentsCopiedAtSubmission) {
    Gate release;
    ThreadPool pool(1, "results");
    pool.enqueue([&release] { release.wait(); });

    std::string text = "frame";
    int value = 7;
    int* address = &value;
    std::vector<int> order;
    std::mutex orderMutex;
    auto record = [&order, &orderMutex](int n) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(n);
        return n;
    };

    auto joined =
        pool.enqueue([](std::string s, int n) { return s + std::to_string(n); }, text, value);
    auto pointer = pool.enqueue([](int* p) { return *p; }, address);
    auto moveOnly =
        pool.enqueue([](std::unique_ptr<int> p) { return *p; }, std::make_unique<int>(5));
    std::vector<std::future<int>> ordered;
    for (int i = 0; i < 5; ++i) {
        ordered.push_back(pool.enqueue(record, i));
    }
    std::future<void> done = pool.enqueue([] {});
    // The string and the integer were copied when submitted; the pointer still points here.
    text = "changed";
    value = 9;
    release.open();

    EXPECT_EQ(joined.get(), "frame7");
    EXPECT_EQ(pointer.get(), 9);
    EXPECT_EQ(moveOnly.get(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ordered[i].get(), i);
    }
    done.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ThreadPoolTest, DestructionRunsEveryQueuedTask) {
    constexpr int kTasks = 200;
    std::atomic<int> ran{0};
    Gate release;
    {
        ThreadPool pool(2, "drain");
        pool.enqueue([&release] { release.wait(); });
        pool.enqueue([&release] { release.wait(); });
        for (int i = 0; i < kTasks; ++i) {
            pool.enqueue([&ran] { ran.fetch_add(1); });
        }
        release.open();
    }
    EXPECT_EQ(ran.load(), kTasks);
}

TEST(ThreadPoolTest, NoWorkersAcceptsButNeverRuns) {
    std::atomic<bool> ran{false};
    std::future<int> result;
    {
        ThreadPool pool(0, "idle");
        result = pool.enqueue([&ran] {
            ran = true;
            return 1;
        });
    }
    EXPECT_TRUE(isBroken(result));
    EXPECT_FALSE(ran.load());
}

TEST(ThreadPoolTest, ClearPendingTasksKeepsTheRunningTaskAndDropsTheWaitingOnes) {
    Gate started;
    Gate release;
    std::atomic<int> droppedRan{0};
    ThreadPool pool(1, "clear");
    auto running = pool.enqueue([&] {
        started.open();
        release.wait();
        return 7;
    });
    std::vector<std::future<void>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(pool.enqueue([&droppedRan] { droppedRan.fetch_add(1); }));
    }
    started.wait();
    pool.clearPendingTasks();
    for (auto& future : waiting) {
        EXPECT_TRUE(isBroken(future));
    }
    release.open();
    EXPECT_EQ(running.get(), 7);

    // The pool stays usable; one worker runs in order, so nothing dropped ran before this.
    EXPECT_EQ(pool.enqueue([] { return 11; }).get(), 11);
    EXPECT_EQ(droppedRan.load(), 0);
}

// Jobs posted without a future share the queue with enqueued ones: one worker runs them all,
// in submission order.
TEST(ThreadPoolTest, PostedJobsRunInOrderWithEnqueuedOnesOnTheSameWorker) {
    constexpr int kJobs = 40;
    std::vector<int> order;
    std::vector<std::thread::id> runners;
    ThreadPool pool(1, "posted");
    for (int i = 0; i < kJobs - 1; ++i) {
        auto job = [&order, &runners, i] {
            order.push_back(i);
            runners.push_back(std::this_thread::get_id());
        };
        if (i % 3 == 0) {
            pool.enqueue(job);
        } else {
            pool.post(job);
        }
    }
    std::future<void> last = pool.enqueue([&] {
        order.push_back(kJobs - 1);
        runners.push_back(std::this_thread::get_id());
    });
    boundedWait(last);
    ASSERT_EQ(order.size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(runners[i], runners[0]);
    }
}

// A posted job that clearPendingTasks drops never runs, and what it holds is released then.
TEST(ThreadPoolTest, DroppedPostedJobReleasesWhatItHoldsWithoutRunning) {
    Gate started;
    Gate release;
    ThreadPool pool(1, "dropped");
    pool.post([&] {
        started.open();
        release.wait();
    });
    auto held = std::make_shared<int>(5);
    std::atomic<bool> ran{false};
    pool.post([held, &ran] { ran.store(*held == 5); });
    started.wait();
    EXPECT_EQ(held.use_count(), 2);
    pool.clearPendingTasks();
    EXPECT_EQ(held.use_count(), 1);
    release.open();
    boundedWait(pool.enqueue([] {}));
    EXPECT_FALSE(ran.load());
}

// A submission signals the worker only while it sleeps. Submitters race the worker going to sleep
// and waking: every job still runs (a lost wake-up would leave some waiting for ever).
TEST(ThreadPoolTest, JobsSubmittedWhileTheWorkerIsBusyOrFallingAsleepAllRun) {
    constexpr int kSubmitters = 4;
    constexpr int kJobs = 2000;
    Latch done(kSubmitters * kJobs);
    ThreadPool pool(1, "wake");
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
        submitters.emplace_back([&pool, &done] {
            for (int i = 0; i < kJobs; ++i) {
                pool.post([&done] { done.countDown(); });
                if (i % 64 == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& submitter : submitters) {
        submitter.join();
    }
    done.wait();
}

// Several threads submit at once; each submission is small, too large for the memory a task
// is usually built in, or throws. The futures are read after the pool is gone, so the memory
// behind each one must live as long as the future does.
TEST(ThreadPoolTest, FuturesOfEverySizeOutliveThePoolAndCarryResultsOrExceptions) {
    constexpr int kSubmitters = 4;
    constexpr int kTasks = 300;
    std::vector<std::vector<std::future<int>>> futures(kSubmitters);
    {
        ThreadPool pool(2, "sizes");
        std::vector<std::thread> submitters;
        for (int t = 0; t < kSubmitters; ++t) {
            submitters.emplace_back([&pool, &mine = futures[t]] {
                for (int i = 0; i < kTasks; ++i) {
                    if (i % 50 == 49) {
                        mine.push_back(
                            pool.enqueue([]() -> int { throw std::runtime_error("x"); }));
                    } else if (i % 2 == 0) {
                        mine.push_back(pool.enqueue([](int n) { return n; }, i));
                    } else {
                        std::array<unsigned char, 2048> large{};
                        large.fill(static_cast<unsigned char>(i));
                        mine.push_back(pool.enqueue(
                            [large](int n) { return large[large.size() - 1] == n % 256 ? n : -1; },
                            i));
                    }
                }
            });
        }
        for (std::thread& submitter : submitters) {
            submitter.join();
        }
    }
    for (auto& mine : futures) {
        ASSERT_EQ(mine.size(), static_cast<size_t>(kTasks));
        for (int i = 0; i < kTasks; ++i) {
            if (i % 50 == 49) {
                EXPECT_THROW(mine[i].get(), std::runtime_error);
            } else {
                EXPECT_EQ(mine[i].get(), i);
            }
        }
    }
}

// Fulfils a promise when the thread that armed it ends.
struct ThreadExitSignal {
    std::promise<void>* promise = nullptr;
    ~ThreadExitSignal() {
        if (promise != nullptr) {
            promise->set_value();
        }
    }
};
thread_local ThreadExitSignal tExitSignal;

TEST(ThreadPoolTest, SubmissionDuringDestructionIsLoggedAndStillRuns) {
    kiv::host::LogCapture capture;
    auto pool = std::make_unique<ThreadPool>(2, "stopping");
    ThreadPool* raw = pool.get();

    // One worker blocks until the other has left its loop, which it only does once the
    // destructor has set the stop flag; the blocked one then submits to the stopped pool.
    std::promise<void> otherExited;
    std::future<void> otherExitedFuture = otherExited.get_future();
    std::future<int> late;
    pool->enqueue([&] {
        boundedWait(otherExitedFuture);
        late = raw->enqueue([](int n) { return n * 2; }, 21);
    });
    pool->enqueue([&otherExited] { tExitSignal.promise = &otherExited; });
    pool.reset();

    EXPECT_EQ(late.get(), 42);
    const auto lines = capture.find("enqueue on stopped ThreadPool");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "PipelineContext");
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_NE(lines[0].text.find(", enqueue: enqueue on stopped ThreadPool"), std::string::npos)
        << lines[0].text;
}

// A task that destroys its own pool (its owner's teardown reached it there) returns instead of
// joining the thread it runs on; its worker still runs what was queued behind it, then ends.
TEST(ThreadPoolTest, DestroyedByItsOwnTaskTheWorkerDrainsAndEnds) {
    auto pool = std::make_unique<ThreadPool>(1, "self");
    std::promise<void> destroyed;
    std::promise<int> queuedBehind;
    Gate go;
    pool->enqueue([&] {
        go.wait();
        pool.reset();
        destroyed.set_value();
    });
    pool->enqueue([&queuedBehind] { queuedBehind.set_value(7); });
    go.open();
    std::future<void> destroyedFuture = destroyed.get_future();
    std::future<int> behind = queuedBehind.get_future();
    ASSERT_TRUE(boundedWait(destroyedFuture));
    ASSERT_TRUE(boundedWait(behind));
    EXPECT_EQ(behind.get(), 7);
    EXPECT_EQ(pool, nullptr);
}

}  // namespace
