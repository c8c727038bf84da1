#!/usr/bin/env bash
# Compares the ABI of a build's libkivsession.so.0 with the baseline abi/libkivsession.abi
# (abigail-tools). An incompatible change (a removed or changed function or variable, a changed
# type of the interface, the class layouts included) fails until it is made on purpose: bump the
# SONAME (the major version in project() of CMakeLists.txt) and write the baseline again. A
# compatible change (only additions) passes and says so; record it with the baseline, too.
# Usage: check-abi.sh BUILD_DIR [--update]   (--update writes the baseline: make abi-baseline)
set -euo pipefail
build=${1:?usage: check-abi.sh BUILD_DIR [--update]}
root=$(cd "$(dirname "$0")/.." && pwd)
baseline=$root/abi/libkivsession.abi
# The library whatever its SONAME (the development link names the current one).
lib=$(readlink -f "$build/libkivsession.so" 2>/dev/null || true)
[ -n "$lib" ] && [ -e "$lib" ] || { echo "$build/libkivsession.so: not built" >&2; exit 2; }
current=$(mktemp)
report=$(mktemp)
trap 'rm -f "$current" "$report"' EXIT
# No source locations or build paths: the baseline then changes only when the ABI does.
# The types of the library's own headers only (the standard library's inner types stay out).
headers=()
for folder in session context pipeline runtime framework; do
    headers+=(--headers-dir "$root/$folder")
done
abidw --no-show-locs --no-corpus-path --no-comp-dir-path --drop-private-types --exported-interfaces-only \
    "${headers[@]}" \
    "$lib" >"$current"

if [ "${2:-}" = "--update" ]; then
    cat "$current" >"$baseline"
    echo "$baseline: written from $lib (SONAME $(sed -nE "s/.*soname='([^']*)'.*/\1/p" "$baseline" | head -1))"
    exit 0
fi
[ -f "$baseline" ] || { echo "$baseline: missing; make abi-baseline writes it" >&2; exit 1; }

status=0
abidiff "$baseline" "$current" >"$report" || status=$?
if [ $((status & 1)) -ne 0 ]; then
    cat "$report"
    echo "abidiff could not compare $lib with $baseline" >&2
    exit 1
fi
if [ "$status" -eq 0 ]; then
    echo "ABI of $lib: unchanged from $baseline"
    exit 0
fi
cat "$report"
if grep -qE 'SONAME changed' "$report"; then
    echo "ABI of $lib: the SONAME changed from the baseline's; run make abi-baseline to record" \
        "the new ABI as the baseline" >&2
    exit 1
fi
if [ $((status & 8)) -ne 0 ] ||
    grep -E 'changes summary:' "$report" | grep -qE '(^|[^0-9])[1-9][0-9]* (Removed|Changed)'; then
    echo "ABI of $lib: INCOMPATIBLE with $baseline; if that is meant, bump the major version" \
        "in project() of CMakeLists.txt (the SONAME) and run make abi-baseline" >&2
    exit 1
fi
echo "ABI of $lib: compatible with $baseline (additions only); make abi-baseline records them"
