#pragma once

// Frame buffers of the buffer manager and the caller's description of them.

#include <cstdint>
#include <vector>

#include "framework/ConfigRecords.h"

namespace kiv {

enum buffer_usage_t : int32_t {
    BUFFER_USAGE_NONE = 0,
    BUFFER_USAGE_INTERNAL = 1,
    BUFFER_USAGE_STREAM = 2,
};

// The caller's description of one frame buffer; the memory behind `vaddr` is the caller's.
struct GraphicBufferEntry {
    int32_t fd = -1;
    uint32_t size = 0;
    unsigned char* vaddr = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0;
    uint8_t cameraId = 0;
    int32_t frameId = 0;
    int32_t frameType = 0;
    uint64_t meta0 = 0;
    uint64_t meta1 = 0;
    uint64_t meta2 = 0;
    uint64_t meta3 = 0;
    int32_t streamType = 0;
};

// The frame properties of a buffer.
struct buffer_desc_t {
    int32_t fd = -1;
    uint64_t graphicHandle = 0;
    uint32_t size = 0;
    unsigned char* vaddr = nullptr;
    uint8_t cameraId = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0;
    int32_t frameId = 0;
    int32_t frameType = 0;
    uint64_t meta0 = 0;
    uint64_t meta1 = 0;
    uint64_t meta2 = 0;
    uint64_t meta3 = 0;
    std::vector<kiv_info_t> infos;
    int32_t streamType = 0;
};

// A buffer owned by the buffer manager, which makes and frees it. The library reads `mDesc` and
// `mEntry` only.
struct Buffer {
    buffer_desc_t* mDesc = nullptr;
    GraphicBufferEntry* mEntry = nullptr;
};

}  // namespace kiv
