#include "runtime/MsgNotifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/HostLog.h"
#include "tests/runtime/Sync.h"

namespace {

using Notifier = kiv::MsgNotifier<int, std::string>;

// Records which listener saw which message, with which priv.
struct Calls {
    struct Call {
        std::string listener;
        std::string msg;
        void* priv;
    };
    std::mutex mutex;
    std::vector<Call> calls;

    Notifier::Callback listener(std::string name) {
        return [this, name](std::string& msg, void* priv) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(Call{name, msg, priv});
        };
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const Call& call : calls) {
            out.push_back(call.listener);
        }
        return out;
    }
};

class MsgNotifierTest : public ::testing::Test {
protected:
    void notify(int event, std::string text = "msg") { notifier.notifyMessage(event, text); }

    Notifier notifier;
    Calls calls;
    kiv::host::LogCapture capture;
};

TEST_F(MsgNotifierTest, IdsCountPerEventAndRestartAfterRemoval) {
    EXPECT_EQ(notifier.registerEvent(1, calls.listener("a"), nullptr), 0);
    EXPECT_EQ(notifier.registerEvent(1, calls.listener("b"), nullptr), 1);
    EXPECT_EQ(notifier.registerEvent(2, calls.listener("x"), nullptr), 0);
    EXPECT_EQ(notifier.registerEvent(1, calls.listener("c"), nullptr), 2);

    notifier.removeListenersForEvent(1);
    EXPECT_EQ(notifier.listenerCount(1), 0u);
    EXPECT_EQ(notifier.eventCount(), 2u);
    EXPECT_EQ(notifier.registerEvent(1, calls.listener("d"), nullptr), 0);
    EXPECT_EQ(notifier.registerEvent(2, calls.listener("y"), nullptr), 1);
}

TEST_F(MsgNotifierTest, ListenersRunInOrderWithTheirPrivOnOneSharedMessage) {
    int privA = 0;
    int privB = 0;
    std::vector<void*> seenPriv;
    notifier.registerEvent(
        5,
        [&](std::string& msg, void* priv) {
            seenPriv.push_back(priv);
            msg += "+a";
        },
        &privA);
    notifier.registerEvent(
        5,
        [&](std::string& msg, void* priv) {
            seenPriv.push_back(priv);
            msg += "+b";
        },
        &privB);
    notifier.registerEvent(6, calls.listener("other"), nullptr);

    std::string msg = "m";
    notifier.notifyMessage(5, msg);
    EXPECT_EQ(msg, "m+a+b");
    EXPECT_EQ(seenPriv, (std::vector<void*>{&privA, &privB}));
    EXPECT_TRUE(calls.names().empty());
}

TEST_F(MsgNotifierTest, ReferenceMessageTypeReachesTheCallersObject) {
    // Node results are delivered with a reference message type.
    kiv::MsgNotifier<const void*, std::string&> byReference;
    const int key = 0;
    byReference.registerEvent(
        &key, [](std::string& msg, void*) { msg = "seen"; }, nullptr);
    std::string msg;
    byReference.notifyMessage(&key, msg);
    EXPECT_EQ(msg, "seen");
}

TEST_F(MsgNotifierTest, DeliveryWorksOnASnapshot) {
    // The first listener adds a listener and empties the event while being delivered to.
    notifier.registerEvent(
        3,
        [this](std::string& msg, void*) {
            calls.listener("first")(msg, nullptr);
            if (msg == "one") {
                notifier.removeListenersForEvent(3);
                notifier.registerEvent(3, calls.listener("added"), nullptr);
            }
        },
        nullptr);
    notifier.registerEvent(3, calls.listener("second"), nullptr);

    notify(3, "one");
    EXPECT_EQ(calls.names(), (std::vector<std::string>{"first", "second"}));
    notify(3, "two");
    EXPECT_EQ(calls.names(), (std::vector<std::string>{"first", "second", "added"}));
}

TEST_F(MsgNotifierTest, UnknownEventIsLoggedOnThePlatformLogAndCreatesNoEntry) {
    notifier.registerEvent(1, calls.listener("a"), nullptr);
    notify(99);

    EXPECT_TRUE(calls.names().empty());
    EXPECT_EQ(notifier.eventCount(), 1u);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "the event is null, return");
    EXPECT_EQ(lines[0].tag, "PipelineContext");
    EXPECT_EQ(lines[0].level, 6);
    EXPECT_TRUE(lines[0].platform);
}

TEST_F(MsgNotifierTest, EmptiedEventIsSilentAndErasedEventIsUnknown) {
    notifier.registerEvent(1, calls.listener("a"), nullptr);
    notifier.registerEvent(2, calls.listener("b"), nullptr);
    notifier.removeListenersForEvent(1);
    notifier.removeListenersForEvent(42);  // never registered: no entry, no line
    notify(1);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(notifier.eventCount(), 2u);

    notifier.eraseEvent(2);
    EXPECT_EQ(notifier.eventCount(), 1u);
    notify(2);
    EXPECT_TRUE(calls.names().empty());
    EXPECT_EQ(capture.count("the event is null, return"), 1u);
}

TEST_F(MsgNotifierTest, ConcurrentRegistrationAndDelivery) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    constexpr int kShared = 0;
    std::atomic<int> delivered{0};
    std::vector<std::vector<int>> sharedIds(kThreads);
    kiv::test::Latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            const int own = t + 1;
            for (int i = 0; i < kPerThread; ++i) {
                auto count = [&delivered](std::string&, void*) { delivered.fetch_add(1); };
                sharedIds[t].push_back(notifier.registerEvent(kShared, count, nullptr));
                EXPECT_EQ(notifier.registerEvent(own, count, nullptr), i);
                std::string msg;
                notifier.notifyMessage(kShared, msg);
                notifier.notifyMessage(own, msg);
                if (i % 10 == 9) {
                    notifier.eraseEvent(own + kThreads);
                    notifier.registerEvent(own + kThreads, count, nullptr);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    std::set<int> ids;
    for (const auto& perThread : sharedIds) {
        ids.insert(perThread.begin(), perThread.end());
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(*ids.rbegin(), kThreads * kPerThread - 1);
    EXPECT_EQ(notifier.eventCount(), static_cast<size_t>(1 + 2 * kThreads));

    delivered = 0;
    notify(kShared);
    EXPECT_EQ(delivered.load(), kThreads * kPerThread);
}

}  // namespace
