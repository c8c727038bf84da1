// Returns every host service to its defaults.

#include "framework/KivMsgBus.h"
#include "host/platform/HostProperties.h"
#include "host/platform/HostTrace.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostConfig.h"
#include "host/services/HostNodes.h"
#include "host/services/HostParams.h"
#include "host/services/HostUtils.h"

namespace kiv::host {

void resetCameraUtils();

void resetHost() {
    setConfigStoreAvailable(true);
    clearConfig();
    resetBufferManager();
    clearParamCalls();
    resetCameraUtils();
    // Types added with addBuiltinNodeType come back as well, while those from registerNodeType go,
    // even where they had replaced a built-in one.
    resetNodeRegistry();
    // Clearing the costs also starts a new cost generation, so a cost cached by a node earlier is
    // looked up again.
    resetNodeSettings();
    setOrphanCompletionHook(nullptr);
    gKivMsgBus.eraseEvent(GLOBAL_EVENT_SDK_FLAG);
    clearProperties();
    refreshTraceTags();
    stopTraceRecording();
    clearTraceEvents();
    setTraceEventLimit(kTraceEventLimit);
}

}  // namespace kiv::host
