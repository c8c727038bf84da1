#pragma once

// Builders and a fixture for the pipeline suites: descriptions in a line or two, pipelines made
// through the factory, requests carrying one buffer of a given camera, and every line logged.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/Buffer.h"
#include "framework/ConfigRecords.h"
#include "framework/passerRequest.h"
#include "host/platform/HostLog.h"
#include "host/services/HostNodes.h"
#include "host/services/HostUtils.h"
#include "pipeline/IPipeline.h"
#include "pipeline/PipelineImpl.h"
#include "tests/pipeline/ProbeNode.h"
#include "tests/support/RecordingNode.h"

namespace kiv::test {

inline node_info_t nodeDesc(const std::string& id, std::vector<std::string> outputs = {},
                            std::vector<std::string> inputs = {},
                            const std::string& type = "probe") {
    node_info_t info;
    info.type = type;
    info.id = id;
    info.outputs = std::move(outputs);
    info.inputs = std::move(inputs);
    return info;
}

// A node description whose parameters name the camera index that it serves as a root.
inline node_info_t rootDesc(const std::string& id, int64_t camera,
                            std::vector<std::string> outputs = {}) {
    node_info_t info = nodeDesc(id, std::move(outputs));
    info.params.children[id].intValue = camera;
    return info;
}

inline link_info_t linkDesc(const std::string& srcNode, const std::string& srcPort,
                            const std::string& dstNode, const std::string& dstPort) {
    return link_info_t{srcNode, srcPort, dstNode, dstPort};
}

inline pipeline_info_t pipelineDesc(std::vector<node_info_t> nodes,
                                    std::vector<link_info_t> links = {},
                                    std::vector<std::string> roots = {},
                                    const std::string& stream = "preview_stream") {
    pipeline_info_t info;
    info.name = "test";
    info.type = "realtime";
    info.id = "p0";
    info.stream = stream;
    info.rootNodes = std::move(roots);
    info.nodes = std::move(nodes);
    info.links = std::move(links);
    return info;
}

inline std::shared_ptr<PipelineImpl> buildPipeline(const pipeline_info_t& info) {
    return std::dynamic_pointer_cast<PipelineImpl>(IPipeline::createPipeline(info));
}

// The recording node of that id in the pipeline's graph, or null.
inline RecordingNode* graphNode(const PipelineImpl& pipe, const std::string& id) {
    auto it = pipe.nodeMap().find(id);
    return it == pipe.nodeMap().end() ? nullptr : dynamic_cast<RecordingNode*>(it->second.get());
}

// A request with one buffer of `camera` as its input and output, as a context makes it.
struct FrameRequest {
    explicit FrameRequest(uint8_t camera, int32_t frameId = 1)
        : request(std::make_shared<passerRequest>(nullptr)) {
        desc.cameraId = camera;
        desc.frameId = frameId;
        buffer.mDesc = &desc;
        request->mFrameId = frameId;
        request->mInputBuffers.push_back(&buffer);
        request->mOutputBuffers.push_back(&buffer);
    }
    FrameRequest(const FrameRequest&) = delete;
    FrameRequest& operator=(const FrameRequest&) = delete;

    buffer_desc_t desc;
    Buffer buffer;
    std::shared_ptr<passerRequest> request;
};

inline std::string pointerText(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetHost();
        registerRecordingNodeType();
        registerProbeNodeType();
        ProbeBoard::instance().reset();
        // Requests run on the enqueueing thread, so a returned enqueueRequest has run the graph.
        host::setDefaultInline(true);
    }
    void TearDown() override { ProbeBoard::instance().reset(); }

    // Lines containing `needle` at `level`.
    size_t countAt(const std::string& needle, int level) const {
        size_t count = 0;
        for (const host::LogLine& line : mLog.find(needle)) {
            count += line.level == level ? 1 : 0;
        }
        return count;
    }

    host::LogCapture mLog;
};

}  // namespace kiv::test
