/*
 * Exercises a notifier that maps event keys to ordered lists of listeners: id numbering, delivery
 * order, removal, the log line for unknown keys, delivery that consumes its key, and use from
 * several threads. Most tests share a fixture whose recorder turns a name into a listener and
 * appends a record for each call, so a test registers names, notifies, then compares the recorded
 * names in order. Tests about locking give each listener a token instead, whose destructor probes
 * the notifier from a second thread.
 */
#include "runtime/MsgNotifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/HostLog.h"
#include "runtime/Mutex.h"
#include "tests/support/Sync.h"

namespace {

using Notifier = kiv::MsgNotifier<int, std::string>;

// Records which listener saw which message, with which priv.
struct Calls {
    struct Call {
        std::string listener;
        std::string msg;
        void* priv;
    };
    kiv::Mutex mutex;
    std::vector<Call> calls KIV_GUARDED_BY(mutex);

    // The callback holds a pointer to this recorder, so the recorder must outlive any notification
    // that can reach it. The message is copied into the record, so what a later listener does to
    // it cannot change what was recorded.
    Notifier::Callback listener(std::string name) {
        return [this, name](std::string& msg, void* priv) {
            kiv::MutexLock lock(mutex);
            calls.push_back(Call{name, msg, priv});
        };
    }
    std::vector<std::string> names() {
        kiv::MutexLock lock(mutex);
        std::vector<std::string> out;
        for (const Call& call : calls) {
            out.push_back(call.listener);
        }
        return out;
    }
};

class MsgNotifierTest : public ::testing::Test {
protected:
    // The text is a by-value parameter, so what listeners write to it ends with this call. Tests
    // that look at the message afterwards call notifyMessage themselves.
    void notify(int event, std::string text = "msg") { notifier.notifyMessage(event, text); }

    Notifier notifier;
    Calls calls;
    kiv::host::LogCapture capture;
};

TEST_F(MsgNotifierTest, IdsCountPerEventAndRestartAfterRemoval) {
    EXPECT_EQ(notifier.registerEvent(1, calls.listener("a"), nullptr), 0);
    EXPECT_EQ(notifier.registerEvent(1, calls.listener("b"), nullptr), 1);
    // Event 1 already has ids 0 and 1, yet event 2 starts at 0: each key has its own numbering.
    EXPECT_EQ(notifier.registerEvent(2, calls.listener("x"), nullptr), 0);
    EXPECT_EQ(notifier.registerEvent(1, calls.listener("c"), nullptr), 2);

    notifier.removeListenersForEvent(1);
    // Emptying event 1 drops its three listeners but keeps its key, so two events remain. Its next
    // id is 0 again, while event 2 carries on at 1.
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
    // The text grows from "m" to "m+a" to "m+a+b"; the reverse order would give "m+b+a", and
    // separate copies would leave "m".
    EXPECT_EQ(msg, "m+a+b");
    EXPECT_EQ(seenPriv, (std::vector<void*>{&privA, &privB}));
    EXPECT_TRUE(calls.names().empty());
}

TEST_F(MsgNotifierTest, ReferenceMessageTypeReachesTheCallersObject) {
    // Node results are delivered with a reference message type.
    kiv::MsgNotifier<const void*, std::string&> byReference;
    // The key is this variable's address, so the value stored in it plays no part.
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
            // Builds a recording callback and calls it on the spot, to log this listener's name
            // before it changes the event.
            calls.listener("first")(msg, nullptr);
            if (msg == "one") {
                // This removes the callback that is now running. It can go on using its captures
                // because the delivery runs from its own copies.
                notifier.removeListenersForEvent(3);
                notifier.registerEvent(3, calls.listener("added"), nullptr);
            }
        },
        nullptr);
    notifier.registerEvent(3, calls.listener("second"), nullptr);

    notify(3, "one");
    // "second" still runs although it was removed before its turn, and "added" does not run yet.
    // The next delivery finds only "added".
    EXPECT_EQ(calls.names(), (std::vector<std::string>{"first", "second"}));
    notify(3, "two");
    EXPECT_EQ(calls.names(), (std::vector<std::string>{"first", "second", "added"}));
}

