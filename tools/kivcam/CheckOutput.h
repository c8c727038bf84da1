#pragma once

#include <string>
#include <vector>

#include "tools/kivcam/ConfigFile.h"

namespace kiv::kivcam {

// What `kivcam check` prints: one line per diagnostic and a summary line, or one JSON object
// {"schema_version", "file", "ok", "errors", "warnings", "sessions", "pipelines", "nodes", "links",
//  "diagnostics": [{"file", "line", "column", "path", "severity", "subject", "message", "hint"}]}
// ("path" null for a problem of the whole text). Any input gives valid UTF-8.
std::string checkText(const ConfigFile& file, const CheckReport& report);
std::string checkJson(const ConfigFile& file, const CheckReport& report);
// The JSON of several files' checks (checkJson's texts): the one object of a single file, else
// {"schema_version", "ok", "files": [...]}.
std::string checkJsonOfFiles(const std::vector<std::string>& files);

}  // namespace kiv::kivcam
