#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/MsgNotifier.h"

namespace kiv {

enum KivGlobalEvent_t : int32_t {
    // Bit pattern 0x80000000.
    GLOBAL_EVENT_SDK_FLAG = INT32_MIN,
};

struct KivGlobalMsg_t {
    std::string name;
    std::vector<int32_t> data;
};

// The framework-wide message bus.
extern MsgNotifier<KivGlobalEvent_t, KivGlobalMsg_t> gKivMsgBus;

}  // namespace kiv
