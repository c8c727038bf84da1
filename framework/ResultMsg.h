#pragma once

#include <cstdint>

namespace kiv {

enum ResultEvent : int32_t {
    ResultReady = 0,
    ResultError = 1,
    ResultMeta = 2,
    ResultPartial = 3,
    ResultShutter = 4,
    ResultForward = 5,
    ResultDirected = 6,
};

// A result that a node reports through its result listener.
struct ResultMsg {
    ResultEvent event = ResultReady;
    // Id of the node the result is meant for, NUL-terminated.
    char direction[64] = {};
    uint64_t msgType = 0;
    int32_t frameId = 0;
    int32_t value = 0;
    void* data = nullptr;
};

}  // namespace kiv
