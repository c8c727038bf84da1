// A HAL's whole use of the library on the host framework: a JSON configuration file, a preview +
// capture + asynchronous face-detection session on two cameras, frames of all three types with
// cancelled ones mixed in, stop and teardown, and an account of every buffer.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/services/HostNodes.h"
#include "runtime/Mutex.h"
#include "session/CameraSession.h"
#include "tests/support/HalHarness.h"

namespace kiv::test {
namespace {

constexpr const char* kConfig = R"json({
  "priority": "default",
  "priorities": [ { "name": "default" } ],
  "plugin": {
    "name": "KivPlugin",
    "cases": [ { "name": "fd", "type": "facedetect", "src_node": "async_FaceDetect",
                 "dst_node": "fd_src0" } ]
  },
  "sessions": [
    { "name": "video_only", "modes": [0],
      "streams": [ { "dir": 0, "width": 1920, "height": 1080, "fmt": 35 } ],
      "pipelines": ["preview"] },
    { "name": "preview_capture_fd", "modes": [0, 1],
      "streams": [ { "dir": 0, "width": 1280, "height": 720, "fmt": 35 },
                   { "dir": 0, "width": 1920, "height": 1080, "fmt": 33 },
                   { "dir": 0, "width": 640, "height": 480, "fmt": 35 } ],
      "pipelines": ["preview", "capture", "async_fd"] }
  ],
  "pipelines": [
    { "name": "preview", "type": "realtime", "id": "p0", "stream": "preview_stream",
      "rootNodes": ["prv_isp0", "prv_isp1"],
      "nodes": [
        { "type": "passthrough", "id": "prv_isp0", "outputs": ["out"], "params": { "prv_isp0": 0 } },
        { "type": "passthrough", "id": "prv_isp1", "outputs": ["out"], "params": { "prv_isp1": 1 } },
        { "type": "passthrough", "id": "prv_scaler", "inputs": ["in"], "outputs": ["out"] },
        { "type": "passthrough", "id": "prv_display", "inputs": ["in"] } ],
      "links": [
        { "srcNode": "prv_isp0", "srcPort": "out", "dstNode": "prv_scaler", "dstPort": "in" },
        { "srcNode": "prv_isp1", "srcPort": "out", "dstNode": "prv_scaler", "dstPort": "in" },
        { "srcNode": "prv_scaler", "srcPort": "out", "dstNode": "prv_display", "dstPort": "in" } ] },
    { "name": "capture", "type": "offline", "id": "p1", "stream": "capture_stream",
      "rootNodes": ["cap_isp0", "cap_isp1"],
      "nodes": [
        { "type": "passthrough", "id": "cap_isp0", "outputs": ["out"], "params": { "cap_isp0": 0 } },
        { "type": "passthrough", "id": "cap_isp1", "outputs": ["out"], "params": { "cap_isp1": 1 } },
        { "type": "passthrough", "id": "cap_jpeg", "inputs": ["in"] } ],
      "links": [
        { "srcNode": "cap_isp0", "srcPort": "out", "dstNode": "cap_jpeg", "dstPort": "in" },
        { "srcNode": "cap_isp1", "srcPort": "out", "dstNode": "cap_jpeg", "dstPort": "in" } ] },
    { "name": "async_fd", "type": "async", "id": "p2", "stream": "async_stream",
      "rootNodes": ["fd_src0", "fd_src1"],
      "nodes": [
        { "type": "passthrough", "id": "fd_src0", "outputs": ["out"], "params": { "fd_src0": 0 } },
        { "type": "passthrough", "id": "fd_src1", "outputs": ["out"], "params": { "fd_src1": 1 } },
        { "type": "facedetect", "id": "async_FaceDetect", "inputs": ["in"] } ],
      "links": [
        { "srcNode": "fd_src0", "srcPort": "out", "dstNode": "async_FaceDetect", "dstPort": "in" },
        { "srcNode": "fd_src1", "srcPort": "out", "dstNode": "async_FaceDetect", "dstPort": "in" } ] }
  ]
})json";

const std::vector<stream_t> kStreams{
    {0, 1280, 720, 35, 0}, {0, 1920, 1080, 33, 0}, {0, 640, 480, 35, 0}};
const PipeLineType kTypes[] = {PIPE_TYPE_PREVIEW, PIPE_TYPE_CAPTURE, PIPE_TYPE_ASYNC};

// Where buffers went that the HAL did not hand back itself, as the buffer manager saw them.
struct LibraryReturns {
    Mutex mutex;
    int copiesMade KIV_GUARDED_BY(mutex) = 0;
    // HAL buffers of the asynchronous type handed back by the library (copied or gated).
    int asyncInputs KIV_GUARDED_BY(mutex) = 0;
    // Other HAL buffers handed back by the library (refused, or dropped at stop).
    int syncInputs KIV_GUARDED_BY(mutex) = 0;
    // Asynchronous copies handed back without reaching the HAL.
    int copiesDropped KIV_GUARDED_BY(mutex) = 0;
};