TEST_F(MsgNotifierTest, UnknownEventIsLoggedOnThePlatformLogAndCreatesNoEntry) {
    notifier.registerEvent(1, calls.listener("a"), nullptr);
    notify(99);

    EXPECT_TRUE(calls.names().empty());
    // Looking up key 99 must not insert it, as a map's operator[] would.
    EXPECT_EQ(notifier.eventCount(), 1u);
    const auto lines = capture.lines();
    // A fatal check, because the lines below index the first entry.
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
    // Key 1 still has an entry, only without listeners, so this delivers nothing and logs nothing.
    // Key 2, once erased below, has no entry at all and does produce the line.
    notify(1);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(notifier.eventCount(), 2u);

    notifier.eraseEvent(2);
    EXPECT_EQ(notifier.eventCount(), 1u);
    notify(2);
    EXPECT_TRUE(calls.names().empty());
    EXPECT_EQ(capture.count("the event is null, return"), 1u);
}

TEST_F(MsgNotifierTest, AnErasedKeysEntryServesLaterKeysWithNothingOfItsOwn) {
    // More keys than the notifier keeps spare entries for, each erased before the next one is
    // registered; the first has two listeners, so the storage handed on is not empty-sized.
    notifier.registerEvent(100, calls.listener("old"), nullptr);
    notifier.registerEvent(100, calls.listener("old"), nullptr);
    notifier.registerEvent(7, calls.listener("kept"), nullptr);
    for (int key = 100; key < 120; ++key) {
        notifier.eraseEvent(key);
        // Key 100 had handed out ids 0 and 1, so numbering left over from its entry would give key
        // 101 the id 2. Zero here and the count of 1 below show that neither ids nor listeners
        // carry over.
        EXPECT_EQ(notifier.registerEvent(key + 1, calls.listener(std::to_string(key + 1)), nullptr),
                  0);
        EXPECT_EQ(notifier.listenerCount(key + 1), 1u);
        EXPECT_EQ(notifier.listenerCount(key), 0u);
        // Key 7 and the newly registered key; the erased one no longer counts.
        EXPECT_EQ(notifier.eventCount(), 2u);
    }
    notify(120);
    notify(7);
    notify(119);
    // Only 7 and 120 are left after the loop. Key 119 was erased in the last round, so notifying
    // it accounts for the single log line.
    EXPECT_EQ(calls.names(), (std::vector<std::string>{"120", "kept"}));
    EXPECT_EQ(capture.count("the event is null, return"), 1u);
}

