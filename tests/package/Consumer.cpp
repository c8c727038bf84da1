// Runs one frame through a session of the installed library on the host framework: loads a
// one-pipeline configuration into the store, creates and starts the session, enqueues a preview
// frame and waits until it comes back through the completion callback. Exits 0 when it did and
// the buffer manager holds no buffer afterwards.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/BufferManager.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostConfig.h"
#include "session/CameraSession.h"

namespace {

// The stream entry in kConfig writes 640, 480 and 35 out again, since a raw string cannot refer to
// these constants. Change both places together.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFormat = 35;
constexpr int kFrameId = 7;

// The number under the node's own id in params is the camera isp0 serves as a root, so it has to
// equal the cameraId set on the buffer entry below; both are 0.
const char* const kConfig = R"({
  "priority": "default",
  "priorities": [ { "name": "default" } ],
  "sessions": [
    { "name": "consumer_preview", "modes": [0],
      "streams": [ { "dir": 0, "width": 640, "height": 480, "fmt": 35 } ],
      "pipelines": ["preview"] } ],
  "pipelines": [
    { "name": "preview", "type": "realtime", "id": "p0", "stream": "preview_stream",
      "rootNodes": ["isp0"],
      "nodes": [
        { "type": "passthrough", "id": "isp0", "outputs": ["out"], "params": { "isp0": 0 } },
        { "type": "passthrough", "id": "display0", "inputs": ["in"] } ],
      "links": [ { "srcNode": "isp0", "srcPort": "out", "dstNode": "display0", "dstPort": "in" } ] } ]
})";

int fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    const kiv::host::LoadResult loaded = kiv::host::loadConfigText(kConfig, "consumer.json");
    if (!loaded.ok) {
        for (const std::string& error : loaded.errors) {
            std::fprintf(stderr, "%s\n", error.c_str());
        }
        return fail("the configuration was refused");
    }

    std::shared_ptr<kiv::CameraSession> session =
        kiv::CameraSession::createSession({stream_t{0, kWidth, kHeight, kFormat, 0}}, /*mode=*/0);
    if (!session) {
        return fail("no session was created");
    }

    std::mutex mutex;
    std::condition_variable completedCondition;
    std::vector<int> completedFrames;
    // The buffer goes back before the frame is recorded, so once main wakes, the outstanding count
    // no longer includes it. A frame of another stream type is recorded as -1, which cannot equal
    // kFrameId, and its priv is not read.
    session->mCallback = [&](PipeLineType type, kiv::Buffer* buffer, void* priv) {
        kiv::BufferManager::getInstance()->returnBuffer(buffer, kiv::BUFFER_USAGE_STREAM, false);
        std::lock_guard<std::mutex> lock(mutex);
        completedFrames.push_back(type == PIPE_TYPE_PREVIEW ? *static_cast<int*>(priv) : -1);
        completedCondition.notify_all();
    };
    if (!session->start()) {
        return fail("the session did not start");
    }

    // One and a half bytes per pixel, 640 * 480 * 3 / 2 = 460800 in all. entry.vaddr points into
    // this vector, so it must not be resized while the session may use the frame.
    std::vector<unsigned char> image(kWidth * kHeight * 3 / 2, 0x80);
    kiv::GraphicBufferEntry entry;
    entry.fd = 100;
    entry.vaddr = image.data();
    entry.size = static_cast<uint32_t>(image.size());
    entry.width = kWidth;
    entry.height = kHeight;
    entry.format = kFormat;
    entry.cameraId = 0;
    entry.frameId = kFrameId;
    if (session->enqueueBuffer(PIPE_TYPE_PREVIEW, &entry, nullptr) != 0) {
        return fail("enqueueBuffer refused the frame");
    }
    bool completed;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers a callback that ran before the wait began. After 30 seconds
        // without a frame the result is false.
        completed = completedCondition.wait_for(lock, std::chrono::seconds(30),
                                                [&] { return !completedFrames.empty(); });
    }
    // The session goes before the timeout is reported and before completedFrames is read without
    // the mutex, which relies on no callback running from here on.
    session->stop();
    session.reset();

    if (!completed) {
        return fail("the frame did not come back");
    }
    // Comparing the whole vector catches a repeat, {7, 7}, as well as a wrong type, {-1}.
    if (completedFrames != std::vector<int>{kFrameId}) {
        return fail("a frame came back other than once, or on another stream type");
    }
    if (kiv::host::buffersOutstanding() != 0) {
        return fail("the buffer manager still holds a buffer");
    }
    std::printf("consumer: frame %d came back through the session's callback\n", kFrameId);
    return 0;
}
