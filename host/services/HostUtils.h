#pragma once

// Host controls and views of the camera utilities and the global bus, and the reset that returns
// every host service to its defaults. Thread-safe.

#include <string>

namespace kiv::host {

// What CameraUtils::MultiNodeBypass() returns; empty by default.
void setMultiNodeBypass(const std::string& names);

int dumpDebugInfoCalls();
int markAfRegionCalls();
// Side of the square that wm_mark_af_region draws, in pixels.
constexpr int kAfMarkerSide = 16;
// Luma value of the marker.
constexpr unsigned char kAfMarkerLuma = 235;

// Returns every host service to its defaults: configuration store (empty, available), buffer
// manager (all buffers freed, counters and controls cleared), parameter calls, camera-utility
// settings and counters, node registry (built-in types only) and node settings, the orphan
// completion hook, the listeners of the global bus, system properties and trace recording (and its
// limit). Call it in a test's SetUp, when no session, context or node of an earlier test is alive.
void resetHost();

}  // namespace kiv::host
