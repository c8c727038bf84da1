#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over every source of the library, the host framework
# and kivcam, as the given build folder compiles them; fails on any finding.
# Usage: run-clang-tidy.sh BUILD_DIR [JOBS]
set -euo pipefail
build="$1"
jobs="${2:-2}"
cd "$(dirname "$0")/.."
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
run-clang-tidy -p "$build" -j "$jobs" -quiet "$(pwd)/(session|context|pipeline|runtime|host|tools)/" \
    >"$out" 2>&1 || true
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -E ': (warning|error): ' | sort -u || true)
if [ -n "$findings" ]; then
    echo "clang-tidy findings:"
    echo "$findings"
    exit 1
fi
files=$(grep -c '^clang-tidy' "$out" || true)
echo "clang-tidy: clean over $files sources"
