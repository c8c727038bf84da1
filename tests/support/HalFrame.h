#pragma once

// One frame as a HAL hands it to the library: the entry that describes it and the memory behind
// it, which the HAL owns. Header-only, without the test framework, so that the fuzz targets use
// it too.

#include <cstdint>
#include <vector>

#include "framework/Buffer.h"

namespace kiv::test {

struct HalFrame {
    GraphicBufferEntry entry;
    std::vector<unsigned char> pixels;

    // Describes a whole `width` x `height` NV21 frame (width * height * 3 / 2 bytes, filled with
    // `pattern`) of camera `cameraId`; every other field of the entry is cleared. Returns the
    // entry.
    GraphicBufferEntry* fill(int32_t frameId, uint8_t cameraId, int32_t width, int32_t height,
                             unsigned char pattern) {
        const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
        if (pixels.size() != bytes) {
            pixels.assign(bytes, pattern);
        }
        entry = GraphicBufferEntry();
        entry.fd = 100 + frameId % 1000;
        entry.size = static_cast<uint32_t>(bytes);
        entry.vaddr = pixels.data();
        entry.width = width;
        entry.height = height;
        entry.format = 35;
        entry.cameraId = cameraId;
        entry.frameId = frameId;
        return &entry;
    }
};

}  // namespace kiv::test
