#!/usr/bin/env bash
# The library folders include only the library's and the framework's headers, never host/.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
bad=$(grep -rnE '^\s*#\s*include\s*[<"](host|tools|tests)/' session context pipeline runtime framework || true)
if [ -n "$bad" ]; then
    echo "library code includes host, tool or test headers:"
    echo "$bad"
    exit 1
fi
# The framework's declarations take nothing from the library but the notifier its bus is made of.
bad=$(grep -rnE '^\s*#\s*include\s*"(session|context|pipeline|runtime)/' framework |
      grep -v 'runtime/MsgNotifier.h' || true)
if [ -n "$bad" ]; then
    echo "framework/ includes library headers other than runtime/MsgNotifier.h:"
    echo "$bad"
    exit 1
fi
echo "library boundary: clean"
