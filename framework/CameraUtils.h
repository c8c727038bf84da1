#pragma once

#include <string>

#include "framework/Buffer.h"

namespace kiv {

class CameraUtils {
public:
    // Writes the framework's state to the log.
    static void DumpDebugInfo();
    // Names of bypassed nodes; empty when none is set.
    static std::string MultiNodeBypass();
    // Marks the autofocus region in the image at `data`.
    static void wm_mark_af_region(unsigned char* data, Buffer* buffer);
};

}  // namespace kiv