struct RunCase {
    const char* name;
    int framesPerType;
    int cancelEvery;
    // Wait for every frame to come back before stopping; otherwise stop while nodes are busy.
    bool drainBeforeStop;
    // Keep the face-detection gate open and run nodes on the threads that hand them requests,
    // so that asynchronous jobs pile up on the context's worker and stop drops them.
    bool slowAsyncJobs;
};

class SessionEndToEndTest : public HostFixture, public ::testing::WithParamInterface<RunCase> {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        mConfigPath = (std::filesystem::temp_directory_path() /
                       ("kiv_e2e_" + std::to_string(getpid()) + ".json"))
                          .string();
        std::ofstream(mConfigPath) << kConfig;
        const host::LoadResult result = host::loadConfigFile(mConfigPath);
        ASSERT_TRUE(result.ok) << (result.errors.empty() ? "" : result.errors.front());
    }
    void TearDown() override {
        std::remove(mConfigPath.c_str());
        HostFixture::TearDown();
    }

    std::string mConfigPath;
};

// What the HAL side fed and saw refused, per stream type.
struct Fed {
    std::map<PipeLineType, int> enqueued;
    std::map<PipeLineType, int> refused;
    std::map<PipeLineType, int> cancelled;
};

// What came back through the callback, per stream type, once teardown joined everything.
struct Completed {
    std::map<PipeLineType, int> all;
    std::map<PipeLineType, int> cancelled;
    std::map<PipeLineType, std::set<uint8_t>> cameras;
};

int countOf(const std::map<PipeLineType, int>& counts, PipeLineType type) {
    const auto found = counts.find(type);
    return found == counts.end() ? 0 : found->second;
}

// Counts the buffers that the library, not the HAL, handed back or took from the buffer manager.
void observeLibraryReturns(LibraryReturns& returns) {
    host::setBufferObserver([&returns](const host::BufferEvent& event) {
        if (halReturningOnThisThread()) {
            return;
        }
        MutexLock lock(returns.mutex);
        if (event.kind == host::BufferEvent::Kind::Got) {
            ++returns.copiesMade;
        } else if (event.kind == host::BufferEvent::Kind::Returned) {
            if (!event.imported) {
                ++returns.copiesDropped;
            } else if (event.streamType == PIPE_TYPE_ASYNC) {
                ++returns.asyncInputs;
            } else {
                ++returns.syncInputs;
            }
        }
    });
}

// Slow stages, so that requests are still queued in nodes when the session stops.
void slowDownStages(const RunCase& c) {
    host::setNodeCost("prv_scaler", 200);
    host::setNodeCost("cap_jpeg", 500);
    if (c.slowAsyncJobs) {
        host::setMultiNodeBypass("async_FaceDetect");
        host::setDefaultInline(true);
        host::setNodeCost("fd_src0", 300);
        host::setNodeCost("fd_src1", 300);
    }
}

// Enqueues framesPerType frames of every type, cameras 0 and 1 in turn, every cancelEvery-th
// frame a cancelled one.
Fed feed(Hal& hal, CameraSession& session, const RunCase& c) {
    Fed fed;
    for (int i = 0; i < c.framesPerType; ++i) {
        const bool cancel = c.cancelEvery > 0 && (i + 1) % c.cancelEvery == 0;
        for (PipeLineType type : kTypes) {
            GraphicBufferEntry* entry = hal.makeEntry(static_cast<int32_t>(type) * 1000 + i,
                                                      static_cast<uint8_t>(i % 2), cancel ? 15 : 0);
            ++fed.enqueued[type];
            if (cancel && type != PIPE_TYPE_ASYNC) {
                ++fed.cancelled[type];
            }
            if (session.enqueueBuffer(type, entry, nullptr) != 0) {
                ++fed.refused[type];
            }
        }
    }
    return fed;
}

// Waits until every synchronous frame and every copy came back, unless a full queue dropped the
// copy for a newer one.
bool waitForEveryFrame(Hal& hal, LibraryReturns& returns, int syncExpected) {
    const int copies = static_cast<int>(host::bufferStats().gets);
    return hal.waitUntil([&](const std::vector<Hal::Completion>& all) {
        std::map<PipeLineType, int> done;
        for (const Hal::Completion& completion : all) {
            ++done[completion.type];
        }
        MutexLock lock(returns.mutex);
        return done[PIPE_TYPE_PREVIEW] == syncExpected && done[PIPE_TYPE_CAPTURE] == syncExpected &&
               done[PIPE_TYPE_ASYNC] + returns.copiesDropped == copies;
    });
}

