// Feeds arbitrary bytes to the configuration loader and, when they load, to the checker and the
// graph writer: none of them may crash, hang or read out of bounds on any input.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "host/services/HostConfig.h"
#include "host/services/HostNodes.h"
#include "tools/kivcam/ConfigChecker.h"
#include "tools/kivcam/DotWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const kiv::host::ParseResult parsed = kiv::host::parseConfigText(text, "fuzz.json");
    if (!parsed.ok) {
        return 0;
    }
    static const std::vector<std::string> types = kiv::host::registeredNodeTypes();
    const kiv::kivcam::ConfigChecker checker(std::set<std::string>(types.begin(), types.end()));
    checker.check(parsed.config);
    std::vector<const kiv::pipeline_info_t*> pipelines;
    for (const kiv::pipeline_info_t& pipeline : parsed.config.pipelines) {
        pipelines.push_back(&pipeline);
    }
    kiv::kivcam::DotWriter::write("fuzz", pipelines);
    return 0;
}
