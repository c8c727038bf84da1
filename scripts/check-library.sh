#!/usr/bin/env bash
# Checks the library's .so:
# - it carries none of the framework: every framework and platform symbol it uses stays
#   undefined, to be provided by the camera framework (or the host stand-in) at load time;
# - its dynamic symbols are the exported classes alone (CameraSession, PipelineContext, IPipeline)
#   without the members they keep local, and none of the private helpers;
# - of the framework it uses only what the framework services name (the configuration store, the
#   buffer manager, the request object, nodes, ports and the node factory, the parameter set, the
#   camera utilities, the global bus, and the logging sink as _log and LogMessage's
#   __print_log_), and of the platform only properties, trace markers and its log: no other
#   framework symbol (an inline helper of a framework header that calls into the framework would
#   show up here);
# - its SONAME is the one given (the ABI version), when one is given.
set -euo pipefail
lib=${1:?usage: check-library.sh path/to/libkivsession.so [expected-soname]}
expected_soname=${2:-}
nm_tool=nm
readelf_tool=readelf
if readelf -h "$lib" | grep -q 'Machine:.*AArch64'; then
    nm_tool=aarch64-linux-gnu-nm
    readelf_tool=aarch64-linux-gnu-readelf
fi
defined=$("$nm_tool" -D -C --defined-only "$lib")
status=0
# fail MESSAGE [LINES]: reports a problem, with the offending symbols indented below it.
fail() {
    echo "$lib: $1"
    [ -z "${2:-}" ] || sed 's/^/  /' <<<"$2"
    status=1
}

# Strong definitions only: inline functions of the framework headers (weak symbols) are fine.
bad=$(printf '%s\n' "$defined" | grep -E '^[0-9a-f]+ [TDBR] ' | grep -E \
    ' (kiv::host::|_log\(|LogMessage::|property_get|atrace_|__android_log_print|kiv::gKivMsgBus|kiv::(BufferManager|ConfigurationManager|NodeCreator|Node|Port|InputPort|OutputPort|ParamSet|CameraUtils|passerRequest)::|setPsParam)' \
    || true)
[ -z "$bad" ] || fail "defines framework or host symbols:" "$bad"

# The framework's and the platform's symbols among the undefined ones must be services that the
# library is allowed to call.
undefined=$("$nm_tool" -D -C --undefined-only "$lib" | sed -E 's/^ +[A-Za-z] //' |
    grep -E 'kiv::|^(_log|LogMessage|setPsParam|property_|atrace_|__android_log)' || true)
allowed='^(kiv::(ConfigurationManager|BufferManager|passerRequest|NodeCreator|Node|Port|InputPort|OutputPort|ParamSet|CameraUtils)::|(typeinfo|vtable) for kiv::(Node|Port|InputPort|OutputPort|Port::DataArrivedListener)$|kiv::gKivMsgBus$|setPsParam\(|_log\(char const\*, int\)$|LogMessage::(__print_log_\(char const\*, \.\.\.\)|~LogMessage\(\))$|(property_get|atrace_get_enabled_tags|atrace_begin_body|atrace_end_body|atrace_setup|atrace_enabled_tags|atrace_is_ready|__android_log_print)$)'
unnamed=$(grep -vE "$allowed" <<<"$undefined" || true)
[ -z "$unnamed" ] || fail "calls framework or platform symbols that the framework services do not name:" "$unnamed"

# The symbol's name without its address, kind and (for functions) parameter list.
names=$(printf '%s\n' "$defined" | sed -E 's/^[0-9a-f]+ [A-Za-z] //' | sed -E 's/\(.*$//' | sort -u)
exported='^(kiv::(CameraSession|PipelineContext|IPipeline)::[A-Za-z_~][A-Za-z0-9_]*|(typeinfo|typeinfo name|vtable) for kiv::(CameraSession|IPipeline))$'
other=$(grep -vE "$exported" <<<"$names" || true)
[ -z "$other" ] || fail "exports symbols outside its interface:" "$other"
private=$(grep -E '::(requestAsync|runAsyncJob|deliverCompletion|completeIfAbandoned|AsyncCopy|contextType)$|LifetimeGuard|ThreadPool|CamTrace|PipelineImpl|MsgNotifier' <<<"$names" || true)
[ -z "$private" ] || fail "exports private helpers:" "$private"

for needed in 'kiv::CameraSession::createSession' 'kiv::CameraSession::enqueueBuffer' \
    'kiv::PipelineContext::request' 'kiv::PipelineContext::bufferCompleted' \
    'kiv::IPipeline::createPipeline' 'kiv::IPipeline::msgEvent' 'typeinfo for kiv::IPipeline' \
    'vtable for kiv::IPipeline'; do
    grep -qxF "$needed" <<<"$names" || fail "does not export $needed"
done

if [ -n "$expected_soname" ]; then
    soname=$("$readelf_tool" -d "$lib" | sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p')
    [ "$soname" = "$expected_soname" ] || fail "SONAME is '$soname', expected '$expected_soname'"
fi

[ $status -eq 0 ] || exit 1
echo "$lib: library only, framework symbols left to the framework;" \
    "$(wc -l <<<"$names") exported names, all of its interface"
