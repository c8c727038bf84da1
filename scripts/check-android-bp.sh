#!/usr/bin/env bash
# Android.bp cannot rot: it is formatted as bpfmt formats it (bpfmt parses it, too), and the srcs
# of libkivsession are exactly the library's sources, every .cpp of session/ context/ pipeline/
# runtime/, none missing and none stale.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
bp=Android.bp

if ! formatted=$(bpfmt -d "$bp" 2>&1); then
    echo "$bp: bpfmt cannot parse it:"
    echo "$formatted"
    exit 1
fi
if [ -n "$formatted" ]; then
    echo "$bp: not formatted as bpfmt formats it (bpfmt -w $bp fixes it):"
    echo "$formatted"
    exit 1
fi

grep -q '^cc_library_shared {' "$bp" && grep -q '^    name: "libkivsession",' "$bp" || {
    echo "$bp: no cc_library_shared named libkivsession"
    exit 1
}
listed=$(awk '/^    srcs: \[/ { inside = 1; next } inside && /^    \],/ { inside = 0 }
              inside { gsub(/[ ",]/, ""); print }' "$bp" | sort)
sources=$(find session context pipeline runtime -name '*.cpp' | sort)
missing=$(comm -13 <(echo "$listed") <(echo "$sources"))
stale=$(comm -23 <(echo "$listed") <(echo "$sources"))
status=0
if [ -n "$missing" ]; then
    echo "$bp: srcs lacks library sources:"
    sed 's/^/  /' <<<"$missing"
    status=1
fi
if [ -n "$stale" ]; then
    echo "$bp: srcs lists files that are not library sources:"
    sed 's/^/  /' <<<"$stale"
    status=1
fi
[ $status -eq 0 ] && echo "$bp: formatted, lists the $(wc -l <<<"$sources") library sources"
exit $status
