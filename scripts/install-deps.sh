#!/usr/bin/env bash
# Installs the Debian packages that a stage of the build needs, when they are missing; the
# Makefile calls it before each stage, so that a stage checks again what it needs.
#   install-deps.sh STAGE...   (no stage: base)
#     base      the native build, its tests and kivcam: make build, make run, make test's suites
#     lint      make test's checks: clang-tidy, bpfmt, python3
#     cross     the AArch64 cross toolchain, qemu-user and GoogleTest's sources (make cross)
#     libcxx    clang's libc++ (the libcxx preset)
#     platform  the platform's own liblog and libcutils (the android-platform preset)
#     soong     mini-soong, which builds Android.bp
#     abi       abigail-tools (the ABI check)
#     bench     valgrind, perf and the GStreamer command-line tools that make bench measures
#   The old options still work: --cross (base cross), --test (base lint), --bench (bench).
#
# It never removes a package: apt-get runs with --no-remove, and a package that cannot be
# installed next to one already there stops it with one message naming both.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { compgen -G "$1" >/dev/null; }
installed() { dpkg-query -W -f '${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

stage_base() {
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
    # OpenCV for the host's image nodes and kivcam's image input and output.
    local opencv
    for opencv in core imgproc imgcodecs videoio objdetect; do
        installed "libopencv-$opencv-dev" || need+=("libopencv-$opencv-dev")
    done
    installed opencv-data || need+=(opencv-data)
    # Graphviz's dot, which kivcam's graph tests lay the DOT output out with.
    have_cmd dot || need+=(graphviz)
}

stage_lint() {
    have_cmd bpfmt || need+=(blueprint-tools)
    have_cmd run-clang-tidy || need+=(clang-tidy)
    have_cmd python3 || need+=(python3)
}

stage_cross() {
    have_cmd aarch64-linux-gnu-g++ || need+=(g++-aarch64-linux-gnu)
    have_cmd qemu-aarch64 || need+=(qemu-user)
    # GoogleTest is built from these sources for AArch64 (and for libc++).
    have_file /usr/src/googletest/CMakeLists.txt || need+=(googletest)
}

stage_libcxx() {
    have_file /usr/include/c++/v1/vector || need+=(libc++-dev)
    have_file '/usr/lib/*/libc++abi.so' || need+=(libc++abi-dev)
    have_file /usr/src/googletest/CMakeLists.txt || need+=(googletest)
}

stage_platform() {
    have_file /usr/include/android/log/log.h || need+=(android-liblog-dev)
    have_file /usr/include/android/cutils/properties.h || need+=(android-libcutils-dev)
    have_cmd clang++ || need+=(clang)
}

stage_soong() {
    have_cmd mini-soong || need+=(mini-soong)
    have_cmd bpfmt || need+=(blueprint-tools)
    have_file /usr/include/android/log/log.h || need+=(android-liblog-dev)
    have_file /usr/include/android/cutils/properties.h || need+=(android-libcutils-dev)
}

stage_abi() {
    have_cmd abidw || need+=(abigail-tools)
}

stage_bench() {
    have_cmd valgrind || need+=(valgrind)
    have_cmd callgrind_annotate || need+=(valgrind)
    have_cmd gst-launch-1.0 || need+=(gstreamer1.0-tools)
    have_cmd python3 || need+=(python3)
    have_cmd perf || need+=(linux-perf)
    have_cmd strace || need+=(strace)
}

# Pairs of packages that Debian 12 cannot install together: libc++-dev brings libunwind-14-dev,
# which conflicts with libunwind-dev (that libgstreamer1.0-dev needs). apt would remove one for
# the other; this stops instead, naming the package in the way.
conflicts=("libc++-dev libunwind-dev" "libc++abi-dev libunwind-dev" "libunwind-dev libunwind-14-dev")

stop_on_conflict() {
    local pkg pair wanted other
    for pkg in "${need[@]}"; do
        for pair in "${conflicts[@]}"; do
            for wanted in "${pair% *} ${pair#* }" "${pair#* } ${pair% *}"; do
                other=${wanted#* }
                if [ "$pkg" = "${wanted% *}" ] && installed "$other"; then
                    echo "install-deps: $pkg cannot be installed next to $other, which is" \
                        "installed (apt would remove it); remove $other yourself" \
                        "(apt-get remove $other) if nothing needs it, or skip the stage that" \
                        "needs $pkg" >&2
                    exit 1
                fi
            done
        done
    done
}

stages=()
for arg in "$@"; do
    case "$arg" in
        --cross) stages+=(base cross) ;;
        --test) stages+=(base lint) ;;
        --bench) stages+=(bench) ;;
        base | lint | cross | libcxx | platform | soong | abi | bench) stages+=("$arg") ;;
        *)
            echo "usage: install-deps.sh [base|lint|cross|libcxx|platform|soong|abi|bench]..." >&2
            exit 2
            ;;
    esac
done
[ ${#stages[@]} -gt 0 ] || stages=(base)
for stage in "${stages[@]}"; do
    "stage_$stage"
done

if [ ${#need[@]} -eq 0 ]; then
    exit 0
fi
# Each package once, in the order first asked for.
mapfile -t need < <(printf '%s\n' "${need[@]}" | awk '!seen[$0]++')
stop_on_conflict

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${need[*]}" >&2
    echo "Install them with: sudo apt-get update &&" \
        "sudo apt-get install --no-remove ${need[*]}" >&2
    exit 1
fi

echo "Installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if ! apt-get install -y -qq --no-remove --no-install-recommends "${need[@]}"; then
    echo "install-deps: apt-get could not install ${need[*]} without removing a package;" \
        "see its message above (the package it would remove is in the way)" >&2
    exit 1
fi
