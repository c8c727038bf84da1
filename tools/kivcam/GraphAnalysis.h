#pragma once

#include "host/services/LinkCycle.h"

namespace kiv::kivcam {

// The loader's cycle finder, which kivcam graph uses to draw a cycle's links.
using host::findCycle;
using host::LinkCycle;

}  // namespace kiv::kivcam