TEST_F(MsgNotifierTest, ListenersAreDestroyedOutsideTheLock) {
    // Each listener holds the last reference to a token whose destructor asks another thread to
    // take the notifier's lock; a token released with the lock held finds it taken until the
    // operation is over. (Copies of a callback may come and go under the lock, as std::function
    // moves do in some libraries; the last one must not.)
    struct Probes {
        std::mutex mutex;
        std::vector<std::future<void>> pending;
        int released = 0;
        int underLock = 0;
    };
    struct Token {
        Notifier* notifier;
        Probes* probes;
        Token(Notifier* n, Probes* p) : notifier(n), probes(p) {}
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() {
            Notifier* n = notifier;
            std::future<void> probe = std::async(std::launch::async, [n] { n->eventCount(); });
            // If the releasing thread holds the notifier's lock, the probe cannot finish while
            // this destructor waits, so running into the timeout means the lock was held.
            const bool free = probe.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            std::lock_guard<std::mutex> lock(probes->mutex);
            ++probes->released;
            probes->underLock += free ? 0 : 1;
            // Kept, not destroyed here: its destructor would wait for the lock.
            probes->pending.push_back(std::move(probe));
        }
    };
    const struct {
        const char* name;
        int listeners;
        int releasedByRemoval;
        void (*remove)(Notifier&);
    } cases[] = {
        {"erase one", 1, 1, [](Notifier& n) { n.eraseEvent(1); }},
        {"erase two", 2, 2, [](Notifier& n) { n.eraseEvent(1); }},
        {"empty one", 1, 1, [](Notifier& n) { n.removeListenersForEvent(1); }},
        {"empty two", 2, 2, [](Notifier& n) { n.removeListenersForEvent(1); }},
        {"remove by id", 2, 1, [](Notifier& n) { n.removeListener(1, 0, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the notifier and so destroyed after it: a token released as late as the
        // notifier's own destruction can still write here.
        Probes probes;
        Notifier local;
        for (int i = 0; i < c.listeners; ++i) {
            // This local reference ends with the iteration, which leaves the registered callback
            // as the token's owner.
            auto token = std::make_shared<Token>(&local, &probes);
            local.registerEvent(
                1, [token](std::string&, void*) { (void)token; }, nullptr);
        }
        std::string msg;
        local.notifyMessage(1, msg);  // the snapshot's copies are released too
        // The delivery's copies are gone by now, but the registered callbacks still hold every
        // token.
        EXPECT_EQ(probes.released, 0);
        c.remove(local);
        // In "remove by id" one of two tokens goes here and the other at the eraseEvent below,
        // taking the count from 1 to 2. In the other cases that call releases nothing more.
        EXPECT_EQ(probes.released, c.releasedByRemoval);
        local.eraseEvent(1);  // what a removal left goes before the notifier does
        EXPECT_EQ(probes.released, c.listeners);
        EXPECT_EQ(probes.underLock, 0);
        // The probes call into the notifier, which is destroyed before the futures are, so they
        // have to finish while it still exists.
        for (auto& probe : probes.pending) {
            kiv::test::boundedWait(probe);
        }
    }
}

TEST_F(MsgNotifierTest, RemoveListenerTakesOnlyTheOneWithThatIdAndPriv) {
    int mine = 0;
    int theirs = 0;
    notifier.registerEvent(1, calls.listener("mine"), &mine);
    notifier.registerEvent(1, calls.listener("theirs"), &theirs);
    notifier.registerEvent(1, calls.listener("mine again"), &mine);
    notifier.removeListener(1, 0, &theirs);  // id of one, priv of another: nothing
    notifier.removeListener(1, 0, &mine);
    notify(1);
    // "mine again" has the same priv as the removed listener but id 2, so it stays: both id and
    // priv must match.
    EXPECT_EQ(calls.names(), (std::vector<std::string>{"theirs", "mine again"}));
    EXPECT_EQ(notifier.listenerCount(1), 2u);
}

// A notifier for keys notified once each: a delivery takes the key with its listeners, so a
// listener registered during it waits for the next one, and of notifications that race for the
// same key exactly one delivers.
TEST_F(MsgNotifierTest, DeliveryOnceTakesTheKeyAndDeliversOnceUnderRaces) {
    kiv::MsgNotifier<int, std::string, kiv::NotifierDelivery::Once> once;
    once.registerEvent(
        5,
        [this, &once](std::string& msg, void* priv) {
            calls.listener("first")(msg, priv);
            // The delivery has already taken key 5, so this creates a new entry with one listener
            // rather than extending the list being delivered.
            once.registerEvent(5, calls.listener("again"), nullptr);
        },
        nullptr);
    once.registerEvent(5, calls.listener("second"), nullptr);
    once.registerEvent(6, calls.listener("other"), nullptr);
    std::string msg = "m";
    once.notifyMessage(5, msg);
    EXPECT_EQ(calls.names(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(once.listenerCount(5), 1u);  // the one registered during the delivery
    once.notifyMessage(5, msg);
    // The call before this one consumed "again", so key 5 has no entry now and this call only
    // logs.
    once.notifyMessage(5, msg);
    EXPECT_EQ(calls.names(), (std::vector<std::string>{"first", "second", "again"}));
    EXPECT_EQ(capture.count("the event is null, return"), 1u);
    EXPECT_EQ(once.eventCount(), 1u);

    constexpr int kKeys = 200;
    constexpr int kThreads = 4;
    std::atomic<int> delivered{0};
    for (int key = 100; key < 100 + kKeys; ++key) {
        once.registerEvent(
            key, [&delivered](std::string&, void*) { delivered.fetch_add(1); }, nullptr);
    }
    // Holds the threads until all four have arrived, so that they compete for the same keys from
    // the start.
    kiv::test::Latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&once, &start] {
            start.arriveAndWait();
            for (int key = 100; key < 100 + kKeys; ++key) {
                std::string text;
                once.notifyMessage(key, text);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A key delivered twice would push the total above 200, and one that was lost would leave it
    // below.
    EXPECT_EQ(delivered.load(), kKeys);
    EXPECT_EQ(once.eventCount(), 1u);  // key 6
    // For each of the 200 keys one thread delivers and three find nothing, which makes 600 lines,
    // plus the one from key 5 above: 601.
    EXPECT_EQ(capture.count("the event is null, return"), 1u + (kThreads - 1) * kKeys);
}

// A once-delivering notification releases what its listeners hold after its lock is let go,
// whether the key had one listener (held apart from the snapshot) or several, and delivers to
// each in order.
TEST_F(MsgNotifierTest, DeliveryOnceReleasesItsListenersOutsideTheLock) {
    using Once = kiv::MsgNotifier<int, std::string, kiv::NotifierDelivery::Once>;
    struct Token {
        Once* notifier;
        int* underLock;
        Token(Once* n, int* u) : notifier(n), underLock(u) {}
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() {
            Once* n = notifier;
            std::future<void> probe = std::async(std::launch::async, [n] { n->eventCount(); });
            if (probe.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                ++*underLock;
            }
            kiv::test::boundedWait(probe);
        }
    };
    for (const int listeners : {1, 2, 3}) {
        SCOPED_TRACE(listeners);
        Once once;
        int underLock = 0;
        std::vector<int> order;
        for (int i = 0; i < listeners; ++i) {
            auto token = std::make_shared<Token>(&once, &underLock);
            once.registerEvent(
                1, [token, i, &order](std::string&, void*) { order.push_back(i); }, nullptr);
        }
        std::string msg;
        once.notifyMessage(1, msg);
        std::vector<int> expected;
        for (int i = 0; i < listeners; ++i) {
            expected.push_back(i);
        }
        EXPECT_EQ(order, expected);
        EXPECT_EQ(underLock, 0);
        // The key went with its delivery, so no token is left to write to underLock when the
        // notifier is destroyed, which happens after that variable is gone.
        EXPECT_EQ(once.eventCount(), 0u);
    }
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
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            const int own = t + 1;
            for (int i = 0; i < kPerThread; ++i) {
                auto count = [&delivered](std::string&, void*) { delivered.fetch_add(1); };
                // Each thread appends to its own inner vector, and the outer one was sized
                // beforehand, so the ids need no lock.
                sharedIds[t].push_back(notifier.registerEvent(kShared, count, nullptr));
                // No other thread registers this key, so its ids follow the loop counter exactly.
                // Those of the shared key interleave and are checked after the join.
                EXPECT_EQ(notifier.registerEvent(own, count, nullptr), i);
                std::string msg;
                notifier.notifyMessage(kShared, msg);
                notifier.notifyMessage(own, msg);
                // True for i = 9, 19 and so on to 99, ten times per thread. Keys 5 to 8 are thus
                // erased and registered again while other threads deliver; the first erase finds
                // no entry.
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
    // With 400 distinct ids and a highest of 399, the numbering from 0 has no gaps.
    EXPECT_EQ(*ids.rbegin(), kThreads * kPerThread - 1);
    // The shared key, four own keys and four that were repeatedly erased: nine.
    EXPECT_EQ(notifier.eventCount(), static_cast<size_t>(1 + 2 * kThreads));

    // How many listeners each racing delivery reached depends on timing, so the count restarts for
    // one delivery whose total is known: 400.
    delivered = 0;
    notify(kShared);
    EXPECT_EQ(delivered.load(), kThreads * kPerThread);
}

}  // namespace
