// The built-in node types: a passthrough node with an optional simulated cost, and a
// face-detection node that reports a result to the node it is paired with.

#include "host/services/BuiltinNodes.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "framework/Node.h"
#include "host/services/HostNode.h"
#include "host/services/HostNodes.h"

namespace kiv::host {

namespace {

class PassthroughNode : public HostNode {
public:
    PassthroughNode(const std::string& type, const std::string& id) : HostNode(type, id) {}

protected:
    void onProcess(passerRequest& /*request*/) override {
        const int64_t micros = nodeCost(mName, mCost);
        if (micros <= 0) {
            return;
        }
        // A flush ends the simulated work, as it stops a real node's; "ignore_flush" makes a
        // node that does not let go of its request until its time is up.
        auto ignore = hostParams().children.find("ignore_flush");
        if (ignore != hostParams().children.end() &&
            (ignore->second.flag != 0 || ignore->second.intValue != 0)) {
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
                std::chrono::microseconds(micros), std::chrono::hours(24)));
            return;
        }
        waitUnlessFlushed(std::chrono::microseconds(micros));
    }

private:
    NodeCostCache mCost{0};
};

// Reads the image, tells the node it is paired with that a result is ready, and reopens the
// asynchronous gate by publishing the face-detection flag.
class FaceDetectNode : public HostNode {
public:
    FaceDetectNode(const std::string& type, const std::string& id) : HostNode(type, id) {}

protected:
    void onProcess(passerRequest& request) override {
        uint32_t luma = 0;
        Buffer* buffer = !request.mOutputBuffers.empty()  ? request.mOutputBuffers.front()
                         : !request.mInputBuffers.empty() ? request.mInputBuffers.front()
                                                          : nullptr;
        if (buffer != nullptr && buffer->mDesc != nullptr && buffer->mDesc->vaddr != nullptr) {
            const uint32_t size = buffer->mDesc->size;
            const uint32_t step = size / 16 + 1;
            for (uint32_t offset = 0; offset < size; offset += step) {
                luma += buffer->mDesc->vaddr[offset];
            }
        }
        auto configured = hostParams().children.find("target");
        reportFaceDetection(
            configured != hostParams().children.end() ? configured->second.strValue : "",
            request.mFrameId, static_cast<int32_t>(luma), nullptr);
    }
};

}  // namespace

std::unique_ptr<Node> makeBuiltinPassthroughNode(const std::string& type, const std::string& id) {
    return std::make_unique<PassthroughNode>(type, id);
}

std::unique_ptr<Node> makeBuiltinFaceDetectNode(const std::string& type, const std::string& id) {
    return std::make_unique<FaceDetectNode>(type, id);
}

}  // namespace kiv::host
