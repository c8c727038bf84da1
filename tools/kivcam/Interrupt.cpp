#include "tools/kivcam/Interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

namespace kiv::kivcam {

namespace {

std::atomic<int> gSignals{0};
// The first signal of the scope.
std::atomic<int> gFirstSignal{SIGINT};
std::atomic<bool> gWatching{false};
std::thread gWatcher;
sigset_t gOldMask;

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Takes SIGINT and SIGTERM for the whole process: every other thread has them blocked, so they
// reach this one whichever thread the kernel would have picked, and no handler runs on a thread
// that is busy in the library.
void watch() {
    const sigset_t set = interruptSignals();
    const timespec slice = {0, 50L * 1000 * 1000};
    while (gWatching.load()) {
        const int signal = sigtimedwait(&set, nullptr, &slice);
        if (signal < 0) {
            continue;  // the slice ran out (or an unrelated wake-up): look at gWatching again
        }
        if (gSignals.fetch_add(1) > 0) {
            _exit(128 + signal);  // the second signal: no winding down
        }
        gFirstSignal.store(signal);
    }
}

}  // namespace

InterruptScope::InterruptScope() {
    gSignals.store(0);
    gFirstSignal.store(SIGINT);
    // Blocked here, before the session's threads exist, so that they all inherit the block.
    const sigset_t set = interruptSignals();
    pthread_sigmask(SIG_BLOCK, &set, &gOldMask);
    gWatching.store(true);
    try {
        gWatcher = std::thread(watch);
    } catch (const std::exception& error) {
        // Without a watcher the signals act as they did before: they end the process.
        gWatching.store(false);
        pthread_sigmask(SIG_SETMASK, &gOldMask, nullptr);
        fprintf(stderr, "kivcam: no thread to watch for interrupts: %s\n", error.what());
    }
}

InterruptScope::~InterruptScope() {
    gWatching.store(false);
    if (!gWatcher.joinable()) {
        return;
    }
    gWatcher.join();
    // A signal that arrived after the watcher's last look stays pending: taken here, it still
    // counts as an interrupt instead of ending the process once the mask is restored.
    const sigset_t set = interruptSignals();
    const timespec none = {0, 0};
    for (int signal; (signal = sigtimedwait(&set, nullptr, &none)) > 0;) {
        if (gSignals.fetch_add(1) == 0) {
            gFirstSignal.store(signal);
        }
    }
    pthread_sigmask(SIG_SETMASK, &gOldMask, nullptr);
}

bool InterruptScope::requested() {
    return gSignals.load() > 0;
}

int InterruptScope::exitStatus() {
    return 128 + gFirstSignal.load();
}

}  // namespace kiv::kivcam
