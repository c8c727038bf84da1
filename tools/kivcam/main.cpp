#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#include "tools/kivcam/ExitStatus.h"
#include "tools/kivcam/KivCam.h"

int main(int argc, char** argv) {
    // The progress line rewrites itself with escape codes: only on a terminal that has them.
    const char* term = std::getenv("TERM");
    const bool progress = isatty(STDERR_FILENO) == 1 && term != nullptr && *term != '\0' &&
                          std::strcmp(term, "dumb") != 0;
    try {
        return kiv::kivcam::kivcamMain(argc, argv, std::cout, std::cerr, progress);
    } catch (const std::bad_alloc&) {
        // The loader answers for itself; this is the rest of a command (a checker or a run on a
        // configuration too large for the memory there is): one line and a setup error, not an
        // abort.
        std::cerr << "kivcam: out of memory\n";
        return kiv::kivcam::kExitUsage;
    }
}
