#pragma once

// The state a port shares with its copies, and that the node runtime reads to pass a request on.

#include <memory>
#include <string>
#include <vector>

#include "framework/Node.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv {

struct Port::State {
    std::string name;
    std::string owner;
    // Set for input ports: where arriving requests go.
    std::shared_ptr<Port::DataArrivedListener> listener;
    Mutex mutex;
    // Input ports this (output) port feeds.
    std::vector<std::shared_ptr<State>> peers KIV_GUARDED_BY(mutex);
};

}  // namespace kiv
