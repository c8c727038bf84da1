#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tools/kivcam/KivCam.h"

int main(int argc, char** argv) {
    // The progress line rewrites itself with escape codes: only on a terminal that has them.
    const char* term = std::getenv("TERM");
    const bool progress = isatty(STDERR_FILENO) == 1 && term != nullptr && *term != '\0' &&
                          std::strcmp(term, "dumb") != 0;
    return kiv::kivcam::kivcamMain(argc, argv, std::cout, std::cerr, progress);
}
