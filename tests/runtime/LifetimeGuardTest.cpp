#include "runtime/LifetimeGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/Sync.h"

namespace {

using kiv::LifetimeGuard;
using kiv::test::Gate;

// retire() marks the guard dead before it waits, so once alive() turns false the retiring thread
// is inside retire() and can only leave it when the callbacks in progress have left.
void waitUntilRetiring(const LifetimeGuard& guard) {
    kiv::test::yieldUntil([&guard] { return !guard.alive(); });
}

bool isReady(const std::future<void>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(LifetimeGuardTest, RetireWaitsForACallbackInProgressAndRefusesLaterEntries) {
    auto guard = LifetimeGuard::make();
    Gate entered;
    std::atomic<bool> retireReturnedInside{false};
    std::promise<void> retiredPromise;
    const std::future<void> retired = retiredPromise.get_future();
    std::thread callback([&] {
        LifetimeGuard::Scope scope(*guard);
        ASSERT_TRUE(scope);
        entered.open();
        waitUntilRetiring(*guard);
        retireReturnedInside = isReady(retired);
        // The guard refuses entries, also on a thread that is already inside.
        const bool reentered = guard->enter();
        if (reentered) {
            guard->leave();
        }
        EXPECT_FALSE(reentered);
    });
    entered.wait();
    std::thread retirer([&] {
        guard->retire();
        retiredPromise.set_value();
    });
    callback.join();
    retirer.join();

    EXPECT_FALSE(retireReturnedInside.load());
    EXPECT_FALSE(guard->alive());
    LifetimeGuard::Scope late(*guard);
    EXPECT_FALSE(late);
    guard->retire();  // a second retire does not wait for anything
}

TEST(LifetimeGuardTest, RetireFromInsideItsOwnCallbackWaitsOnlyForOthers) {
    auto guard = LifetimeGuard::make();
    Gate otherInside;
    std::atomic<bool> otherLeaving{false};
    std::thread other([&] {
        LifetimeGuard::Scope scope(*guard);
        otherInside.open();
        waitUntilRetiring(*guard);
        otherLeaving = true;
    });
    otherInside.wait();
    {
        // Nested entries on the retiring thread are its own and are not waited for.
        LifetimeGuard::Scope outer(*guard);
        LifetimeGuard::Scope inner(*guard);
        ASSERT_TRUE(outer && inner);
        guard->retire();
        EXPECT_TRUE(otherLeaving.load());
    }
    other.join();
    LifetimeGuard::Scope late(*guard);
    EXPECT_FALSE(late);
}

// A chain of inline nodes enters one guard per node on one thread: however deep, the thread
// knows its own entries, so a retire from the innermost callback does not wait for itself.
TEST(LifetimeGuardTest, RetireDeepInsideNestedGuardsDoesNotWaitForItself) {
    auto outer = LifetimeGuard::make();
    std::vector<std::shared_ptr<LifetimeGuard>> chain;
    std::promise<void> retiredPromise;
    std::future<void> retired = retiredPromise.get_future();
    std::thread deep([&] {
        LifetimeGuard::Scope outerScope(*outer);
        std::vector<std::unique_ptr<LifetimeGuard::Scope>> scopes;
        for (int i = 0; i < 40; ++i) {
            chain.push_back(LifetimeGuard::make());
            scopes.push_back(std::make_unique<LifetimeGuard::Scope>(*chain.back()));
        }
        chain.back()->retire();
        outer->retire();
        retiredPromise.set_value();
    });
    if (!kiv::test::boundedWait(retired)) {
        // The thread waits for itself for ever: end the run instead of hanging at the join.
        std::fflush(stdout);
        std::_Exit(1);
    }
    deep.join();
    LifetimeGuard::Scope late(*outer);
    EXPECT_FALSE(late);
}

// drainFor() is the bounded wait of a flush: it returns true once the others have left, false when
// one is still inside at the end, refuses nobody, and never waits for the calling thread itself.
TEST(LifetimeGuardTest, DrainForWaitsBoundedForOthersWithoutRefusingEntries) {
    auto guard = LifetimeGuard::make();
    Gate entered;
    Gate release;
    std::thread other([&] {
        LifetimeGuard::Scope scope(*guard);
        entered.open();
        release.wait();
    });
    entered.wait();
    {
        LifetimeGuard::Scope own(*guard);
        ASSERT_TRUE(own);
        EXPECT_FALSE(guard->drainFor(std::chrono::milliseconds(20)));
    }
    EXPECT_TRUE(guard->alive());
    std::future<bool> drained =
        std::async(std::launch::async, [&] { return guard->drainFor(std::chrono::seconds(10)); });
    release.open();
    ASSERT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(drained.get());
    other.join();
    {
        LifetimeGuard::Scope own(*guard);
        EXPECT_TRUE(own);
        EXPECT_TRUE(guard->drainFor(std::chrono::milliseconds(0)));
    }
}

}  // namespace
