// A HAL source file includes the library's public headers first and then names its own log tag.
#include "context/PipelineContext.h"
#include "pipeline/IPipeline.h"
#include "session/CameraSession.h"

#ifdef LOG_TAG
#error "a public header of the library defines LOG_TAG"
#endif
#define LOG_TAG "VendorCameraHal"

#include <gtest/gtest.h>

namespace kiv::test {
namespace {

TEST(PublicHeaderTest, HalKeepsItsOwnLogTag) {
    EXPECT_STREQ(LOG_TAG, "VendorCameraHal");
}

}  // namespace
}  // namespace kiv::test
