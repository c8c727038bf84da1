#!/usr/bin/env bash
# Android.bp cannot rot: it is formatted as bpfmt formats it (bpfmt parses it, too); it has the
# library, the framework declarations' headers module and the test module; the srcs of the
# library (libkivsession_defaults) are exactly the library's sources, every .cpp of session/
# context/ pipeline/ runtime/, none missing and none stale; no module exports the repository
# root, and the exported include folders hold what they should. This is also what checks the
# parts that mini-soong ignores (cc_library_headers, header_libs, cc_test, version_script).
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

# has_module TYPE NAME
has_module() {
    awk -v type="$1" -v name="$2" '$0 == type " {" { inside = 1; next } /^}/ { inside = 0 }
        inside && $0 == "    name: \"" name "\"," { found = 1 } END { exit !found }' "$bp"
}
status=0
for module in "cc_library_shared libkivsession" "cc_defaults libkivsession_defaults" \
    "cc_library_headers libkivsession_framework_headers" "cc_test libkivsession_tests"; do
    has_module $module || { echo "$bp: no ${module% *} named ${module#* }"; status=1; }
done
if grep -qE 'export_include_dirs: \[[^]]*"\."' "$bp"; then
    echo "$bp: a module exports the repository root"
    status=1
fi
for link in android/include/session android/include/context android/include/pipeline \
    android/include/runtime android/framework_include/framework \
    android/framework_include/runtime/MsgNotifier.h; do
    target=${link#android/*include/}
    if [ "$(readlink -f "$link")" != "$(readlink -f "$target")" ]; then
        echo "$link: should lead to $target"
        status=1
    fi
done
[ $status -eq 0 ] || exit 1
listed=$(awk '$0 == "cc_defaults {" { module = 1 } /^}/ { module = 0 }
              module && /^    srcs: \[/ { inside = 1; next } inside && /^    \],/ { inside = 0 }
              inside { gsub(/[ ",]/, ""); print }' "$bp" | sort)
sources=$(find session context pipeline runtime -name '*.cpp' | sort)
missing=$(comm -13 <(echo "$listed") <(echo "$sources"))
stale=$(comm -23 <(echo "$listed") <(echo "$sources"))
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
[ $status -eq 0 ] && echo "$bp: formatted, lists the $(wc -l <<<"$sources") library sources," \
    "exports the library's headers and the framework declarations alone"
exit $status
