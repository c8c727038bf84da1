#pragma once

// What the session and end-to-end suites share: a HAL stand-in that owns its frames and records
// what reaches its completion callback (a CompletionRecorder), JSON configurations built in a few
// lines, and a fixture that resets the host framework and captures the log.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "framework/Buffer.h"
#include "framework/BufferManager.h"
#include "framework/PipeLineType.h"
#include "host/platform/HostLog.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostConfig.h"
#include "host/services/HostUtils.h"
#include "runtime/Mutex.h"
#include "session/CameraSession.h"
#include "tests/support/CompletionRecorder.h"

namespace kiv::test {

// The HAL side of a session: makes frames (entry plus memory it owns), and records every
// completion its callback receives, handing each completed buffer back to the buffer manager as
// a HAL does. Thread-safe; completions may arrive on any thread.
class Hal : public CompletionRecorder {
public:
    // Makes a frame of `width` x `height` NV21-sized bytes with a recognisable pattern.
    GraphicBufferEntry* makeEntry(int32_t frameId, uint8_t cameraId, int32_t frameType = 0,
                                  int32_t streamType = 0, int32_t width = 64, int32_t height = 48) {
        MutexLock lock(mFramesMutex);
        mFrames.emplace_back();
        Frame& frame = mFrames.back();
        const uint32_t size = static_cast<uint32_t>(width * height * 3 / 2);
        frame.pixels.assign(size, static_cast<unsigned char>(frameId & 0xFF));
        GraphicBufferEntry& entry = frame.entry;
        entry.fd = 100 + frameId;
        entry.size = size;
        entry.vaddr = frame.pixels.data();
        entry.width = width;
        entry.height = height;
        entry.format = 35;
        entry.cameraId = cameraId;
        entry.frameId = frameId;
        entry.frameType = frameType;
        entry.meta2 = 0x2000u + static_cast<uint64_t>(frameId);
        entry.meta3 = 0x3000u + static_cast<uint64_t>(frameId);
        entry.streamType = streamType;
        return &entry;
    }

private:
    struct Frame {
        GraphicBufferEntry entry;
        std::vector<unsigned char> pixels;
    };

    Mutex mFramesMutex;
    // A deque, so that entries keep their addresses while frames are added.
    std::deque<Frame> mFrames KIV_GUARDED_BY(mFramesMutex);
};

// Configuration builders. A pipeline gets one passthrough root node per camera index, each
// linked to a sink that completes the request; `rootType` replaces the roots' node type.
inline nlohmann::json pipelineJson(const std::string& name, const std::string& pipeId,
                                   const std::string& stream, const std::vector<int>& cameras = {0},
                                   const std::string& rootType = "passthrough") {
    nlohmann::json nodes = nlohmann::json::array();
    nlohmann::json links = nlohmann::json::array();
    nlohmann::json roots = nlohmann::json::array();
    const std::string sink = name + "_sink";
    for (int camera : cameras) {
        const std::string root = name + "_root" + std::to_string(camera);
        roots.push_back(root);
        nodes.push_back({{"type", rootType},
                         {"id", root},
                         {"outputs", nlohmann::json::array({"out"})},
                         {"params", nlohmann::json::object({{root, camera}})}});
        links.push_back(
            {{"srcNode", root}, {"srcPort", "out"}, {"dstNode", sink}, {"dstPort", "in"}});
    }
    nodes.push_back(
        {{"type", "passthrough"}, {"id", sink}, {"inputs", nlohmann::json::array({"in"})}});
    return {{"name", name},       {"id", pipeId},   {"stream", stream},
            {"rootNodes", roots}, {"nodes", nodes}, {"links", links}};
}

inline nlohmann::json streamJson(const stream_t& stream) {
    return {{"dir", stream.dir},
            {"width", stream.width},
            {"height", stream.height},
            {"fmt", stream.fmt}};
}

inline nlohmann::json sessionJson(const std::string& name, const std::vector<stream_t>& streams,
                                  const std::vector<std::string>& pipelines) {
    nlohmann::json list = nlohmann::json::array();
    for (const stream_t& stream : streams) {
        list.push_back(streamJson(stream));
    }
    return {{"name", name}, {"streams", list}, {"pipelines", nlohmann::json(pipelines)}};
}

inline nlohmann::json configJson(const std::vector<nlohmann::json>& sessions,
                                 const nlohmann::json& pipelines,
                                 const std::string& priority = "default",
                                 const nlohmann::json& pluginCases = nlohmann::json::array()) {
    return {{"priority", priority},
            {"priorities", nlohmann::json::array({nlohmann::json::object({{"name", "default"}})})},
            {"plugin", nlohmann::json::object({{"name", "KivPlugin"}, {"cases", pluginCases}})},
            {"sessions", nlohmann::json(sessions)},
            {"pipelines", pipelines}};
}

// Index of the first line at or after `from` that contains `needle`, or -1.
inline int lineIndex(const std::vector<host::LogLine>& lines, const std::string& needle,
                     int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
        if (lines[static_cast<size_t>(i)].text.find(needle) != std::string::npos) {
            return i;
        }
    }
    return -1;
}

// Resets the host framework, captures the log, and gives each test a HAL.
class HostFixture : public ::testing::Test {
protected:
    void SetUp() override { host::resetHost(); }
    void TearDown() override {
        host::setBufferObserver(nullptr);
        // A test that reads the log must see all of it: a capture that let lines go would make a
        // missing line pass unnoticed.
        EXPECT_EQ(log.droppedCount(), 0u) << "the log capture is full; capture fewer levels";
    }

    void load(const nlohmann::json& config) {
        const host::LoadResult result = host::loadConfigText(config.dump(), "test.json");
        ASSERT_TRUE(result.ok) << (result.errors.empty() ? "" : result.errors.front());
    }

    // A started session for `streams` whose completions go to the HAL stand-in.
    std::shared_ptr<CameraSession> startedSession(const std::vector<stream_t>& streams,
                                                  int mode = 0) {
        std::shared_ptr<CameraSession> session = CameraSession::createSession(streams, mode);
        if (session) {
            session->mCallback = hal.callback();
            EXPECT_TRUE(session->start());
        }
        return session;
    }

    host::LogCapture log;
    Hal hal;
};

}  // namespace kiv::test
