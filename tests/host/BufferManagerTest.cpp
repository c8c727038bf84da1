#include <gtest/gtest.h>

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
};

TEST_F(BufferManagerTest, ImportWrapsTheEntryWithoutCopying) {
    unsigned char pixels[64] = {};
    GraphicBufferEntry entry;
    entry.fd = 7;
    entry.size = sizeof(pixels);
    entry.vaddr = pixels;
    entry.width = 8;
    entry.height = 4;
    entry.cameraId = 2;
    entry.frameId = 41;
    entry.frameType = 3;
    entry.streamType = 1;
    Buffer* buffer = nullptr;
    BufferManager* manager = BufferManager::getInstance();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->importBuffer(&entry, buffer), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->mEntry, &entry);
    EXPECT_EQ(buffer->mDesc->vaddr, pixels);
    EXPECT_EQ(buffer->mDesc->fd, 7);
    EXPECT_EQ(buffer->mDesc->size, sizeof(pixels));
    EXPECT_EQ(buffer->mDesc->cameraId, 2);
    EXPECT_EQ(buffer->mDesc->frameId, 41);
    EXPECT_EQ(buffer->mDesc->frameType, 3);
    EXPECT_EQ(host::bufferStats().importedOutstanding, 1u);
    EXPECT_EQ(manager->returnBuffer(buffer, BUFFER_USAGE_STREAM, false), 0);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

}  // namespace
}  // namespace kiv
