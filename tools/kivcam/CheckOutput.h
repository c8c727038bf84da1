#pragma once

#include <string>

#include "tools/kivcam/ConfigFile.h"

namespace kiv::kivcam {

// What `kivcam check` prints: one line per diagnostic and a summary line, or one JSON object
// {"file", "ok", "errors", "warnings", "sessions", "pipelines", "nodes", "links",
//  "diagnostics": [{"file", "line", "column", "path", "severity", "subject", "message", "hint"}]}
// ("path" null for a problem of the whole text). Any input gives valid UTF-8.
std::string checkText(const ConfigFile& file, const CheckReport& report);
std::string checkJson(const ConfigFile& file, const CheckReport& report);

}  // namespace kiv::kivcam
