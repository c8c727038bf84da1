// A camera HAL's source file: the library's interface and the framework declarations next to the
// platform's own log, property and trace headers, in the order KIV_PLATFORM_HEADERS_FIRST picks.
// It must compile with -Wall -Werror either way: no header of ours defines what those define.

#define LOG_TAG "KivHal"
#define ATRACE_TAG (ATRACE_TAG_CAMERA | ATRACE_TAG_HAL)

#if KIV_PLATFORM_HEADERS_FIRST
#include <cutils/properties.h>
#include <cutils/trace.h>
#include <log/log.h>
#endif

#include "context/PipelineContext.h"
#include "framework/BufferManager.h"
#include "framework/CameraUtils.h"
#include "framework/ConfigurationManager.h"
#include "framework/KivMsgBus.h"
#include "framework/Log.h"
#include "framework/Node.h"
#include "framework/ParamSet.h"
#include "pipeline/IPipeline.h"
#include "session/CameraSession.h"

#if !KIV_PLATFORM_HEADERS_FIRST
#include <cutils/properties.h>
#include <cutils/trace.h>
#include <log/log.h>
#endif

// What a HAL does with both: the platform's macros and the library's types side by side.
int halOpen(char (&value)[PROPERTY_VALUE_MAX]) {
    ATRACE_BEGIN("halOpen");
    property_get("persist.vendor.cam.kivbypass", value, "0");
    ALOGE("open with %s", value);
    std::shared_ptr<kiv::CameraSession> session = kiv::CameraSession::createSession({}, 0);
    ATRACE_END();
    return session ? 0 : -1;
}
