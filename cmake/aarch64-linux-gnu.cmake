# Cross build for AArch64 Linux with Debian's cross toolchain (g++-aarch64-linux-gnu). Programs
# built with it (the tests, kivcam) run under qemu-user, with the cross toolchain's target root
# as their library path; CTest uses the emulator to list and run the test cases.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages from the target root and from the build machine: the header-only ones that the host
# framework and kivcam use (nlohmann-json, CLI11) install their CMake files to /usr/share,
# outside the target root. Compiled dependencies (GoogleTest) come from the build folder.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
