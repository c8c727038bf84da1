// The host framework built without OpenCV: no image node types (passthrough and the built-in
// facedetect remain).

#include "host/nodes/ImageNodes.h"

namespace kiv::host {

void registerImageNodeTypes() {}

std::string defaultCascadePath() {
    return {};
}

std::vector<ParamProblem> checkImageNodeParams(const node_info_t& /*node*/) {
    return {};
}

bool isImageNodeType(const std::string& /*type*/) {
    return false;
}

}  // namespace kiv::host
