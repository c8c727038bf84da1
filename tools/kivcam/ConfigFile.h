#pragma once

#include <string>
#include <vector>

#include "host/services/HostConfig.h"
#include "tools/kivcam/ConfigChecker.h"

namespace kiv::kivcam {

// A configuration as kivcam reads it: from a file, or the example built into the binary when no
// file is given. Plain data; used on one thread.
struct ConfigFile {
    // How messages name the source: the path, or "<built-in NAME>".
    std::string displayName;
    bool builtIn = false;
    // The loader's result: `ok` false when the file has a parse or schema error.
    host::ParseResult parsed;

    // Reads `path`, or the built-in example when `path` is empty.
    static ConfigFile load(const std::string& path);

    // The text and name of the built-in example.
    static std::string builtInText();
    static std::string builtInName();

    // The loader's errors and the checker's findings, each as one line
    // "<file>:<line>:<column>: error|warning: <path>: <subject>: <what>; <fix>", in file order
    // of discovery. A checker finding is left out when its own path, or a path it depends on,
    // lies inside a field that the loader rejected: it would only repeat the loader's error.
    std::vector<std::string> problems(const std::vector<Finding>& findings) const;

    // One finding as a line.
    std::string format(const Finding& finding) const;
};

}  // namespace kiv::kivcam
