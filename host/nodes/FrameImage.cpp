/*
 * Lays matrix views over the memory of NV12 buffers and resizes between two such frames.
 * requestImage picks the buffer and leaves the checks to frameImage, which fills in the views only
 * once all of them pass. The views do not own the pixels, so the buffer must outlive them.
 */
#include "host/nodes/FrameImage.h"

#include <opencv2/imgproc.hpp>

namespace kiv::host {

bool frameImage(Buffer* buffer, FrameImage& image) {
    if (buffer == nullptr || buffer->mDesc == nullptr || buffer->mDesc->vaddr == nullptr) {
        return false;
    }
    const buffer_desc_t& desc = *buffer->mDesc;
    if (desc.width <= 0 || desc.height <= 0 || desc.width % 2 != 0 || desc.height % 2 != 0) {
        return false;
    }
    // A 640x480 frame has 307200 luma bytes and needs 460800 in all; its chroma view starts at
    // byte 307200.
    const size_t lumaBytes = static_cast<size_t>(desc.width) * static_cast<size_t>(desc.height);
    if (desc.size < lumaBytes * 3 / 2) {
        return false;
    }
    image.buffer = buffer;
    image.width = desc.width;
    image.height = desc.height;
    image.planes = cv::Mat(desc.height * 3 / 2, desc.width, CV_8UC1, desc.vaddr);
    image.luma = image.planes.rowRange(0, desc.height);
    image.chroma = cv::Mat(desc.height / 2, desc.width / 2, CV_8UC2, desc.vaddr + lumaBytes);
    return true;
}

bool requestImage(const passerRequest& request, FrameImage& image) {
    Buffer* buffer = !request.mOutputBuffers.empty()  ? request.mOutputBuffers.front()
                     : !request.mInputBuffers.empty() ? request.mInputBuffers.front()
                                                      : nullptr;
    return frameImage(buffer, image);
}

void resizeFrame(const FrameImage& from, FrameImage& to) {
    const int interpolation = to.width < from.width ? cv::INTER_AREA : cv::INTER_LINEAR;
    // Passing the target's own size makes cv::resize keep the target's memory, so the pixels land
    // in the buffer behind it.
    cv::resize(from.luma, to.luma, to.luma.size(), 0, 0, interpolation);
    cv::resize(from.chroma, to.chroma, to.chroma.size(), 0, 0, interpolation);
}

}  // namespace kiv::host
