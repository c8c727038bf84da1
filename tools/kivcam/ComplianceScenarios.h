#pragma once

// The scenarios of `kivcam test`, each on a session of its own built from a plan. Used on the
// caller's thread; completions arrive on the framework's threads.

#include <functional>
#include <string>
#include <vector>

#include "tools/kivcam/ComplianceRunner.h"
#include "tools/kivcam/SessionSetup.h"

namespace kiv::kivcam::compliance {

// The queue depths that a compliance run keeps in flight per stream.
const std::vector<int>& queueDepths();

// `depth` buffers per stream, twice as many frames, unpaced: every frame accounted for.
ScenarioResult queueDepth(const SessionPlan& plan, int depth);
// stop before start, stop twice, start after stop (whose frames still come back).
ScenarioResult unbalancedCalls(const SessionPlan& plan);
// stop with nothing queued: quick, and no callback.
ScenarioResult stopIdle(const SessionPlan& plan);
// stop right after a burst of frames: within 100 ms, every frame accounted for.
ScenarioResult stopInFlight(const SessionPlan& plan);
// 100 create/start/stop/destroy cycles: the thread and fd counts stay as they were.
ScenarioResult lifecycle(const SessionPlan& plan);
// Every frame cancelled: each comes back (the synchronous ones through the callback).
ScenarioResult cancelledFrames(const SessionPlan& plan);
// A few frames of every stream type of the session: each type reaches its pipeline and back.
ScenarioResult streamTypes(const SessionPlan& plan);

// Every scenario in the order a compliance run takes them, under the name its verdict carries.
struct NamedScenario {
    std::string name;
    std::function<ScenarioResult(const SessionPlan&)> run;
};
const std::vector<NamedScenario>& allScenarios();

}  // namespace kiv::kivcam::compliance
