#pragma once

// The node types every host registry has.

#include <memory>
#include <string>

#include "framework/Node.h"

namespace kiv::host {

// Passes requests on, after the node's simulated cost (setNodeCost) unless a flush ends it.
std::unique_ptr<Node> makeBuiltinPassthroughNode(const std::string& type, const std::string& id);

// Reads the image and reports a result to the node it is paired with (setFaceDetectTarget, the
// "target" parameter or the plugin flow), then publishes the face-detection flag.
std::unique_ptr<Node> makeBuiltinFaceDetectNode(const std::string& type, const std::string& id);

}  // namespace kiv::host
