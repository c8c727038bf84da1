/*
 * Counts entries under one mutex and lists them per thread, so that retire() can leave its own
 * thread's entries out of the wait.
 */
#include "runtime/LifetimeGuard.h"

#include <algorithm>
#include <vector>

namespace kiv {

namespace {

// Guards that the current thread is inside, one element per nested entry.
std::vector<const LifetimeGuard*>& enteredOnThisThread() {
    thread_local std::vector<const LifetimeGuard*> entered;
    return entered;
}

}  // namespace

bool LifetimeGuard::enter() {
    MutexLock lock(mMutex);
    if (!mAlive) {
        return false;
    }
    ++mActive;
    enteredOnThisThread().push_back(this);
    return true;
}

void LifetimeGuard::leave() {
    std::vector<const LifetimeGuard*>& entered = enteredOnThisThread();
    auto it = std::find(entered.rbegin(), entered.rend(), this);
    if (it != entered.rend()) {
        // A reverse iterator's base() is one element past it, hence the step first.
        entered.erase(std::next(it).base());
    }
    MutexLock lock(mMutex);
    // A retiring thread that is itself inside waits for its own count, not zero: with own 1, the
    // drop from 2 to 1 must wake it.
    if (--mActive == 0 || !mAlive) {
        mIdle.notify_all();
    }
}

void LifetimeGuard::retire() {
    const std::vector<const LifetimeGuard*>& entered = enteredOnThisThread();
    const int own = static_cast<int>(std::count(entered.begin(), entered.end(), this));
    MutexLock lock(mMutex);
    // Shares enter()'s mutex, so an entry is either already counted or refused.
    mAlive = false;
    mIdle.wait(lock, [this, own]() KIV_REQUIRES(mMutex) { return mActive <= own; });
}

bool LifetimeGuard::alive() const {
    MutexLock lock(mMutex);
    return mAlive;
}

}  // namespace kiv
