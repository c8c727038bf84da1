#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "framework/KivMsgBus.h"
#include "host/platform/HostProperties.h"
#include "host/services/HostNodes.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/CompletionRecorder.h"
#include "tests/support/HalHarness.h"

namespace kiv::test {
namespace {

using nlohmann::json;

const std::vector<stream_t> kOneStream = {{0, 64, 48, 35, 0}};

json node(const std::string& id, bool root, bool runInline, bool sink) {
    json made = {{"type", "passthrough"}, {"id", id}};
    json params = json::object();
    if (root) {
        params[id] = 0;
    }
    if (runInline) {
        params["inline"] = true;
    }
    made["params"] = params;
    made[sink ? "inputs" : "outputs"] = json::array({sink ? "in" : "out"});
    return made;
}

// root -> sink, both threaded or both inline, root serving camera 0.
json chain(const std::string& name, const std::string& stream, bool runInline) {
    return {{"name", name},
            {"id", name + "_id"},
            {"stream", stream},
            {"rootNodes", json::array({name + "_root"})},
            {"nodes", json::array({node(name + "_root", true, runInline, false),
                                   node(name + "_sink", false, runInline, true)})},
            {"links", json::array({{{"srcNode", name + "_root"},
                                    {"srcPort", "out"},
                                    {"dstNode", name + "_sink"},
                                    {"dstPort", "in"}}})}};
}

struct StopCase {
    const char* name;
    const char* stream;
    PipeLineType type;
    bool runInline;
    uint8_t camera;  // 0 is served; any other camera reaches no node
};

class StopContractTest : public HostFixture, public ::testing::WithParamInterface<StopCase> {};

// Whatever thread a completion runs on, stop() returns only once it has left the HAL's
// callback, and no completion enters the callback afterwards; nothing is lost.
TEST_P(StopContractTest, NoCallbackRunsOnceStopReturns) {
    const StopCase& c = GetParam();
    load(configJson({sessionJson("s", kOneStream, {"p"})},
                    json::array({chain("p", c.stream, c.runInline)})));
    host::setProperty("persist.vendor.cam.kivbypass", "async_FaceDetect");
    // The node a completion is blocked in cannot finish its flush; do not wait long for it.
    host::setNodeFlushTimeout(std::chrono::milliseconds(20));
    std::shared_ptr<CameraSession> session = CameraSession::createSession(kOneStream, 0);
    ASSERT_TRUE(session);
    // Holds the first completion until released, and counts what it sees once stop() returned.
    CompletionRecorder blocking(CompletionRecorder::Options::holdingFirst());
    session->mCallback = blocking.callback();
    ASSERT_TRUE(session->start());
    for (int32_t frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(session->enqueueBuffer(c.type, hal.makeEntry(frame, c.camera), nullptr), 0);
    }
    ASSERT_TRUE(blocking.waitEntered());

    std::future<int> stopped = std::async(std::launch::async, [&] {
        session->stop();
        blocking.close();
        return blocking.activeCount();
    });
    // A stop that does not wait for the callback returns while it is still blocked.
    const bool returnedEarly =
        stopped.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    blocking.release();
    EXPECT_FALSE(returnedEarly);
    EXPECT_EQ(stopped.get(), 0);

    session.reset();
    EXPECT_EQ(blocking.lateCount(), 0);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StopContractTest,
    ::testing::Values(StopCase{"DirectThreaded", "preview_stream", PIPE_TYPE_PREVIEW, false, 0},
                      StopCase{"AsyncInline", "async_stream", PIPE_TYPE_ASYNC, true, 0},
                      StopCase{"AsyncThreaded", "async_stream", PIPE_TYPE_ASYNC, false, 0},
                      StopCase{"AsyncReachingNoNode", "async_stream", PIPE_TYPE_ASYNC, false, 7}),
    [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

class DeviceBoundaryTest : public HostFixture {};

// A completion after stop, on the HAL's own thread (a cancelled frame is refused once stopped,
// so take the direct entry), goes back to the buffer manager with one line, however many come.
TEST_F(DeviceBoundaryTest, CompletionsAfterStopAreHandedBackWithOneLine) {
    load(configJson({sessionJson("s", kOneStream, {"p"})},
                    json::array({chain("p", "preview_stream", true)})));
    std::shared_ptr<CameraSession> session = startedSession(kOneStream);
    ASSERT_TRUE(session);
    std::shared_ptr<PipelineContext> ctx = session->pipelineContexts().at(PIPE_TYPE_PREVIEW);
    session->stop();
    for (int i = 0; i < 3; ++i) {
        Buffer* buffer = nullptr;
        ASSERT_EQ(BufferManager::getInstance()->getBuffer(BUFFER_USAGE_STREAM, 8, 8, buffer, false),
                  0);
        ctx->mCallback(PIPE_TYPE_PREVIEW, buffer, nullptr);
    }
    EXPECT_EQ(hal.count(), 0u);
    EXPECT_EQ(log.count("reached no callback: the session is stopped"), 1u);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

// Stopping one session leaves another session's face-detection gate following the bus.
TEST_F(DeviceBoundaryTest, StoppingOneSessionKeepsAnotherSessionsGate) {
    const std::vector<stream_t> other = {{0, 32, 32, 35, 0}};
    load(configJson(
        {sessionJson("a", kOneStream, {"pa"}), sessionJson("b", other, {"pb"})},
        json::array({chain("pa", "async_stream", true), chain("pb", "async_stream", true)})));
    std::shared_ptr<CameraSession> a = startedSession(kOneStream);
    std::shared_ptr<CameraSession> b = startedSession(other);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 2u);
    std::shared_ptr<PipelineContext> bCtx = b->pipelineContexts().at(PIPE_TYPE_ASYNC);

    // b's first frame closes its gate (the bypass list does not name the face detector).
    ASSERT_EQ(b->enqueueBuffer(PIPE_TYPE_ASYNC, hal.makeEntry(1, 0), nullptr), 0);
    ASSERT_TRUE(hal.waitForCount(1));
    ASSERT_EQ(bCtx->fdStatusFlag(), 1);

    a->stop();
    EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 1u);
    KivGlobalMsg_t done{"FdSDKFlag", {1}};
    gKivMsgBus.notifyMessage(GLOBAL_EVENT_SDK_FLAG, done);
    EXPECT_EQ(bCtx->fdStatusFlag(), 0);
    ASSERT_EQ(b->enqueueBuffer(PIPE_TYPE_ASYNC, hal.makeEntry(2, 0), nullptr), 0);
    EXPECT_TRUE(hal.waitForCount(2));

    b->stop();
    EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 0u);
}

// An asynchronous context's listener leaves the global bus also when its session is destroyed
// without stop, so the bus does not grow with every session a HAL drops without stopping it.
TEST_F(DeviceBoundaryTest, DestroyWithoutStopLeavesNoListenerOnTheBus) {
    load(configJson({sessionJson("s", kOneStream, {"p"})},
                    json::array({chain("p", "async_stream", true)})));
    for (int i = 0; i < 3; ++i) {
        std::shared_ptr<CameraSession> session = startedSession(kOneStream);
        ASSERT_TRUE(session);
        ASSERT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 1u);
    }
    EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 0u);
}

