/*
 * Runs the compliance scenarios against the sessions of a configuration and reports the verdicts.
 * run validates the request, installs the configuration, makes sure there is a buffer manager and
 * calls testSession for each chosen session; that plans the session once and puts each scenario
 * through runBounded, one after another. A failure to plan or an exception becomes a failed
 * scenario, while a hang ends the whole process. An interrupt is looked for between scenarios and
 * sessions, and the results so far are still printed.
 */
#include "tools/kivcam/ComplianceRunner.h"
#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/BufferManager.h"
#include "host/platform/HostLog.h"
#include "runtime/Mutex.h"
#include "tools/kivcam/ComplianceScenarios.h"
#include "tools/kivcam/ExitStatus.h"
#include "tools/kivcam/Interrupt.h"
#include "tools/kivcam/JsonSchema.h"

namespace kiv::kivcam {

namespace {

// A scenario that takes longer than this is taken to hang: the run ends with a failure.
constexpr std::chrono::seconds kScenarioLimit(60);
// Buffers of compliance frames are at most this large, so that deep queues fit in memory.
constexpr int kMaxWidth = 640;
constexpr int kMaxHeight = 480;

// Runs `scenario` on a thread of its own and waits at most kScenarioLimit for it. A scenario
// that does not finish in time cannot be stopped, so the caller reports and ends the process.
bool runBounded(const std::function<ScenarioResult()>& scenario, ScenarioResult& outcome) {
    // What the scenario's thread hands back; outlives this call when the scenario hangs.
    struct Shared {
        kiv::Mutex mutex;
        kiv::ConditionVariable done;
        // The condition that is waited for. Because it is stored under the mutex, a scenario that
        // finishes before the wait begins is still noticed.
        bool finished KIV_GUARDED_BY(mutex) = false;
        ScenarioResult result KIV_GUARDED_BY(mutex);
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker;
    try {
        // Captures the shared state and the function by value, so a worker that outlasts
        // runBounded still has both. What the function itself refers to, such as the plan, belongs
        // to testSession, which therefore must not return after a hang.
        worker = std::thread([shared, scenario] {
            ScenarioResult result;
            try {
                result = scenario();
            } catch (const std::exception& error) {
                // Nothing may leave the thread: out of memory or threads fails the scenario.
                result.pass = false;
                result.figure = std::string("ran out of resources: ") + error.what();
            }
            // Taken after the scenario has run. Holding it during the scenario would keep the
            // waiter from returning at its time limit.
            kiv::MutexLock lock(shared->mutex);
            shared->result = std::move(result);
            shared->finished = true;
            shared->done.notify_all();
        });
    } catch (const std::exception& error) {
        outcome.pass = false;
        outcome.figure = std::string("no thread for the scenario: ") + error.what();
        // True means there is a verdict, here a failed one; false is reserved for a scenario that
        // hangs.
        return true;
    }
    {
        kiv::MutexLock lock(shared->mutex);
        // Returns the predicate's value, so a wakeup without a result does not end the wait; false
        // means the limit passed with finished still unset.
        const bool finished = shared->done.wait_for(
            lock, kScenarioLimit,
            [&shared]() KIV_REQUIRES(shared->mutex) { return shared->finished; });
        if (!finished) {
            // Joining would block on the hung scenario, and destroying a thread that is still
            // joinable calls std::terminate.
            worker.detach();
            return false;
        }
        outcome = shared->result;
    }
    // Joined, so that the next scenario counts the threads without this one.
    worker.join();
    return true;
}

std::string sessionHeading(const SessionResult& result) {
    std::string types;
    for (const std::string& stream : result.streams) {
        types += (types.empty() ? "" : ", ") + stream;
    }
    return "session \"" + result.session + "\", mode " + std::to_string(result.mode) + " (" +
           types + ")\n";
}

std::string sessionTable(const SessionResult& result) {
    std::string text = sessionHeading(result);
    text += "  scenario                        result  figure\n";
    for (const ScenarioResult& s : result.scenarios) {
        char line[128];
        // Formats the fixed columns, 42 characters for names of up to 31. snprintf cuts an
        // overlong name at the buffer's end; the figure is appended as a string and keeps its full
        // length.
        snprintf(line, sizeof(line), "  %-31s %-7s ", s.scenario.c_str(), s.pass ? "pass" : "FAIL");
        text += line + s.figure + "\n";
    }
    return text;
}

// Takes ok from the caller because run also demands that at least one session was tested, which
// the scenario verdicts alone do not show.
nlohmann::ordered_json resultsJson(const std::string& file, const std::vector<SessionResult>& all,
                                   bool ok) {
    nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
    for (const SessionResult& result : all) {
        nlohmann::ordered_json scenarios = nlohmann::ordered_json::array();
        for (const ScenarioResult& s : result.scenarios) {
            scenarios.push_back({{"scenario", s.scenario}, {"pass", s.pass}, {"figure", s.figure}});
        }
        sessions.push_back({{"session", result.session},
                            {"mode", result.mode},
                            {"streams", result.streams},
                            {"pass", result.pass()},
                            {"scenarios", scenarios}});
    }
    return {
        {"schema_version", kJsonSchemaVersion}, {"file", file}, {"ok", ok}, {"sessions", sessions}};
}

}  // namespace

bool SessionResult::pass() const {
    for (const ScenarioResult& scenario : scenarios) {
        if (!scenario.pass) {
            return false;
        }
    }
    // A session without results has not passed, for example when an interrupt came before its
    // first scenario.
    return !scenarios.empty();
}

ComplianceRunner::ComplianceRunner(host::HostConfig config, std::string displayName)
    : mConfig(std::move(config)), mDisplayName(std::move(displayName)) {}

// Tests one session and returns its verdicts, with the scenarios in the order of allScenarios().
// It does not return when a scenario hangs.
SessionResult ComplianceRunner::testSession(const session_info_t& session, std::ostream& err) {
    SessionResult result;
    result.session = session.name;
    SessionChoice choice;
    choice.session = session.name;
    SessionPlan plan;
    std::ostringstream why;
    if (!planSession(mConfig, choice, plan, why)) {
        // A session that cannot be planned gets one failed entry named "create", so it counts in
        // the totals like other failures.
        result.scenarios.push_back(
            {"create", false, why.str().empty() ? "no mode matches it" : why.str()});
        // The reason was written as a line of output; its final newline would leave a gap in the
        // table and show up in the JSON.
        if (!result.scenarios.back().figure.empty() &&
            result.scenarios.back().figure.back() == '\n') {
            result.scenarios.back().figure.pop_back();
        }
        return result;
    }
    // Sets the plan's feeds to ones made with the 640x480 limit. The scenarios see the plan by
    // reference, so this must come before they run.
    plan.feeds = feedsFor(mConfig, session, kMaxWidth, kMaxHeight);
    result.mode = plan.mode;
    for (const FrameLedger::Stream& feed : plan.feeds) {
        result.streams.push_back(feed.name);
    }
    // Declared before the loop so that it lives until the last scenario has ended.
    HostSettings settings;
    settings.setNodeCosts(mConfig, session);
    std::vector<std::function<ScenarioResult()>> scenarios;
    for (const compliance::NamedScenario& named : compliance::allScenarios()) {
        if (mScenario.empty() || named.name == mScenario) {
            // Holds references to the plan and to the scenario's entry, so both must outlive the
            // loop that calls these functions.
            scenarios.push_back([&plan, &named] { return named.run(plan); });
        }
    }
    for (const auto& scenario : scenarios) {
        if (InterruptScope::requested()) {
            break;
        }
        ScenarioResult outcome;
        if (!runBounded(scenario, outcome)) {
            // The outcome is not filled in after a timeout, hence the placeholder name. The 60 s
            // is written out here and has to follow kScenarioLimit.
            result.scenarios.push_back(
                {"(next scenario)", false, "did not finish within 60 s: the session hangs"});
            err << sessionTable(result) << "kivcam test: session \"" << session.name
                << "\" hangs; ending the run\n";
            // Ends the process without running destructors, as the hung thread may still be using
            // the objects they would tear down.
            std::_Exit(kExitFindings);
        }
        if (InterruptScope::requested()) {
            break;  // cut short: its verdict would say nothing
        }
        result.scenarios.push_back(std::move(outcome));
    }
    return result;
}

std::vector<std::string> ComplianceRunner::scenarioNames() {
    std::vector<std::string> names;
    for (const compliance::NamedScenario& named : compliance::allScenarios()) {
        names.push_back(named.name);
    }
    return names;
}

// Returns kExitUsage for a request it cannot start, the interrupt's status after an interrupt, and
// otherwise kExitOk or kExitFindings. An empty session name selects all sessions.
int ComplianceRunner::run(const std::string& session, bool json, std::ostream& out,
                          std::ostream& err) {
    // Checked up front, since an unknown name would match no scenario and leave the sessions with
    // empty results.
    if (!mScenario.empty()) {
        const std::vector<std::string> names = scenarioNames();
        if (std::find(names.begin(), names.end(), mScenario) == names.end()) {
            err << "kivcam test: no scenario named \"" << mScenario
                << "\"; `kivcam test --list` lists them\n";
            return kExitUsage;
        }
    }
    host::setConfig(mConfig);
    if (!session.empty() && mConfig.findSession(session) == nullptr) {
        err << "kivcam test: no session named \"" << session << "\" in " << mDisplayName << "\n";
        return kExitUsage;
    }
    // Reuses a buffer manager that exists already and creates one otherwise.
    if (BufferManager::getInstance() == nullptr && BufferManager::createInstance() == nullptr) {
        err << "kivcam test: the framework has no buffer manager\n";
        return kExitUsage;
    }
    // The verdicts say what went wrong; the library's own lines (a cancelled frame is one) would
    // only bury them.
    const int logLevel = host::logLevel();
    // Restored after the loop; no return statement stands between the two calls.
    host::setLogLevel(0);
    mResults.clear();
    size_t scenarios = 0;
    size_t failed = 0;
    for (const session_info_t& candidate : mConfig.sessions) {
        if (InterruptScope::requested() || (!session.empty() && candidate.name != session)) {
            continue;
        }
        mResults.push_back(testSession(candidate, err));
        for (const ScenarioResult& scenario : mResults.back().scenarios) {
            ++scenarios;
            failed += scenario.pass ? 0 : 1;
        }
        if (!json) {
            // Flushed per session because a hang in a later one ends the process through _Exit,
            // which need not write out buffered output.
            out << sessionTable(mResults.back()) << std::flush;
        }
    }
    host::setLogLevel(logLevel);
    // Testing no session at all is not a success, so an empty configuration gives kExitFindings.
    const bool ok = failed == 0 && !mResults.empty();
    if (json) {
        out << resultsJson(mDisplayName, mResults, ok)
                   .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
            << "\n";
    } else {
        out << mDisplayName << ": " << scenarios << " scenarios on " << mResults.size()
            << (mResults.size() == 1 ? " session: " : " sessions: ") << (scenarios - failed)
            << " passed, " << failed << " failed\n";
    }
    // Comes after the results are printed and takes precedence over the verdict: a run cut short
    // reports the interrupt even if the scenarios so far passed.
    if (InterruptScope::requested()) {
        err << "kivcam test: interrupted after " << scenarios
            << " scenarios; the results above are those that ran\n";
        return InterruptScope::exitStatus();
    }
    return ok ? kExitOk : kExitFindings;
}

}  // namespace kiv::kivcam
