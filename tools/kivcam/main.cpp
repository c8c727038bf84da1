#include <unistd.h>

#include <iostream>

#include "tools/kivcam/KivCam.h"

int main(int argc, char** argv) {
    return kiv::kivcam::kivcamMain(argc, argv, std::cout, std::cerr, isatty(STDOUT_FILENO) == 1);
}
