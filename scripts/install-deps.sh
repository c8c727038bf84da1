#!/usr/bin/env bash
# Installs the Debian packages that the build needs, when they are missing.
#   (no option)  the native build: make build, make run
#   --cross      also the AArch64 cross toolchain, qemu-user and GoogleTest's sources (make cross)
#   --test       everything make test uses: the above, libc++ and bpfmt
#   --bench      valgrind, perf, strace and the GStreamer command-line tools that make bench measures
set -euo pipefail

cross=false
test=false
bench=false
case "${1:-}" in
    "") ;;
    --cross) cross=true ;;
    --test) cross=true test=true ;;
    --bench) bench=true ;;
    *)
        echo "usage: install-deps.sh [--cross | --test | --bench]" >&2
        exit 2
        ;;
esac

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { compgen -G "$1" >/dev/null; }

have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_cmd g++ || need+=(g++)
have_cmd clang++ || need+=(clang)
have_cmd make || need+=(make)
have_cmd git || need+=(git)
have_cmd pkg-config || need+=(pkgconf)
have_file /usr/include/gtest/gtest.h || need+=(libgtest-dev)
have_file /usr/include/gmock/gmock.h || need+=(libgmock-dev)
have_file /usr/include/benchmark/benchmark.h || need+=(libbenchmark-dev)
have_file /usr/include/nlohmann/json.hpp || need+=(nlohmann-json3-dev)
have_file /usr/include/CLI/CLI.hpp || need+=(libcli11-dev)
if $cross; then
    have_cmd aarch64-linux-gnu-g++ || need+=(g++-aarch64-linux-gnu)
    have_cmd qemu-aarch64 || need+=(qemu-user)
    # GoogleTest is built from these sources for AArch64 (and for libc++).
    have_file /usr/src/googletest/CMakeLists.txt || need+=(googletest)
fi
if $test; then
    have_file /usr/include/c++/v1/vector || need+=(libc++-dev)
    have_file '/usr/lib/*/libc++abi.so' || need+=(libc++abi-dev)
    have_cmd bpfmt || need+=(blueprint-tools)
    have_cmd run-clang-tidy || need+=(clang-tidy)
    have_cmd python3 || need+=(python3)
fi
if $bench; then
    have_cmd valgrind || need+=(valgrind)
    have_cmd callgrind_annotate || need+=(valgrind)
    have_cmd gst-launch-1.0 || need+=(gstreamer1.0-tools)
    have_cmd python3 || need+=(python3)
    have_cmd perf || need+=(linux-perf)
    have_cmd strace || need+=(strace)
fi

if [ ${#need[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${need[*]}" >&2
    echo "Install them with: sudo apt-get update && sudo apt-get install -y ${need[*]}" >&2
    exit 1
fi

echo "Installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}"
