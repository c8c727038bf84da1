/*
 * Checks the accounting of the host's buffer manager: wrapping a caller's entry, handing out
 * pooled frames and taking both back exactly once. Imported and pooled buffers leave through
 * separate calls but return through the same one, which answers 0 for an outstanding buffer and -1
 * for anything else. The tests compare those answers with the host's counters, its captured log
 * and the events sent to an observer. Host state is process-wide, so it is reset around each test,
 * and a test that changes a control must restore it before relying on normal behaviour.
 */
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "framework/BufferManager.h"
#include "host/platform/HostLog.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostUtils.h"

namespace kiv {
namespace {

class BufferManagerTest : public ::testing::Test {
protected:
    void SetUp() override { host::resetHost(); }
    void TearDown() override { host::resetHost(); }

    // Dereferences whatever createInstance gives, so it must not be called while the manager's
    // presence is set to Absent, where createInstance returns null.
    BufferManager& manager() { return *BufferManager::createInstance(); }

    // Drops importBuffer's status; a failed import can show only as the null that buffer starts
    // with.
    Buffer* import(GraphicBufferEntry& entry) {
        Buffer* buffer = nullptr;
        manager().importBuffer(&entry, buffer);
        return buffer;
    }
    // Expects success, so a test that wants a failing get has to call getBuffer directly.
    Buffer* get(int width, int height) {
        Buffer* buffer = nullptr;
        EXPECT_EQ(manager().getBuffer(BUFFER_USAGE_STREAM, width, height, buffer, false), 0);
        return buffer;
    }
    // Passes the status on unchecked, because several tests return a buffer twice on purpose and
    // expect -1.
    int giveBack(Buffer* buffer) {
        return manager().returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
    }
};

TEST_F(BufferManagerTest, ImportWrapsTheEntryWithoutCopying) {
    unsigned char pixels[64] = {};
    GraphicBufferEntry entry;
    entry.fd = 7;
    entry.size = sizeof(pixels);
    entry.vaddr = pixels;
    entry.width = 8;
    entry.height = 4;
    entry.format = 35;
    entry.cameraId = 2;
    entry.frameId = 41;
    entry.frameType = 3;
    // These fields, like format above, are nonzero so that the zero checks below prove the import
    // left them out.
    entry.meta0 = 10;
    entry.meta3 = 13;
    entry.streamType = 1;
    Buffer* buffer = import(entry);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->mEntry, &entry);
    const buffer_desc_t& desc = *buffer->mDesc;
    EXPECT_EQ(desc.vaddr, pixels);
    EXPECT_EQ(desc.fd, 7);
    EXPECT_EQ(desc.size, sizeof(pixels));
    EXPECT_EQ(desc.width, 8);
    EXPECT_EQ(desc.height, 4);
    EXPECT_EQ(desc.cameraId, 2);
    EXPECT_EQ(desc.frameId, 41);
    EXPECT_EQ(desc.frameType, 3);
    // What the caller of importBuffer sets itself is left alone, as a device's manager would.
    EXPECT_EQ(desc.format, 0);
    EXPECT_EQ(desc.meta0, 0u);
    EXPECT_EQ(desc.meta3, 0u);
    EXPECT_EQ(desc.streamType, 0);
    EXPECT_EQ(host::bufferStats().importedOutstanding, 1u);
    EXPECT_EQ(giveBack(buffer), 0);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

TEST_F(BufferManagerTest, PooledBuffersHoldAWholeFrame) {
    struct Case {
        int width, height;
        uint32_t bytes;
    };
    // The size is width * height * 3 / 2 in integer arithmetic, with at least one byte: 4x2 gives
    // 12, 1x1 gives 3 / 2 = 1, and empty or negative dimensions still give 1. Each buffer goes
    // back before the next get, so 4x2 must report 12 bytes even though a buffer of 3110400 bytes
    // was returned just before.
    for (const Case& c : {Case{1920, 1080, 1920 * 1080 * 3 / 2}, Case{4, 2, 12}, Case{1, 1, 1},
                          Case{0, 0, 1}, Case{-8, 16, 1}}) {
        Buffer* buffer = get(c.width, c.height);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->mDesc->size, c.bytes) << c.width << "x" << c.height;
        EXPECT_EQ(buffer->mEntry, nullptr);
        // The whole size is writable (ASan checks it).
        std::fill(buffer->mDesc->vaddr, buffer->mDesc->vaddr + buffer->mDesc->size, 0x5A);
        EXPECT_EQ(giveBack(buffer), 0);
    }
    // A reused buffer carries no frame of its earlier use.
    Buffer* first = get(64, 64);
    // Marks the buffer before its return; a smaller get follows, and the mark must not show there
    // if the pool hands out the same buffer.
    first->mDesc->frameId = 99;
    giveBack(first);
    Buffer* again = get(32, 32);
    EXPECT_EQ(again->mDesc->frameId, 0);
    EXPECT_EQ(again->mDesc->width, 32);
    giveBack(again);
    const host::BufferStats stats = host::bufferStats();
    EXPECT_EQ(stats.pooledOutstanding, 0u);
    // Five gets in the loop and two after it.
    EXPECT_EQ(stats.gets, 7u);
    EXPECT_EQ(stats.returns, 7u);
}

TEST_F(BufferManagerTest, RefusesUnknownAndRepeatedReturns) {
    unsigned char pixels[4] = {};
    GraphicBufferEntry entry;
    entry.vaddr = pixels;
    entry.size = sizeof(pixels);
    Buffer* imported = import(entry);
    Buffer* pooled = get(2, 2);
    // Never came from the manager, so its address must be refused like one already returned.
    Buffer stranger;
    ASSERT_EQ(giveBack(imported), 0);
    ASSERT_EQ(giveBack(pooled), 0);

    // Capturing starts after the two good returns, so the four log lines counted below belong to
    // the four refusals.
    host::LogCapture capture;
    for (Buffer* buffer : {imported, pooled, &stranger, static_cast<Buffer*>(nullptr)}) {
        EXPECT_EQ(giveBack(buffer), -1);
    }
    EXPECT_EQ(capture.count("is unknown or already returned"), 4u);
    const host::BufferStats stats = host::bufferStats();
    // Refusals have their own counter and leave returns at the two that succeeded.
    EXPECT_EQ(stats.refusedReturns, 4u);
    EXPECT_EQ(stats.returns, 2u);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

TEST_F(BufferManagerTest, ControlsMakeTheManagerMissingOrFailing) {
    host::setBufferManagerPresence(host::BufferManagerPresence::AbsentUntilCreate);
    EXPECT_EQ(BufferManager::getInstance(), nullptr);
    EXPECT_NE(BufferManager::createInstance(), nullptr);
    EXPECT_NE(BufferManager::getInstance(), nullptr);

    host::setBufferManagerPresence(host::BufferManagerPresence::Absent);
    EXPECT_EQ(BufferManager::createInstance(), nullptr);
    EXPECT_EQ(BufferManager::getInstance(), nullptr);
    // Must come before the next manager() call, which would otherwise dereference null.
    host::setBufferManagerPresence(host::BufferManagerPresence::Present);

    host::setGetBufferFails(true);
    Buffer* buffer = nullptr;
    host::LogCapture capture;
    EXPECT_EQ(manager().getBuffer(BUFFER_USAGE_STREAM, 16, 16, buffer, false), -1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_TRUE(capture.contains("getBuffer: no buffer for 16x16"));
    host::setGetBufferFails(false);

    // Forces a 10-byte buffer for a frame that needs 3110400 bytes, and the get still succeeds.
    // Setting 0 below turns the override off again.
    host::setForcedBufferCapacity(10);
    buffer = get(1920, 1080);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->mDesc->size, 10u);
    giveBack(buffer);
    host::setForcedBufferCapacity(0);
    // The small buffer in the pool is not handed out again for a larger frame.
    buffer = get(1920, 1080);
    EXPECT_EQ(buffer->mDesc->size, 1920u * 1080u * 3u / 2u);
    giveBack(buffer);

    const host::BufferStats stats = host::bufferStats();
    // Only the get refused by setGetBufferFails counts as failed; the undersized one does not.
    EXPECT_EQ(stats.failedGets, 1u);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

TEST_F(BufferManagerTest, ObserverSeesEveryEventOutsideTheLock) {
    std::vector<host::BufferEvent> events;
    // Returning a buffer from inside the observer would deadlock if the lock were held.
    host::setBufferObserver([&](const host::BufferEvent& event) {
        // Recorded before the nested return, whose own event re-enters this observer; the other
        // order would put Returned ahead of Imported.
        events.push_back(event);
        if (event.kind == host::BufferEvent::Kind::Imported) {
            giveBack(event.buffer);
        }
    });
    unsigned char pixels[4] = {};
    GraphicBufferEntry entry;
    entry.vaddr = pixels;
    entry.size = sizeof(pixels);
    entry.frameId = 5;
    entry.streamType = 4;
    entry.cameraId = 1;
    // Already returned by the observer when import comes back, so only its address is compared
    // below.
    Buffer* imported = import(entry);
    Buffer* pooled = get(2, 2);
    giveBack(pooled);

    ASSERT_EQ(events.size(), 4u);
    using Kind = host::BufferEvent::Kind;
    EXPECT_EQ(events[0].kind, Kind::Imported);
    EXPECT_EQ(events[0].buffer, imported);
    EXPECT_EQ(events[0].frameId, 5);
    EXPECT_EQ(events[0].streamType, 4);
    EXPECT_EQ(events[0].cameraId, 1);
    EXPECT_EQ(events[1].kind, Kind::Returned);
    EXPECT_TRUE(events[1].imported);
    EXPECT_EQ(events[1].frameId, 5);
    EXPECT_EQ(events[2].kind, Kind::Got);
    EXPECT_FALSE(events[2].imported);
    EXPECT_EQ(events[3].kind, Kind::Returned);
    EXPECT_EQ(events[3].buffer, pooled);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

// An observer that follows buffers by address sees a buffer's return before the address can
// come back from a get.
TEST_F(BufferManagerTest, ReturnedAddressIsNotHandedOutBeforeItsEventIsSeen) {
    Buffer* first = get(8, 8);
    Buffer* during = nullptr;
    // The nested get raises a Got event of its own, which the test on kind ignores.
    host::setBufferObserver([&](const host::BufferEvent& event) {
        if (event.kind == host::BufferEvent::Kind::Returned && event.buffer == first) {
            during = get(8, 8);
        }
    });
    giveBack(first);
    // Left in place, the observer would run again at the second return of first and overwrite
    // during, so one buffer would never be given back.
    host::setBufferObserver(nullptr);
    EXPECT_NE(during, first);
    EXPECT_EQ(get(8, 8), first) << "the returned buffer is reused once its event is over";
    giveBack(first);
    giveBack(during);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

// The manager finds an outstanding buffer by its address in a small table, and in a map behind
// it when the buffer's place is taken: however many are outstanding at once, each is known as
// what it is, comes back exactly once and is refused the second time, also when the buffers are
// returned on another thread than the one that took them.
TEST_F(BufferManagerTest, ManyOutstandingAtOnceComeBackExactlyOnce) {
    struct Case {
        int held;
        bool returnElsewhere;
    };
    for (const Case& c : {Case{1, false}, Case{64, false}, Case{300, false}, Case{300, true}}) {
        SCOPED_TRACE(testing::Message()
                     << c.held << " held, returned elsewhere " << c.returnElsewhere);
        // Clears the counters for each case; without it the second case would expect 128 returns
        // and find 130.
        host::resetHost();
        std::vector<unsigned char> pixels(16);
        GraphicBufferEntry entry;
        entry.vaddr = pixels.data();
        entry.size = static_cast<uint32_t>(pixels.size());
        std::vector<Buffer*> imported;
        std::vector<Buffer*> pooled;
        // The same entry is imported again and again, and each import must yield a separate
        // outstanding buffer: 300 held means 600 outstanding with the pooled ones.
        for (int i = 0; i < c.held; ++i) {
            imported.push_back(import(entry));
            pooled.push_back(get(4, 4));
        }
        EXPECT_EQ(host::buffersOutstanding(), static_cast<size_t>(2 * c.held));
        for (int i = 0; i < c.held; ++i) {
            ASSERT_TRUE(host::isImportedBuffer(imported[i]));
            ASSERT_FALSE(host::isImportedBuffer(pooled[i]));
        }
        // Counts refusals instead of asserting, so the same pass serves for the first return,
        // where none is expected, and the second, where all are.
        auto giveAllBack = [&] {
            int refused = 0;
            for (int i = 0; i < c.held; ++i) {
                refused += giveBack(imported[i]) != 0;
                refused += giveBack(pooled[i]) != 0;
            }
            return refused;
        };
        const int refused =
            c.returnElsewhere ? std::async(std::launch::async, giveAllBack).get() : giveAllBack();
        EXPECT_EQ(refused, 0);
        EXPECT_EQ(host::buffersOutstanding(), 0u);
        host::LogCapture capture;
        // The repeat always runs on the test's own thread, so in the last case the refusals
        // concern buffers that another thread returned.
        EXPECT_EQ(giveAllBack(), 2 * c.held);
        const host::BufferStats stats = host::bufferStats();
        EXPECT_EQ(stats.returns, static_cast<uint64_t>(2 * c.held));
        EXPECT_EQ(stats.refusedReturns, static_cast<uint64_t>(2 * c.held));
    }
}

TEST_F(BufferManagerTest, AccountsExactlyUnderConcurrentUse) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::future<void>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [this] {
            // Each worker has its own entry, and it returns the import before making the next one.
            unsigned char pixels[16] = {};
            GraphicBufferEntry entry;
            entry.vaddr = pixels;
            entry.size = sizeof(pixels);
            for (int round = 0; round < kRounds; ++round) {
                Buffer* imported = nullptr;
                manager().importBuffer(&entry, imported);
                Buffer* pooled = nullptr;
                // Heights 8, 9 and 10 ask for 96, 108 and 120 bytes in turn, so the threads mix
                // sizes in the shared pool.
                manager().getBuffer(BUFFER_USAGE_STREAM, 8, 8 + round % 3, pooled, false);
                giveBack(pooled);
                giveBack(imported);
            }
        }));
    }
    for (auto& worker : workers) {
        worker.get();
    }
    const host::BufferStats stats = host::bufferStats();
    // No status is checked inside the workers, so a failure has to show in these totals: 4 * 200 =
    // 800 imports, 800 gets and 1600 returns.
    EXPECT_EQ(stats.imports, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(stats.gets, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(stats.returns, static_cast<uint64_t>(2 * kThreads * kRounds));
    EXPECT_EQ(stats.refusedReturns, 0u);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

}  // namespace
}  // namespace kiv
