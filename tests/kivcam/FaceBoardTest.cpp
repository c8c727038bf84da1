// The face board that carries faces between pipelines: which publication a frame gets, its
// bound, and that a detector's faces go with it.

#include <gtest/gtest.h>

#include "host/nodes/FaceBoard.h"

namespace kiv::host {
namespace {

FaceResult faces(uint8_t camera, int32_t frameId, int x) {
    FaceResult result;
    result.source = "fd";
    result.camera = camera;
    result.frameId = frameId;
    result.faces.push_back({x, 0, 10, 10});
    return result;
}

class FaceBoardTest : public ::testing::Test {
protected:
    void SetUp() override { resetFaceBoard(); }
    void TearDown() override { resetFaceBoard(); }
};

TEST_F(FaceBoardTest, AFrameGetsTheNewestFacesOfItsCameraNotComputedOnALaterFrame) {
    const int detector = 0;
    publishFaces(&detector, faces(0, 10, 1));
    publishFaces(&detector, faces(1, 11, 2));
    publishFaces(&detector, faces(0, 13, 3));
    struct Case {
        uint8_t camera;
        int32_t frame;
        bool found;
        int32_t computedOn;
    };
    const Case cases[] = {
        {0, 9, false, 0},   // before any detection of camera 0
        {0, 10, true, 10},  // the frame the faces were computed on
        {0, 12, true, 10},  // frame 13's faces are of a later frame
        {0, 20, true, 13},  // the newest
        {1, 20, true, 11},  // another camera's own
        {2, 20, false, 0},  // a camera nobody detects on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("camera " + std::to_string(c.camera) + " frame " + std::to_string(c.frame));
        FaceResult got;
        ASSERT_EQ(boardFaces(c.camera, c.frame, &got), c.found);
        if (c.found) {
            EXPECT_EQ(got.frameId, c.computedOn);
            EXPECT_EQ(got.camera, c.camera);
        }
    }
}

TEST_F(FaceBoardTest, KeepsTheLastPublicationsPerCameraAndDropsThoseOfAGoneDetector) {
    const int first = 0;
    const int second = 0;
    for (int32_t frame = 1; frame <= static_cast<int32_t>(3 * kFaceBoardDepth); ++frame) {
        publishFaces(&first, faces(0, frame, frame));
    }
    EXPECT_EQ(boardSize(), kFaceBoardDepth);
    FaceResult got;
    // The oldest kept publication is the bound's.
    EXPECT_FALSE(boardFaces(0, static_cast<int32_t>(2 * kFaceBoardDepth), &got));
    EXPECT_TRUE(boardFaces(0, static_cast<int32_t>(2 * kFaceBoardDepth) + 1, &got));
    publishFaces(&second, faces(1, 5, 0));
    withdrawFaces(&first);
    EXPECT_EQ(boardSize(), 1u);
    EXPECT_FALSE(boardFaces(0, 1000, &got));
    EXPECT_TRUE(boardFaces(1, 1000, &got));
    resetFaceBoard();
    EXPECT_EQ(boardSize(), 0u);
    EXPECT_FALSE(boardFaces(1, 1000, &got));
}

}  // namespace
}  // namespace kiv::host
