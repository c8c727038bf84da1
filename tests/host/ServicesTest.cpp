/*
 * Drives framework entry points such as ParamSet, CameraUtils, BufferManager and gKivMsgBus, then
 * checks through host:: functions what the host services recorded, logged or hold. That state is
 * shared by the whole process, so the fixture resets it around each test and creates the buffer
 * manager after the reset, which leaves none. The tests cover the record of parameter calls and
 * its bound, the autofocus marker, the debug dump and the reset itself.
 */
#include <gtest/gtest.h>

#include <vector>

#include "framework/BufferManager.h"
#include "framework/CameraUtils.h"
#include "framework/ConfigurationManager.h"
#include "framework/KivMsgBus.h"
#include "framework/Node.h"
#include "framework/ParamSet.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostProperties.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostConfig.h"
#include "host/services/HostNodes.h"
#include "host/services/HostParams.h"
#include "host/services/HostUtils.h"

namespace kiv {
namespace {

class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: a reset removes the buffer manager, so creating it first would leave
        // getInstance() null for the tests that dereference it.
        host::resetHost();
        // As the framework does at start-up; the library itself calls it only in start().
        BufferManager::createInstance();
    }
    // Leaves no state behind for other tests that run in the same process.
    void TearDown() override { host::resetHost(); }
};

TEST_F(ServicesTest, ParamSetRecordsCallsWithTheirValues) {
    uint32_t flag[4] = {0, 0, 1, 0};
    uint64_t zero = 0;
    ParamSet::erase(3, 14, 0xFFFFFFFF);
    ParamSet::setParam(0, 1, 0, 2054, flag);
    setPsParam(4, 0, 0, 65640, &zero);
    // A null value is still recorded as a call, with hasValue false. That tells it apart from the
    // setPsParam call above, which passes a real value that happens to be 0.
    ParamSet::setParam(0, 1, 0, 7, nullptr);

    const std::vector<host::ParamCall> calls = host::paramCalls();
    // An assertion, not an expectation, because the indexing below would read past the end of a
    // shorter record.
    ASSERT_EQ(calls.size(), 4u);
    using Kind = host::ParamCall::Kind;
    EXPECT_EQ(calls[0].kind, Kind::Erase);
    EXPECT_EQ(calls[0].index, 3u);
    EXPECT_EQ(calls[0].pipeType, 14);
    EXPECT_EQ(calls[0].key, 0xFFFFFFFFu);
    EXPECT_EQ(calls[1].kind, Kind::SetParam);
    EXPECT_EQ(calls[1].paramId, 2054u);
    EXPECT_TRUE(calls[1].hasValue);
    EXPECT_EQ(calls[1].words, (std::array<uint32_t, 4>{0, 0, 1, 0}));
    EXPECT_EQ(calls[2].kind, Kind::SetPsParam);
    EXPECT_EQ(calls[2].index, 4u);
    EXPECT_EQ(calls[2].paramId, 65640u);
    EXPECT_TRUE(calls[2].hasValue);
    EXPECT_EQ(calls[2].value64, 0u);
    EXPECT_FALSE(calls[3].hasValue);
    host::clearParamCalls();
    EXPECT_TRUE(host::paramCalls().empty());
}

// However many calls a long run makes, the record keeps only the most recent ones.
TEST_F(ServicesTest, ParamSetRecordStaysBounded) {
    constexpr unsigned int kExtra = 10;
    for (unsigned int i = 0; i < host::kParamCallHistory + kExtra; ++i) {
        // The loop counter goes in as the index, so a recorded entry tells which call it came
        // from.
        ParamSet::erase(i, 0, 0);
    }
    const std::vector<host::ParamCall> calls = host::paramCalls();
    ASSERT_EQ(calls.size(), host::kParamCallHistory);
    // With 10 calls too many, those with index 0 to 9 have dropped out, and the oldest one kept
    // has index 10.
    EXPECT_EQ(calls.front().index, kExtra);
    EXPECT_EQ(calls.back().index, host::kParamCallHistory + kExtra - 1);
    // The count covers the dropped calls too, so it exceeds the size of the record until a clear
    // sets it back to 0.
    EXPECT_EQ(host::paramCallCount(), host::kParamCallHistory + kExtra);
    host::clearParamCalls();
    EXPECT_EQ(host::paramCallCount(), 0u);
}

