#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "host/services/HostConfig.h"

namespace kiv::kivcam {

// The verdict of one scenario, with the figure it rests on.
struct ScenarioResult {
    std::string scenario;
    bool pass = false;
    std::string figure;
};

struct SessionResult {
    std::string session;
    int mode = 0;
    std::vector<std::string> streams;
    std::vector<ScenarioResult> scenarios;
    bool pass() const;
};

// `kivcam test`: a compliance run of each session of a configuration on the host framework, the
// way a camera test suite exercises a device: queue depths from 1 to 89 with every frame
// accounted for, unbalanced start and stop calls, stop with nothing queued and with frames in
// flight, 100 create/start/stop/destroy cycles with constant thread and fd counts, cancelled
// frames, and every stream type of the session. Runs on the caller's thread; each scenario is
// bounded in time, and a scenario that hangs ends the run with a failure.
class ComplianceRunner {
public:
    ComplianceRunner(host::HostConfig config, std::string displayName);

    // Tests every session, or only `session`; prints a table per session (or one JSON object
    // with `json`). Returns 0 when every scenario passed, 1 when one failed, 2 for an unknown
    // session or scenario, 130 (143 after SIGTERM) after an interrupt.
    int run(const std::string& session, bool json, std::ostream& out, std::ostream& err);

    const std::vector<SessionResult>& results() const { return mResults; }
    // Runs only the scenario of this name (empty: all).
    void setScenario(std::string name) { mScenario = std::move(name); }
    // The scenarios a run takes, in order.
    static std::vector<std::string> scenarioNames();

private:
    SessionResult testSession(const session_info_t& session, std::ostream& err);

    host::HostConfig mConfig;
    std::string mDisplayName;
    std::vector<SessionResult> mResults;
    std::string mScenario;
};

}  // namespace kiv::kivcam
