#pragma once

// What the image nodes found and used, kept for the tools: the results each node computed per
// frame (face rectangles, encoded sizes) and, for each result a node received and applied, the
// frame it was computed on and the frame it was applied to. Recording is off by default and
// costs one atomic load per result then. Thread-safe; the recorder's lock is never held while
// anything else is called.

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::host {

struct FaceRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Marks a FaceResult, so that a receiver can tell it from the data of other results.
constexpr uint32_t kFaceResultTag = 0x46414345;  // "FACE"

// The result a facedetect node reports (ResultMsg::data points at one for the duration of the
// delivery; ResultMsg::value is the number of faces). Rectangles are in the coordinates of the
// frame they were found in, whose size is given.
struct FaceResult {
    uint32_t magic = kFaceResultTag;
    // The node that found the faces.
    std::string source;
    int32_t frameId = 0;
    uint8_t camera = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    std::vector<FaceRect> faces;
};

struct ComputedResult {
    std::string node;
    int32_t frameId = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    // Face rectangles (facedetect), empty for other nodes.
    std::vector<FaceRect> faces;
    bool hasFaces = false;
    // A node's scalar result (jpeg: encoded bytes), -1 when it has none.
    int64_t value = -1;
};

struct AppliedResult {
    // The node that applied it and the node that computed it.
    std::string node;
    std::string source;
    int32_t computedFrame = 0;
    int32_t appliedFrame = 0;
    // How the result reached the node: "pipeline" (directed to it as a result message) or
    // "board" (read from the face board, FaceBoard.h).
    std::string via;
    // The rectangles as applied, in the applied frame's coordinates.
    std::vector<FaceRect> faces;
};

void startResultRecording();
void stopResultRecording();
bool resultRecording();
void recordComputed(ComputedResult result);
void recordApplied(AppliedResult result);
std::vector<ComputedResult> computedResults();
std::vector<AppliedResult> appliedResults();
// The faces computed on `frameId`, else those applied to it; false when there are none.
bool facesOfFrame(int32_t frameId, int* width, int* height, std::vector<FaceRect>* faces);
void clearResults();

}  // namespace kiv::host