TEST_F(ServicesTest, AfMarkerIsVisibleAndStaysInsideTheBuffer) {
    struct Case {
        const char* name;
        int width, height;
        uint32_t size;  // bytes the buffer holds (may be less than the frame)
    };
    // A full 64x48 frame takes 64 * 48 * 3 / 2 = 4608 bytes. "Truncated" claims that geometry but
    // holds 100 bytes, and "NoGeometry" has bytes but no width or height.
    for (const Case& c : {Case{"Frame", 64, 48, 64 * 48 * 3 / 2}, Case{"Truncated", 64, 48, 100},
                          Case{"Tiny", 4, 4, 16}, Case{"NoGeometry", 0, 0, 24}}) {
        // The fill value must differ from kAfMarkerLuma, or the count below would find markers in
        // an untouched image.
        std::vector<unsigned char> image(c.size, 16);
        buffer_desc_t desc;
        Buffer buffer;
        buffer.mDesc = &desc;
        desc.width = c.width;
        desc.height = c.height;
        desc.size = c.size;
        desc.vaddr = image.data();
        CameraUtils::wm_mark_af_region(image.data(), &buffer);  // ASan checks the bounds
        EXPECT_NE(std::count(image.begin(), image.end(), host::kAfMarkerLuma), 0) << c.name;
    }
    // The full frame gets the whole square at its centre.
    std::vector<unsigned char> image(64 * 48 * 3 / 2, 16);
    buffer_desc_t desc;
    Buffer buffer;
    buffer.mDesc = &desc;
    desc.width = 64;
    desc.height = 48;
    desc.size = static_cast<uint32_t>(image.size());
    CameraUtils::wm_mark_af_region(image.data(), &buffer);
    // Counting over the whole buffer also shows that nothing outside the square was marked.
    EXPECT_EQ(std::count(image.begin(), image.end(), host::kAfMarkerLuma),
              host::kAfMarkerSide * host::kAfMarkerSide);
    // Row 24, column 32 is the centre of the 64x48 frame: byte 24 * 64 + 32 = 1568.
    EXPECT_EQ(image[24 * 64 + 32], host::kAfMarkerLuma);

    host::LogCapture capture;
    CameraUtils::wm_mark_af_region(nullptr, &buffer);
    EXPECT_TRUE(capture.contains("no image to mark"));
    // Four cases, the full frame and the null image make six, so a call that marks nothing counts
    // as well.
    EXPECT_EQ(host::markAfRegionCalls(), 6);
}

TEST_F(ServicesTest, DumpDebugInfoWritesBuffersAndNodesAtLevelThree) {
    // Holding the pointer keeps the node alive until the dump has listed it.
    std::shared_ptr<Node> node = NodeCreator::createEntity("passthrough", "isp0");
    Buffer* buffer = nullptr;
    BufferManager::getInstance()->getBuffer(BUFFER_USAGE_STREAM, 2, 2, buffer, false);
    host::LogCapture capture;
    CameraUtils::DumpDebugInfo();
    const auto buffers = capture.find("buffers outstanding: imported 0 pooled 1");
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].level, 3);
    EXPECT_TRUE(capture.contains("live nodes: 1 [passthrough:isp0]"));
    EXPECT_EQ(host::dumpDebugInfoCalls(), 1);
    // Uses the same usage and flag as the getBuffer call above.
    BufferManager::getInstance()->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
}

TEST_F(ServicesTest, ResetReturnsEveryServiceToItsDefaults) {
    host::setMultiNodeBypass("async_FaceDetect");
    // Proves that the setting took hold, so the empty string after the reset means something.
    EXPECT_EQ(CameraUtils::MultiNodeBypass(), "async_FaceDetect");
    host::HostConfig config;
    config.priority = "default";
    host::setConfig(config);
    host::setConfigStoreAvailable(false);
    // Deliberately not returned: the reset has to bring the outstanding count back to 0 by itself.
    // It is taken before the manager is made absent, because the call goes through getInstance().
    Buffer* leaked = nullptr;
    BufferManager::getInstance()->getBuffer(BUFFER_USAGE_STREAM, 2, 2, leaked, false);
    host::setBufferManagerPresence(host::BufferManagerPresence::Absent);
    ParamSet::erase(0, 0, 0);
    // The factory yields no node, which is enough here because the test looks only at whether the
    // type is registered.
    host::registerNodeType(
        "custom", [](const std::string&, const std::string&) { return std::unique_ptr<Node>(); });
    host::setNodeCost("isp0", 100);
    host::setProperty("persist.vendor.cam.kivbypass", "x");
    gKivMsgBus.registerEvent(
        GLOBAL_EVENT_SDK_FLAG, [](KivGlobalMsg_t&, void*) {}, nullptr);

    host::resetHost();

    EXPECT_EQ(CameraUtils::MultiNodeBypass(), "");
    ASSERT_NE(ConfigurationManager::getInstance(), nullptr);
    EXPECT_EQ(ConfigurationManager::getInstance()->matchPriority(), "");
    // No buffer manager until the framework creates one.
    EXPECT_EQ(BufferManager::getInstance(), nullptr);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
    EXPECT_TRUE(host::paramCalls().empty());
    EXPECT_FALSE(host::isNodeTypeRegistered("custom"));
    // The reset drops added types but keeps this one available.
    EXPECT_TRUE(host::isNodeTypeRegistered("passthrough"));
    EXPECT_EQ(host::nodeCost("isp0"), 0);
    // The second argument is the fallback, so "0" instead of "x" shows that the property is no
    // longer set.
    EXPECT_EQ(host::getProperty("persist.vendor.cam.kivbypass", "0"), "0");
    EXPECT_EQ(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG), 0u);
}

}  // namespace
}  // namespace kiv