// Sorts the completions by type, checking what each one carries.
Completed collect(const Hal& hal) {
    Completed completed;
    for (const Hal::Completion& done : hal.completions()) {
        ++completed.all[done.type];
        completed.cameras[done.type].insert(done.cameraId);
        EXPECT_EQ(done.frameId, done.descFrameId) << "priv carries the frame id";
        EXPECT_EQ(done.frameId / 1000, static_cast<int>(done.type)) << "frame of another type";
        if (done.frameType >= 15) {
            ++completed.cancelled[done.type];
        }
        if (done.type == PIPE_TYPE_ASYNC) {
            EXPECT_FALSE(done.imported) << "the HAL gets the copy, never its own async buffer";
            EXPECT_EQ(done.streamType, PIPE_TYPE_ASYNC);
        }
    }
    return completed;
}

// Flushing completes what the nodes still held, so every synchronous frame comes back.
void expectSyncAccount(const Fed& fed, const Completed& completed, const LibraryReturns& returns)
    KIV_REQUIRES(returns.mutex) {
    for (PipeLineType type : {PIPE_TYPE_PREVIEW, PIPE_TYPE_CAPTURE}) {
        SCOPED_TRACE(::testing::Message() << "type " << type);
        EXPECT_EQ(countOf(fed.refused, type), 0);
        EXPECT_EQ(countOf(completed.all, type), countOf(fed.enqueued, type));
        EXPECT_EQ(countOf(completed.cancelled, type), countOf(fed.cancelled, type));
        const auto cameras = completed.cameras.find(type);
        ASSERT_NE(cameras, completed.cameras.end());
        EXPECT_EQ(cameras->second, (std::set<uint8_t>{0, 1}));
    }
    EXPECT_EQ(returns.syncInputs, 0);
}

// The library hands every asynchronous HAL buffer back; each open-gate frame becomes a copy that
// completes, or is dropped (queue full, or at stop) and handed back.
void expectAsyncAccount(const Fed& fed, const Completed& completed, const LibraryReturns& returns,
                        int queueDrops, bool drained) KIV_REQUIRES(returns.mutex) {
    const int enqueued = countOf(fed.enqueued, PIPE_TYPE_ASYNC);
    const int refused = countOf(fed.refused, PIPE_TYPE_ASYNC);
    const int done = countOf(completed.all, PIPE_TYPE_ASYNC);
    const int accepted = enqueued - refused;
    const int gated = accepted - returns.copiesMade;
    EXPECT_EQ(returns.asyncInputs, accepted);
    EXPECT_GE(returns.copiesMade, 1);
    EXPECT_GE(gated, 0);
    EXPECT_EQ(done + returns.copiesDropped, returns.copiesMade);
    if (drained) {
        EXPECT_EQ(returns.copiesDropped, queueDrops);
    }
    EXPECT_EQ(enqueued, done + gated + refused + returns.copiesDropped);
}

TEST_P(SessionEndToEndTest, EveryEnqueuedBufferIsAccountedFor) {
    const RunCase& c = GetParam();
    LibraryReturns returns;
    observeLibraryReturns(returns);
    slowDownStages(c);

    std::shared_ptr<CameraSession> session = CameraSession::createSession(kStreams, 1);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->name(), "preview_capture_fd");
    session->mCallback = hal.callback();
    ASSERT_TRUE(session->start());
    const Fed fed = feed(hal, *session, c);

    int queueDrops = 0;
    if (c.drainBeforeStop) {
        ASSERT_TRUE(waitForEveryFrame(hal, returns, c.framesPerType));
        queueDrops = static_cast<int>(log.count("async queue full"));
    }
    EXPECT_FALSE(session->stop());
    session.reset();

    // Teardown joined every node and worker: the account is final.
    const Completed completed = collect(hal);
    MutexLock lock(returns.mutex);
    expectSyncAccount(fed, completed, returns);
    expectAsyncAccount(fed, completed, returns, queueDrops, c.drainBeforeStop);

    EXPECT_EQ(host::buffersOutstanding(), 0u);
    EXPECT_EQ(host::bufferStats().refusedReturns, 0u) << "a buffer was handed back twice";
    EXPECT_EQ(host::liveNodeCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Runs, SessionEndToEndTest,
                         ::testing::Values(RunCase{"DrainedBeforeStop", 40, 4, true, false},
                                           RunCase{"StoppedWhileBusy", 40, 3, false, false},
                                           RunCase{"StoppedWithJobsQueued", 40, 5, false, true}),
                         [](const ::testing::TestParamInfo<RunCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace kiv::test
