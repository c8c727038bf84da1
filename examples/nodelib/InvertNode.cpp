// An example node library for `kivcam run|test --node-lib`: the node type "invert", which
// inverts the luma plane of each NV12 frame it receives. Build it as a shared library against
// the host framework's headers; kivcam provides the symbols at load time.

#include <cstdint>
#include <memory>
#include <string>

#include "host/nodes/NodeLibrary.h"
#include "host/services/HostNode.h"
#include "host/services/HostNodes.h"

namespace {

class InvertNode : public kiv::host::HostNode {
public:
    InvertNode(const std::string& type, const std::string& id) : HostNode(type, id) {}

protected:
    void onProcess(kiv::passerRequest& request) override {
        if (request.mOutputBuffers.empty()) {
            return;
        }
        const kiv::buffer_desc_t* desc = request.mOutputBuffers.front()->mDesc;
        if (desc == nullptr || desc->vaddr == nullptr || desc->width <= 0 || desc->height <= 0) {
            return;
        }
        const size_t luma = static_cast<size_t>(desc->width) * static_cast<size_t>(desc->height);
        for (size_t i = 0; i < luma && i < desc->size; ++i) {
            desc->vaddr[i] = static_cast<unsigned char>(255 - desc->vaddr[i]);
        }
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int kiv_register_node_types(uint32_t apiVersion) {
    if (apiVersion != kiv::host::kNodeLibraryApiVersion) {
        return 1;
    }
    kiv::host::registerNodeType("invert", [](const std::string& type, const std::string& id) {
        return std::unique_ptr<kiv::Node>(new InvertNode(type, id));
    });
    return 0;
}
