// The host camera utilities and the global message bus.

#include "framework/CameraUtils.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "framework/KivMsgBus.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostNodes.h"
#include "host/services/HostUtils.h"
#include "runtime/KivLog.h"

namespace kiv {

namespace {
// The tag of this part of the host framework's log lines.
constexpr const char kHostTag[] = "HostCameraUtils";
}  // namespace

MsgNotifier<KivGlobalEvent_t, KivGlobalMsg_t> gKivMsgBus;

namespace {

Mutex gMutex;
std::string& bypass() KIV_REQUIRES(gMutex) {
    static auto* names = new std::string();
    return *names;
}
// Whether bypass() is not empty; set under gMutex.
std::atomic<bool> gBypassSet{false};
std::atomic<int> gDumpCalls{0};
std::atomic<int> gMarkCalls{0};

}  // namespace

void CameraUtils::DumpDebugInfo() {
    ++gDumpCalls;
    const host::BufferStats stats = host::bufferStats();
    const std::vector<std::string> nodes = host::liveNodes();
    KIV_LOG(kHostTag, PIPELINE_LOG_INFO,
            "buffers outstanding: imported %zu pooled %zu (imports %llu gets %llu returns %llu)",
            stats.importedOutstanding, stats.pooledOutstanding,
            static_cast<unsigned long long>(stats.imports),
            static_cast<unsigned long long>(stats.gets),
            static_cast<unsigned long long>(stats.returns));
    std::string names;
    for (const std::string& node : nodes) {
        names += names.empty() ? "" : " ";
        names += node;
    }
    KIV_LOG(kHostTag, PIPELINE_LOG_INFO, "live nodes: %zu [%s]", nodes.size(), names.c_str());
}

std::string CameraUtils::MultiNodeBypass() {
    // Asked for every asynchronous frame; with no list set (the usual case) no lock is taken.
    if (!gBypassSet.load(std::memory_order_acquire)) {
        return std::string();
    }
    MutexLock lock(gMutex);
    return bypass();
}

void CameraUtils::wm_mark_af_region(unsigned char* data, Buffer* buffer) {
    ++gMarkCalls;
    if (data == nullptr || buffer == nullptr || buffer->mDesc == nullptr) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "no image to mark (data %p buffer %p)",
                static_cast<void*>(data), static_cast<void*>(buffer));
        return;
    }
    const buffer_desc_t& desc = *buffer->mDesc;
    const int64_t size = desc.size;
    // Without a usable geometry, treat the bytes as one row.
    const int64_t width = desc.width > 0 ? std::min<int64_t>(desc.width, size) : size;
    // Only the rows that the buffer really holds.
    const int64_t height =
        std::min<int64_t>(desc.height > 0 ? desc.height : 1, width > 0 ? size / width : 0);
    if (width <= 0 || height <= 0) {
        return;
    }
    const int64_t side = std::min<int64_t>({host::kAfMarkerSide, width, height});
    const int64_t left = (width - side) / 2;
    const int64_t top = (height - side) / 2;
    for (int64_t row = top; row < top + side; ++row) {
        for (int64_t column = left; column < left + side; ++column) {
            const int64_t offset = row * width + column;
            if (offset >= 0 && offset < size) {
                data[offset] = host::kAfMarkerLuma;
            }
        }
    }
}

}  // namespace kiv

namespace kiv::host {

void setMultiNodeBypass(const std::string& names) {
    MutexLock lock(gMutex);
    bypass() = names;
    gBypassSet.store(!names.empty(), std::memory_order_release);
}

int dumpDebugInfoCalls() {
    return gDumpCalls.load();
}
int markAfRegionCalls() {
    return gMarkCalls.load();
}

void resetCameraUtils() {
    setMultiNodeBypass("");
    gDumpCalls.store(0);
    gMarkCalls.store(0);
}

}  // namespace kiv::host
