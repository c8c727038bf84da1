// Feeds arbitrary bytes to what `kivcam check` and `kivcam graph` do with a file: the
// configuration loader, the checker and the graph writer on whatever loaded, and the diagnostics
// as text and JSON. None of them may throw, crash, hang or read out of bounds on any input.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/kivcam/CheckOutput.h"
#include "tools/kivcam/ConfigFile.h"
#include "tools/kivcam/DotWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const kiv::kivcam::ConfigFile file = kiv::kivcam::ConfigFile::fromText(text, "fuzz.json");
    const kiv::kivcam::CheckReport report = file.check();
    kiv::kivcam::checkText(file, report);
    kiv::kivcam::checkJson(file, report);
    if (file.parsed.parsed) {
        kiv::kivcam::DotWriter::Selection selection;
        selection.title = file.displayName;
        for (const kiv::pipeline_info_t& pipeline : file.parsed.config.pipelines) {
            selection.pipelines.push_back(&pipeline);
        }
        kiv::kivcam::DotWriter::write(file.parsed.config, selection);
    }
    return 0;
}
