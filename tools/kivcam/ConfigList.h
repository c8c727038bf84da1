#pragma once

// What `kivcam list` prints: the sessions of a configuration with their modes and streams, and
// the pipelines with their stream type and the cameras their root nodes serve; as text, or as
// {"schema_version", "file", "sessions": [{"name", "modes", "streams": ["DIR:WxH:FMT"],
//  "pipelines"}], "pipelines": [{"name", "id", "type", "stream", "stream_type", "cameras"}]}.

#include <string>

#include "tools/kivcam/ConfigFile.h"

namespace kiv::kivcam {

std::string listText(const ConfigFile& file);
std::string listJson(const ConfigFile& file);

}  // namespace kiv::kivcam
