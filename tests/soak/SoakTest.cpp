// Long runs of whole sessions, sized by environment variables: small in `make test`, full in
// `make soak`.
//
//   KIV_SOAK_FRAMES  frames over every stream type of a session (make soak: 1000000)
//   KIV_SOAK_CYCLES  create/start/stop/destroy cycles, half of them with frames in flight
//                    (make soak: 10000)
//   KIV_SOAK_STOPS   stops (and destroys) with frames in flight in threaded nodes
//
// Every buffer must come back exactly once and nothing may be left outstanding; threads and file
// descriptors stay constant over the cycles. Resident memory is reported, and held under 1 MiB of
// growth after the warm-up in builds without a sanitizer (whose shadow and quarantine make the
// figure meaningless).

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/KivMsgBus.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostProperties.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostConfig.h"
#include "host/services/HostNodes.h"
#include "host/services/HostParams.h"
#include "host/services/HostUtils.h"
#include "session/CameraSession.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/BufferLedger.h"
#include "tests/support/CompletionRecorder.h"
#include "tests/support/HalFrame.h"
#include "tests/support/HalHarness.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIV_SANITIZED 1
#endif
#endif

namespace kiv::test {
namespace {

using nlohmann::json;

constexpr int64_t kMiB = 1 << 20;

int64_t sizeFromEnvironment(const char* name, int64_t fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    return *end == '\0' && value > 0 ? value : fallback;
}

int64_t residentBytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        fclose(statm);
    }
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// Entries of a /proc folder of this process (threads, open file descriptors).
size_t procEntries(const char* folder) {
    size_t count = 0;
    if (DIR* dir = opendir(folder)) {
        while (const dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

// The threads of this process once every joined thread is gone from /proc: the kernel lists a
// thread for a moment after its join returns (long enough to see on a loaded machine or under an
// emulator). Looks again, yielding, for at most a few seconds while there are more than
// `expected`; a thread that stays is a leak.
size_t settledThreads(size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t count = procEntries("/proc/self/task");
    while (count > expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        count = procEntries("/proc/self/task");
    }
    return count;
}

struct StreamType {
    PipeLineType type;
    const char* stream;
};
const StreamType kEveryType[] = {
    {PIPE_TYPE_PREVIEW, "preview_stream"},
    {PIPE_TYPE_CAPTURE, "capture_stream"},
    {PIPE_TYPE_CALLBACK, "callback_stream"},
    {PIPE_TYPE_VIDEO, "video_stream"},
    {PIPE_TYPE_ASYNC, "async_stream"},
    {PIPE_TYPE_REPROCESS, "reprocess_stream"},
    {PIPE_TYPE_PREVIEW_VIDEO, "preview_video_stream"},
    {PIPE_TYPE_NOZSL, "nozsl_stream"},
    {PIPE_TYPE_RAW, "raw_stream"},
    {PIPE_TYPE_YUV_CAPTURE, "yuv_capture_stream"},
    {PIPE_TYPE_RAW_VIDEO, "raw_video_stream"},
    {PIPE_TYPE_PREVIEW_RAW, "preview_raw_stream"},
};

const stream_t kThreeStream{0, 32, 24, 35, 0};
const PipeLineType kThreeTypes[] = {PIPE_TYPE_PREVIEW, PIPE_TYPE_CAPTURE, PIPE_TYPE_ASYNC};

// A pipeline for each stream type, each with a root node for cameras 0 and 1 and a sink; the
// asynchronous one ends in the face detector, which reopens the gate after every frame.
json everyTypeConfig(const std::vector<stream_t>& streams) {
    json pipelines = json::array();
    std::vector<std::string> names;
    for (const StreamType& t : kEveryType) {
        const std::string name = std::string("p") + std::to_string(t.type);
        json made = pipelineJson(name, name + "_id", t.stream, {0, 1});
        if (t.type == PIPE_TYPE_ASYNC) {
            made["nodes"].back()["type"] = "facedetect";
        }
        pipelines.push_back(made);
        names.push_back(name);
    }
    const json cases =
        json::array({{{"name", "fd"}, {"src_node", "p4_sink"}, {"dst_node", "p4_root0"}}});
    // A smaller session of three of them (preview, capture, asynchronous), for the cycles.
    return configJson({sessionJson("every", streams, names),
                       sessionJson("three", {kThreeStream}, {"p0", "p1", "p4"})},
                      pipelines, "default", cases);
}

// The HAL's frames: a few per stream type, reused once the library is done with them, as a HAL
// with a fixed buffer set does.
class FrameRing {
public:
    static constexpr size_t kPerType = 6;

    FrameRing(BufferLedger& ledger, int width, int height)
        : mLedger(ledger), mWidth(width), mHeight(height) {}

    // The next free entry for `type`, filled for `frameId`; null if none came free in time.
    GraphicBufferEntry* next(PipeLineType type, int32_t frameId, uint8_t camera, bool cancelled) {
        std::deque<HalFrame>& slots = mSlots[static_cast<size_t>(type) % 16];
        if (slots.size() < kPerType) {
            slots.emplace_back();
        }
        HalFrame& slot = slots[mTurn[static_cast<size_t>(type) % 16]++ % slots.size()];
        if (!mLedger.waitEntryFree(&slot.entry, kTestWaitLimit)) {
            return nullptr;
        }
        GraphicBufferEntry* entry = slot.fill(frameId, camera, mWidth, mHeight, 0x40);
        entry->frameType = cancelled ? 15 : 0;
        return entry;
    }

private:
    BufferLedger& mLedger;
    const int mWidth;
    const int mHeight;
    std::deque<HalFrame> mSlots[16];
    size_t mTurn[16] = {};
};

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override { load(everyTypeConfig(mStreams)); }
    void TearDown() override { mSession.reset(); }

    void load(const json& config) {
        const host::LoadResult result = host::loadConfigText(config.dump(), "soak.json");
        ASSERT_TRUE(result.ok) << (result.errors.empty() ? "" : result.errors.front());
    }

    // Creates and starts the session for `streams`; its callback books every completion, and
    // counts the ones that arrive once stop() has returned.
    void startSession(const std::vector<stream_t>& streams) {
        mSession = CameraSession::createSession(streams, 0);
        ASSERT_TRUE(mSession);
        // Counts only, however long the run; the ledger books each completion. Kept alive by the
        // callback, which may outlive this session's turn.
        auto completions =
            std::make_shared<CompletionRecorder>(CompletionRecorder::Options::bookedBy(
                [this](PipeLineType type, Buffer* buffer, void* priv) {
                    mLedger.onCompleted(type, buffer, priv);
                }));
        mCompletions = completions;
        mSession->mCallback = [completions, record = completions->callback()](
                                  PipeLineType type, Buffer* buffer, void* priv) {
            record(type, buffer, priv);
        };
        ASSERT_TRUE(mSession->start());
        ++mOwner;
    }

    // One frame of `type`; false when no HAL buffer came free.
    bool enqueue(PipeLineType type, uint8_t camera, bool cancelled) {
        const int32_t frameId = ++mFrameIds;
        GraphicBufferEntry* entry = mFrames.next(type, frameId, camera, cancelled);
        if (entry == nullptr) {
            ADD_FAILURE() << "the library kept every buffer of type " << type;
            return false;
        }
        mLedger.beginEnqueue(frameId, type, cancelled, mOwner);
        mLedger.endEnqueue(mSession->enqueueBuffer(type, entry, nullptr));
        return true;
    }

    void stopSession() {
        mSession->stop();
        mCompletions->close();
    }

    // Destroys the session and checks that every frame it was given has come back once, and
    // that it left no node and no listener behind; false when something did not.
    bool destroySession() {
        mSession.reset();
        if (mCompletions->lateCount() > 0) {
            mLedger.noteLateCallback("after stop returned");
        }
        const size_t unsettled = mLedger.unsettled();
        EXPECT_EQ(unsettled, 0u) << mLedger.describeUnsettled();
        EXPECT_EQ(mLedger.violation(), "");
        EXPECT_EQ(host::buffersOutstanding(), 0u);
        EXPECT_EQ(host::liveNodeCount(), 0u);
        EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 0u);
        return unsettled == 0 && mLedger.violation().empty() && host::buffersOutstanding() == 0 &&
               host::liveNodeCount() == 0;
    }

    // Frames of the three-type session on both cameras, `count` of them, into threaded nodes.
    bool enqueueThree(int count) {
        for (int i = 0; i < count; ++i) {
            if (!enqueue(kThreeTypes[i % 3], static_cast<uint8_t>(i / 3 % 2), false)) {
                return false;
            }
        }
        return true;
    }

    static void report(const char* what, int64_t value) {
        ::testing::Test::RecordProperty(what, std::to_string(value));
        printf("[ soak     ] %s: %lld\n", what, static_cast<long long>(value));
    }

    // Before the members that install anything into the host (the ledger's observer).
    struct FreshHost {
        FreshHost() { host::resetHost(); }
    } mFreshHost;
    const std::vector<stream_t> mStreams = {{0, 64, 48, 35, 0}};
    // Failures only: lines of higher levels are not even formatted.
    host::LogCapture mLog{1};
    BufferLedger mLedger;
    FrameRing mFrames{mLedger, 64, 48};
    std::shared_ptr<CameraSession> mSession;
    // What reaches the current session's callback.
    std::shared_ptr<CompletionRecorder> mCompletions;
    int32_t mFrameIds = 0;
    int mOwner = 0;
};

// Frames of every stream type on two cameras, every seventh one cancelled: every one comes back
// once, nothing stays out, and memory stops growing once the run is warm.
TEST_F(SoakTest, FramesOfEveryStreamTypeComeBackOnce) {
    const int64_t frames = sizeFromEnvironment("KIV_SOAK_FRAMES", 2400);
    const int64_t warmUp = std::max<int64_t>(frames / 10, 240);
    startSession(mStreams);
    int64_t warmRss = residentBytes();
    for (int64_t i = 0; i < frames; ++i) {
        if (i == warmUp) {
            ASSERT_TRUE(mLedger.waitSettled(kTestWaitLimit));
            warmRss = residentBytes();
        }
        const StreamType& t = kEveryType[i % std::size(kEveryType)];
        const uint8_t camera = static_cast<uint8_t>((i / std::size(kEveryType)) % 2);
        ASSERT_TRUE(enqueue(t.type, camera, i % 7 == 3));
    }
    ASSERT_TRUE(mLedger.waitSettled(kTestWaitLimit)) << mLedger.describeUnsettled();
    const int64_t growth = residentBytes() - warmRss;
    stopSession();
    destroySession();

    const BufferLedger::Totals totals = mLedger.totals();
    EXPECT_EQ(totals.enqueued, static_cast<uint64_t>(frames));
    EXPECT_EQ(totals.completed + totals.refused + totals.gated + totals.dropped, totals.enqueued);
    EXPECT_EQ(totals.refused, 0u);
    EXPECT_GT(totals.cancelled, 0u);
    report("frames", frames);
    report("completed", static_cast<int64_t>(totals.completed));
    report("cancelled", static_cast<int64_t>(totals.cancelled));
    report("gated", static_cast<int64_t>(totals.gated));
    report("dropped", static_cast<int64_t>(totals.dropped));
    report("rss_growth_bytes", growth);
#ifndef KIV_SANITIZED
    EXPECT_LT(growth, kMiB);
#endif
}

// Sessions made, started, stopped and destroyed over and over, every other one with frames still
// in its nodes when it stops: threads and file descriptors come back to where they were, and
// memory stops growing once the run is warm.
TEST_F(SoakTest, CyclesLeaveNothingBehind) {
    const int64_t cycles = sizeFromEnvironment("KIV_SOAK_CYCLES", 40);
    const int64_t warmUp = std::max<int64_t>(cycles / 10, 4);
    size_t threads = 0;
    size_t fds = 0;
    int64_t warmRss = 0;
    for (int64_t cycle = 0; cycle < cycles; ++cycle) {
        if (cycle == warmUp) {
            threads = procEntries("/proc/self/task");
            fds = procEntries("/proc/self/fd");
            warmRss = residentBytes();
        }
        startSession({kThreeStream});
        if (cycle % 2 == 1) {
            ASSERT_TRUE(enqueueThree(12));
        }
        stopSession();
        ASSERT_TRUE(destroySession()) << "cycle " << cycle;
    }
    // A count may fall (a thread or descriptor of an earlier phase ending meanwhile); only
    // growth is a leak.
    EXPECT_LE(settledThreads(threads), threads);
    EXPECT_LE(procEntries("/proc/self/fd"), fds);
    const int64_t growth = residentBytes() - warmRss;
    EXPECT_EQ(mLedger.totals().enqueued, static_cast<uint64_t>(cycles / 2 * 12));
    report("cycles", cycles);
    report("threads", static_cast<int64_t>(threads));
    report("fds", static_cast<int64_t>(fds));
    report("param_calls_kept", static_cast<int64_t>(host::paramCalls().size()));
    report("rss_growth_bytes", growth);
    // Under a sanitizer or an emulator the process's memory is also theirs (shadow memory, the
    // emulator's code cache for every new thread), so only a native plain run measures ours.
#if !defined(KIV_SANITIZED) && !defined(KIV_EMULATED)
    EXPECT_LT(growth, kMiB);
#endif
}

// Frames still queued and running in threaded nodes, some of them slow, when the session stops
// or goes: no callback runs once stop has returned, and by the time the session is destroyed
// every frame has come back once and no node or listener is left.
class InFlightTest : public SoakTest {
protected:
    void runRounds(bool stopFirst) {
        const int64_t rounds = sizeFromEnvironment("KIV_SOAK_STOPS", 20);
        host::setNodeCost("p0_sink", 200);
        host::setNodeCost("p1_root0", 300);
        for (int64_t round = 0; round < rounds; ++round) {
            startSession({kThreeStream});
            ASSERT_TRUE(enqueueThree(24));
            if (stopFirst) {
                stopSession();
            }
            ASSERT_TRUE(destroySession()) << "round " << round;
        }
    }
};

TEST_F(InFlightTest, StopThenDestroy) {
    runRounds(true);
}

// A session destroyed without stop is torn down completely before the destroy returns: no
// listener stays on the global bus, and no completion on a node thread ends up owning the
// pipeline, so its nodes and the frames still queued in them go before the destroy returns.
TEST_F(InFlightTest, DestroyWithoutStop) {
    runRounds(false);
}

}  // namespace
}  // namespace kiv::test
