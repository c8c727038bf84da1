#pragma once

// Factories of the image node types (one source file each kind), for registerImageNodeTypes.

#include <memory>
#include <string>

#include "framework/Node.h"

namespace kiv::host {

std::unique_ptr<Node> makeFaceDetectNode(const std::string& type, const std::string& id);
std::unique_ptr<Node> makeBokehNode(const std::string& type, const std::string& id);
std::unique_ptr<Node> makeScaleNode(const std::string& type, const std::string& id);
std::unique_ptr<Node> makeJpegNode(const std::string& type, const std::string& id);
std::unique_ptr<Node> makeOverlayNode(const std::string& type, const std::string& id);

}  // namespace kiv::host
