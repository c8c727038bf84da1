#!/usr/bin/env bash
# The library's .so carries none of the framework: every framework and platform symbol it uses
# stays undefined, to be provided by the camera framework (or the host stand-in) at load time.
set -euo pipefail
lib=${1:?usage: check-library.sh path/to/libkivsession.so}
nm_tool=nm
case "$(file -b "$lib" 2>/dev/null || true)" in
    *aarch64*) command -v aarch64-linux-gnu-nm >/dev/null && nm_tool=aarch64-linux-gnu-nm ;;
esac
defined=$("$nm_tool" -D -C --defined-only "$lib")
# Strong definitions only: inline functions of the framework headers (weak symbols) are fine.
bad=$(printf '%s\n' "$defined" | grep -E '^[0-9a-f]+ [TDBR] ' | grep -E \
    ' (kiv::host::|_log\(|LogMessage::|property_get|atrace_|__android_log_print|kiv::gKivMsgBus|kiv::(BufferManager|ConfigurationManager|NodeCreator|Node|Port|InputPort|OutputPort|ParamSet|CameraUtils|passerRequest)::|setPsParam)' \
    || true)
if [ -n "$bad" ]; then
    echo "$lib defines framework or host symbols:"
    printf '%s\n' "$bad"
    exit 1
fi
for needed in 'CameraSession::createSession' 'PipelineContext::request' 'IPipeline::createPipeline'; do
    if ! grep -q "kiv::$needed" <<<"$defined"; then
        echo "$lib does not export kiv::$needed"
        exit 1
    fi
done
echo "$lib: library only, framework symbols left to the framework"
