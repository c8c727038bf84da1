#!/usr/bin/env bash
# Installs a build into a prefix inside its build folder and builds the consumer of
# tests/package against the installation alone, from a copy outside the tree: once through
# find_package(kivsession) and once through pkg-config (kivsession-host.pc). Runs both, and
# checks that they load the installed libkivsession.so.0.
set -euo pipefail
build=${1:?usage: check-package.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
work=$build/package
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
cp -r "$root/tests/package" "$work/src"
pcdir=$(dirname "$(find "$prefix" -name kivsession.pc -print -quit)")
libdir=$(dirname "$pcdir")

# loads_installed PROGRAM: the program resolves the library to the installed one.
loads_installed() {
    local resolved
    resolved=$(LD_LIBRARY_PATH=${2:-} ldd "$1" | awk '$1 == "libkivsession.so.0" { print $3 }')
    if [ -z "$resolved" ] || [ "$(readlink -f "$resolved")" != "$(readlink -f "$libdir/libkivsession.so.0")" ]; then
        echo "$1 loads libkivsession.so.0 from '${resolved:-nowhere}', not from $libdir" >&2
        return 1
    fi
}

echo "=== consumer through find_package(kivsession)"
cmake -S "$work/src" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror" >"$work/configure.log"
cmake --build "$work/cmake"
loads_installed "$work/cmake/consumer"
"$work/cmake/consumer"

echo "=== consumer through pkg-config kivsession-host"
export PKG_CONFIG_PATH=$pcdir
flags=$(pkg-config --cflags --libs kivsession-host)
echo "pkg-config --cflags --libs kivsession-host: $flags"
# shellcheck disable=SC2086 # the flags are words
c++ -std=c++17 -Wall -Wextra -Werror -o "$work/consumer-pkg-config" "$work/src/Consumer.cpp" $flags
loads_installed "$work/consumer-pkg-config" "$libdir"
LD_LIBRARY_PATH=$libdir "$work/consumer-pkg-config"
echo "=== the installed kivcam and headers"
"$prefix/bin/kivcam" --version
loads_installed "$prefix/bin/kivcam"
"$prefix/bin/kivcam" run --frames 5 >/dev/null
# No installed header may include one that was not installed, nor a package that neither the
# CMake package nor kivsession-host.pc declares.
includedir=$prefix/include/kivsession
missing=$(cd "$includedir" && grep -rhoE '^#include "[^"]+"' . | sed -E 's/#include "(.*)"/\1/' |
    sort -u | while read -r header; do [ -f "$header" ] || echo "$header"; done)
[ -z "$missing" ] || { echo "installed headers include headers that are not installed:" $missing >&2; exit 1; }
foreign=$(grep -rlE '^#include <(nlohmann|CLI|opencv2|gtest|benchmark)/' "$includedir" || true)
[ -z "$foreign" ] || { echo "installed headers need undeclared packages:" $foreign >&2; exit 1; }
echo "installed package: both consumers built and ran; kivcam runs; the headers stand alone"