// A null context is refused with one line and changes nothing; the session still works.
TEST_F(DeviceBoundaryTest, NullContextIsRefused) {
    load(configJson({sessionJson("s", kOneStream, {"p"})},
                    json::array({chain("p", "preview_stream", true)})));
    std::shared_ptr<CameraSession> session = CameraSession::createSession(kOneStream, 0);
    ASSERT_TRUE(session);
    session->addPipelineContext(nullptr);
    session->removePipelineContext(nullptr);
    EXPECT_EQ(log.count("pipeline is Null, return error"), 2u);
    EXPECT_EQ(session->pipelineContexts().size(), 1u);
    session->mCallback = hal.callback();
    ASSERT_TRUE(session->start());
    EXPECT_EQ(session->enqueueBuffer(PIPE_TYPE_PREVIEW, hal.makeEntry(1, 0), nullptr), 0);
    EXPECT_EQ(hal.count(), 1u);
    EXPECT_FALSE(session->stop());
}

// Asynchronous frames as cameras deliver them: padded rows, a stride wider than the image and
// odd sizes rounded up hold more than width x height x 3/2 bytes, and the copy takes them whole.
// A buffer manager that does not state the fresh buffer's capacity (size 0) is trusted.
struct CopyCase {
    const char* name;
    int32_t width;
    int32_t height;
    uint32_t bytes;
    bool capacityUnstated;
};

class AsyncCopyCapacityTest : public HostFixture, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(AsyncCopyCapacityTest, WholeFrameIsCopied) {
    const CopyCase& c = GetParam();
    const std::vector<stream_t> streams = {
        {0, static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height), 35, 0}};
    load(configJson({sessionJson("s", streams, {"p"})},
                    json::array({chain("p", "async_stream", true)})));
    host::setGotBufferSizeUnstated(c.capacityUnstated);
    std::vector<unsigned char> pixels(c.bytes);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<unsigned char>(i % 251);
    }
    GraphicBufferEntry entry;
    entry.size = c.bytes;
    entry.vaddr = pixels.data();
    entry.width = c.width;
    entry.height = c.height;
    entry.frameId = 7;

    std::promise<bool> copied;
    std::shared_ptr<CameraSession> session = CameraSession::createSession(streams, 0);
    ASSERT_TRUE(session);
    session->mCallback = [&](PipeLineType, Buffer* buffer, void*) {
        const buffer_desc_t& desc = *buffer->mDesc;
        copied.set_value(desc.size == c.bytes &&
                         memcmp(desc.vaddr, pixels.data(), pixels.size()) == 0);
        BufferManager::getInstance()->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
    };
    ASSERT_TRUE(session->start());
    ASSERT_EQ(session->enqueueBuffer(PIPE_TYPE_ASYNC, &entry, nullptr), 0);
    std::future<bool> done = copied.get_future();
    ASSERT_TRUE(boundedWait(done));
    EXPECT_TRUE(done.get()) << "the copy differs from the frame";
    EXPECT_EQ(log.count("new buf too small"), 0u);
    session->stop();
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AsyncCopyCapacityTest,
    ::testing::Values(CopyCase{"Stride1344Rows736", 1280, 720, 1344 * 736 * 3 / 2, false},
                      CopyCase{"Stride4032", 4000, 3000, 4032 * 3000 * 3 / 2, false},
                      CopyCase{"OddSizeRoundedUp", 33, 25, 34 * 26 * 3 / 2, false},
                      CopyCase{"PlainCapacityUnstated", 64, 48, 64 * 48 * 3 / 2, true},
                      CopyCase{"PaddedCapacityUnstated", 1280, 720, 1344 * 736 * 3 / 2, true}),
    [](const ::testing::TestParamInfo<CopyCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kiv::test
