#pragma once

#include <cstdint>
#include <map>
#include <string>

// Stream type of a pipeline and of the context that holds it. 11 and 12 are never produced by
// the stream-name table.
enum PipeLineType : int32_t {
    PIPE_TYPE_PREVIEW = 0,
    PIPE_TYPE_CAPTURE = 1,
    PIPE_TYPE_CALLBACK = 2,
    PIPE_TYPE_VIDEO = 3,
    PIPE_TYPE_ASYNC = 4,
    PIPE_TYPE_REPROCESS = 5,
    PIPE_TYPE_PREVIEW_VIDEO = 6,
    PIPE_TYPE_NOZSL = 7,
    PIPE_TYPE_RAW = 8,
    PIPE_TYPE_YUV_CAPTURE = 9,
    PIPE_TYPE_RAW_VIDEO = 10,
    PIPE_TYPE_PREVIEW_RAW = 13,
    // The type reported for a context that holds no pipeline.
    PIPE_TYPE_NONE = 14,
};

namespace kiv {

// Fills `table` with the twelve stream names in their fixed insertion order. Every pipeline and
// every context keeps its own copy; lookups use the subscript, so an unknown name is added with 0.
inline void fillStreamNameTable(std::map<std::string, PipeLineType>& table) {
    table["preview_stream"] = PIPE_TYPE_PREVIEW;
    table["preview_video_stream"] = PIPE_TYPE_PREVIEW_VIDEO;
    table["capture_stream"] = PIPE_TYPE_CAPTURE;
    table["callback_stream"] = PIPE_TYPE_CALLBACK;
    table["async_stream"] = PIPE_TYPE_ASYNC;
    table["reprocess_stream"] = PIPE_TYPE_REPROCESS;
    table["video_stream"] = PIPE_TYPE_VIDEO;
    table["nozsl_stream"] = PIPE_TYPE_NOZSL;
    table["raw_stream"] = PIPE_TYPE_RAW;
    table["yuv_capture_stream"] = PIPE_TYPE_YUV_CAPTURE;
    table["raw_video_stream"] = PIPE_TYPE_RAW_VIDEO;
    table["preview_raw_stream"] = PIPE_TYPE_PREVIEW_RAW;
}

}  // namespace kiv
