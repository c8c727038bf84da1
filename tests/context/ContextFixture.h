#pragma once

// What the context suites share: a HAL frame, the context's log lines, and fixtures that reset
// the host framework and build a context around a fake pipeline, an asynchronous one, or a real
// graph of host nodes.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "context/PipelineContext.h"
#include "framework/BufferManager.h"
#include "framework/KivMsgBus.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostProperties.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostNodes.h"
#include "host/services/HostUtils.h"
#include "pipeline/IPipeline.h"
#include "runtime/Mutex.h"
#include "tests/context/FakePipeline.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/CompletionRecorder.h"
#include "tests/support/RecordingNode.h"

namespace kiv::test {

inline constexpr const char* kBypassProperty = "persist.vendor.cam.kivbypass";

// A HAL frame: its memory and the entry that describes it.
struct Frame {
    explicit Frame(int32_t frameId, int32_t frameType = 0) : bytes(kWidth * kHeight * 3 / 2) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<unsigned char>(frameId * 31 + i * 7);
        }
        entry.fd = 3;
        entry.size = static_cast<uint32_t>(bytes.size());
        entry.vaddr = bytes.data();
        entry.width = kWidth;
        entry.height = kHeight;
        entry.format = 35;
        entry.cameraId = 0;
        entry.frameId = frameId;
        entry.frameType = frameType;
        entry.meta0 = 0x1111;
        entry.meta1 = 0x2222;
    }
    static constexpr int32_t kWidth = 8;
    static constexpr int32_t kHeight = 8;
    std::vector<unsigned char> bytes;
    GraphicBufferEntry entry;
};

// Lines of the context's tag whose text ends with "<function>: <message>" at `level`.
inline size_t countLines(const host::LogCapture& log, int level,
                         const std::string& functionAndMessage) {
    size_t n = 0;
    for (const host::LogLine& line : log.find(functionAndMessage)) {
        const std::string& t = line.text;
        if (line.tag == "PipelineContext" && line.level == level &&
            t.size() >= functionAndMessage.size() &&
            t.compare(t.size() - functionAndMessage.size(), functionAndMessage.size(),
                      functionAndMessage) == 0) {
            ++n;
        }
    }
    return n;
}

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetHost();
        // As the framework does at start-up; the library itself calls it only in start().
        BufferManager::createInstance();
    }
    void TearDown() override { gKivMsgBus.eraseEvent(GLOBAL_EVENT_SDK_FLAG); }

    // A context holding a fake pipeline made for `stream`.
    std::shared_ptr<PipelineContext> makeContext(const std::string& stream,
                                                 std::shared_ptr<FakePipeline>* pipeOut) {
        std::shared_ptr<PipelineContext> ctx = PipelineContext::create("session");
        auto pipe = std::make_shared<FakePipeline>(stream);
        ctx->addPipeline(pipe, false);
        if (pipeOut != nullptr) {
            *pipeOut = pipe;
        }
        return ctx;
    }

    Buffer* import(Frame& frame) {
        Buffer* buffer = nullptr;
        BufferManager::getInstance()->importBuffer(&frame.entry, buffer);
        return buffer;
    }

    static host::BufferStats stats() { return host::bufferStats(); }
};

class AsyncContextTest : public ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        ctx = makeContext("async_stream", &pipe);
        ctx->mCallback = done.callback();
        ASSERT_EQ(ctx->configure(), 0);
    }
    void TearDown() override {
        ctx.reset();
        pipe.reset();
        ContextTest::TearDown();
    }

    // Waits until every job queued so far has run.
    void drainWorker() {
        boundedWait(ctx->threadPoolForTesting()->enqueue([] {}));
    }

    CompletionRecorder done;
    std::shared_ptr<FakePipeline> pipe;
    std::shared_ptr<PipelineContext> ctx;
};

// The real pipeline with host nodes: frames come back through the callback, the face-detection
// node reopens the gate, and a flushed pipeline's refusals go back to the buffer manager.
class ContextWithGraphTest : public ContextTest {
protected:
    static node_info_t node(const std::string& type, const std::string& id, bool root,
                            std::vector<std::string> inputs, std::vector<std::string> outputs) {
        node_info_t n;
        n.type = type;
        n.id = id;
        n.inputs = std::move(inputs);
        n.outputs = std::move(outputs);
        if (root) {
            n.params.children[id].intValue = 0;
        }
        return n;
    }

    std::shared_ptr<PipelineContext> makeGraphContext(const pipeline_info_t& info) {
        std::shared_ptr<IPipeline> pipe = IPipeline::createPipeline(info);
        EXPECT_TRUE(pipe);
        std::shared_ptr<PipelineContext> ctx = PipelineContext::create("session");
        ctx->addPipeline(pipe, false);
        ctx->mCallback = done.callback();
        EXPECT_EQ(ctx->configure(), 0);
        return ctx;
    }

    // A context around a pipeline `pipeId` of `stream` with one root node of `type`.
    std::shared_ptr<PipelineContext> makeOneNodeContext(const std::string& pipeId,
                                                        const std::string& stream,
                                                        const std::string& type,
                                                        const std::string& id) {
        pipeline_info_t info;
        info.id = pipeId;
        info.stream = stream;
        info.rootNodes = {id};
        info.nodes = {node(type, id, true, {}, {})};
        return makeGraphContext(info);
    }

    CompletionRecorder done;
};

}  // namespace kiv::test
