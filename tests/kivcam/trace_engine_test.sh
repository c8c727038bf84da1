#!/usr/bin/env bash
# Writes a trace with `kivcam run --trace` and loads it in the DevTools trace engine
# (@paulirish/trace_engine from the npm registry). Exit 77 (skipped) when node or npm is missing
# or the package cannot be installed; the package is installed once into DIR.
# Usage: trace_engine_test.sh KIVCAM DIR LOAD_SCRIPT
set -uo pipefail
kivcam=$1
dir=$2
script=$3
package=@paulirish/trace_engine

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "skipped: node or npm is not installed"
    exit 77
fi
if [ ! -f "$dir/node_modules/$package/package.json" ]; then
    mkdir -p "$dir"
    if ! (cd "$dir" && timeout 120 npm install --no-audit --no-fund --silent "$package" \
            >"$dir/npm-install.log" 2>&1); then
        echo "skipped: npm could not install $package (see $dir/npm-install.log)"
        exit 77
    fi
fi

trace=$(mktemp --suffix=.json)
trap 'rm -f "$trace"' EXIT
# In a cross build KIVCAM_EMULATOR names the emulator that runs the binary.
# shellcheck disable=SC2086
if ! ${KIVCAM_EMULATOR:-} "$kivcam" run --frames 5 --fps 0 --trace "$trace" >/dev/null; then
    echo "kivcam run --trace failed"
    exit 1
fi
# The script imports the package relative to itself; one copy per caller, as builds may share DIR.
copy=$(mktemp -p "$dir" --suffix=.mjs)
trap 'rm -f "$trace" "$copy"' EXIT
cp "$script" "$copy"
node "$copy" "$trace"
