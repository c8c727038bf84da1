#pragma once

namespace kiv::kivcam {

// SIGINT and SIGTERM while a scope is alive: the first one sets a flag that the long operations
// of `run` and `test` poll to wind down (stop feeding, stop the session, report); a second one
// ends the process at once with exit status 128 + the signal (130 for SIGINT, 143 for SIGTERM).
// While the scope is alive the two signals are blocked in every thread started after it and taken
// by a watcher thread of its own, so they are seen whichever thread the kernel picks; the earlier
// mask comes back when the scope ends. One scope at a time, on the main thread, before the
// session's threads start.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    // Whether a signal has arrived since the scope began. Safe from any thread.
    static bool requested();
    // The exit status for the first signal: 130 after SIGINT, 143 after SIGTERM.
    static int exitStatus();
};

}  // namespace kiv::kivcam
