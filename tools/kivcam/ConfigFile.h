#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/services/HostConfig.h"
#include "tools/kivcam/ConfigChecker.h"

namespace kiv::kivcam {

// Everything `kivcam check` finds in a configuration.
struct CheckReport {
    // The loader's diagnostics in file order, then the checker's in the order it found them.
    std::vector<host::Diagnostic> diagnostics;
    size_t errors = 0;
    size_t warnings = 0;
    ConfigCounts counts;

    bool ok() const { return errors == 0; }
};

// A configuration as kivcam reads it: from a file, or the example built into the binary when no
// file is given. Plain data; used on one thread.
struct ConfigFile {
    // How diagnostics name the source: the path, or "<built-in NAME>".
    std::string displayName;
    bool builtIn = false;
    // The loader's result: `ok` false when the file has a parse or schema error.
    host::ParseResult parsed;

    // Reads `path`, or the built-in example when `path` is empty.
    static ConfigFile load(const std::string& path);
    // Reads a configuration text that `displayName` names.
    static ConfigFile fromText(const std::string& text, const std::string& displayName);

    // The text and name of the built-in example.
    static std::string builtInText();
    static std::string builtInName();

    // The loader's diagnostics, then the checker's findings with the file named. A finding is
    // left out when its own path, or a path it depends on, lies inside a field that the loader
    // rejected: it would only repeat the loader's error.
    std::vector<host::Diagnostic> diagnostics(const std::vector<Finding>& findings) const;

    // Runs the checker (with the node types the host can make) when the file could be read, and
    // counts what it and the loader found.
    CheckReport check() const;
};

}  // namespace kiv::kivcam
