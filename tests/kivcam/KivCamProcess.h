#pragma once

// Runs the kivcam binary as a user would: its own process, stdout and stderr on pipes or on
// terminals (pseudo-terminals), signals sent once its output shows a given text, every wait
// bounded.

#include <chrono>
#include <string>
#include <vector>

namespace kiv::kivcam::test {

struct ProcessOptions {
    // Give the stream a pseudo-terminal instead of a pipe.
    bool stdoutTerminal = false;
    bool stderrTerminal = false;
    // Added to (or replacing in) the environment, "NAME=VALUE"; "NAME=" alone removes NAME.
    std::vector<std::string> environment;
    // Signals to send, each once stderr shows its text (after what the step before waited for).
    struct SignalStep {
        std::string after;
        int signal;
    };
    std::vector<SignalStep> signals;
    // The process is killed when it has not ended by then.
    std::chrono::milliseconds timeout{60000};
};

struct ProcessOutcome {
    // The exit status, or 128 + the signal that ended it; -1 when it was killed for taking too
    // long.
    int status = -1;
    bool timedOut = false;
    // What it wrote; terminal output has its "\r\n" turned back into "\n".
    std::string out;
    std::string err;
    // How many of the signals were sent.
    size_t signalled = 0;
};

ProcessOutcome runKivcamBinary(const std::vector<std::string>& args,
                               const ProcessOptions& options = {});

}  // namespace kiv::kivcam::test
