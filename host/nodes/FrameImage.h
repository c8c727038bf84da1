#pragma once

// Views of a request's NV12 frame as OpenCV matrices (no copy), for the image nodes.

#include <opencv2/core.hpp>

#include "framework/Buffer.h"
#include "framework/passerRequest.h"

namespace kiv::host {

struct FrameImage {
    Buffer* buffer = nullptr;
    int width = 0;
    int height = 0;
    // Full-size luma plane and half-size interleaved chroma plane, over the buffer's memory.
    cv::Mat luma;
    cv::Mat chroma;
    // Both planes as one single-channel matrix of height * 3 / 2 rows (cvtColor's NV12 input).
    cv::Mat planes;
};

// The NV12 view of `buffer`; false when it has no memory, odd or empty dimensions, or fewer
// than width * height * 3 / 2 bytes.
bool frameImage(Buffer* buffer, FrameImage& image);
// The request's first output buffer (else its first input buffer) as NV12.
bool requestImage(const passerRequest& request, FrameImage& image);

// Resizes the NV12 frame `from` into `to` (any sizes).
void resizeFrame(const FrameImage& from, FrameImage& to);

}  // namespace kiv::host
