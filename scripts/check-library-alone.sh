#!/usr/bin/env bash
# Compiles every source of the library against a tree that holds only the five library folders,
# as in a vendor tree where the real framework replaces host/: a file that reaches into host/,
# tools/ or tests/ fails to compile.
# Usage: check-library-alone.sh SOURCE_DIR CXX
set -euo pipefail
src="$1"
cxx="${2:-c++}"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
for folder in framework runtime pipeline context session; do
    ln -s "$src/$folder" "$stage/$folder"
done
status=0
for file in "$src"/{runtime,pipeline,context,session}/*.cpp; do
    if ! "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I"$stage" "$file"; then
        echo "library_alone: $file does not build without the host framework" >&2
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "library_alone: every library source builds with only framework/ beside it"
exit "$status"
