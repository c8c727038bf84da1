// Ports: an output port feeds the input ports linked to it; copies of a port share its state.

#include <memory>
#include <string>
#include <utility>

#include "framework/Node.h"
#include "framework/Platform.h"
#include "host/services/PortState.h"
#include "runtime/KivLog.h"
#include "runtime/Mutex.h"

namespace kiv {

namespace {
// The tag of this part of the host framework's log lines.
constexpr const char kHostTag[] = "HostNodes";
}  // namespace

Port::~Port() = default;

int Port::linkTo(Port* peer) {
    if (peer == nullptr || !peer->mState || !mState) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "cannot link port %s of %s to a null port",
                mState ? mState->name.c_str() : "?", mState ? mState->owner.c_str() : "?");
        return -1;
    }
    MutexLock lock(mState->mutex);
    for (const auto& existing : mState->peers) {
        if (existing == peer->mState) {
            return 0;
        }
    }
    mState->peers.push_back(peer->mState);
    return 0;
}

OutputPort OutputPort::createOutput(const std::string& portName, const std::string& nodeName) {
    auto state = std::make_shared<Port::State>();
    state->name = portName;
    state->owner = nodeName;
    return OutputPort(std::move(state));
}

InputPort InputPort::createInput(const std::string& portName,
                                 std::shared_ptr<Port::DataArrivedListener> listener,
                                 const std::string& nodeName) {
    auto state = std::make_shared<Port::State>();
    state->name = portName;
    state->owner = nodeName;
    state->listener = listener;
    InputPort port(std::move(state));
    port.mListener = std::move(listener);
    return port;
}

}  // namespace kiv
