#include "tools/kivcam/Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace kiv::kivcam {

namespace {

constexpr int kInterruptedStatus = 130;

std::atomic<int> gSignals{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

struct sigaction gOldInt;
struct sigaction gOldTerm;

void onSignal(int) {
    if (gSignals.fetch_add(1) > 0) {
        _exit(kInterruptedStatus);  // the second signal: no winding down
    }
}

}  // namespace

InterruptScope::InterruptScope() {
    gSignals.store(0);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &gOldInt);
    sigaction(SIGTERM, &action, &gOldTerm);
}

InterruptScope::~InterruptScope() {
    sigaction(SIGINT, &gOldInt, nullptr);
    sigaction(SIGTERM, &gOldTerm, nullptr);
}

bool InterruptScope::requested() {
    return gSignals.load() > 0;
}

}  // namespace kiv::kivcam
