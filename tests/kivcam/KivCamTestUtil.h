#pragma once

// Runs kivcam in-process and finds the example configurations.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tools/kivcam/KivCam.h"

namespace kiv::kivcam::test {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline Outcome kivcam(std::vector<std::string> args) {
    args.insert(args.begin(), "kivcam");
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    Outcome outcome;
    outcome.status =
        kivcamMain(static_cast<int>(argv.size()), argv.data(), out, err, /*terminal=*/false);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

inline std::string examplesDir() {
    const char* fromEnv = std::getenv("KIV_EXAMPLES_DIR");
    return fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : KIVCAM_EXAMPLES_DIR;
}

inline std::string example(const std::string& name) {
    return examplesDir() + "/" + name;
}

// The examples that this build checks, runs and tests (the portrait one needs the image nodes).
inline const std::vector<std::string>& exampleNames() {
    static const std::vector<std::string> names = {
        "preview_capture_fd.json",
        "video.json",
        "portrait_plugins.json",
#ifdef KIVCAM_WITH_OPENCV
        "portrait_real.json",
#endif
    };
    return names;
}

// Every example file.
inline std::vector<std::string> exampleFiles() {
    std::vector<std::string> names = {"preview_capture_fd.json", "video.json",
                                      "portrait_plugins.json", "portrait_real.json"};
    return names;
}

// A path in the test's temporary directory that no other test process uses: CTest runs the
// cases in parallel processes.
inline std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + "kivcam_" + std::to_string(static_cast<long>(getpid())) + "_" +
           name;
}

// Writes `text` to a file of the test's temporary directory and returns its path.
inline std::string writeTemp(const std::string& name, const std::string& text) {
    const std::string path = tempPath(name);
    std::ofstream(path) << text;
    return path;
}

}  // namespace kiv::kivcam::test
