#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv {

// Makes a callback that holds an object's plain address safe against the object's destruction.
// The object owns a guard through a shared pointer and retires it first thing in its destructor;
// each callback holds a further shared pointer to the guard and reaches the object only through
// enter()/leave() (or a Scope). After retire() returns, no callback is inside the object and none
// will enter again. retire() called from inside a callback of the same guard does not wait for
// that callback itself. Thread-safe.
//
// Defined wholly here, with all of its state in the guard itself, so that every module that
// uses it works on the same record of who is inside whatever the library exports.
class LifetimeGuard {
public:
    // Returns true when the owner is still alive; the caller must then call leave() on the same
    // thread.
    bool enter() {
        MutexLock lock(mMutex);
        if (!mAlive) {
            return false;
        }
        mInside.push_back(std::this_thread::get_id());
        return true;
    }

    void leave() {
        MutexLock lock(mMutex);
        auto it = std::find(mInside.rbegin(), mInside.rend(), std::this_thread::get_id());
        if (it != mInside.rend()) {
            mInside.erase(std::next(it).base());
        }
        if (mInside.empty() || !mAlive) {
            mIdle.notify_all();
        }
    }

    // Refuses later entries and waits until no other thread is inside.
    void retire() {
        const std::thread::id self = std::this_thread::get_id();
        MutexLock lock(mMutex);
        mAlive = false;
        mIdle.wait(lock, [this, self]() KIV_REQUIRES(mMutex) {
            return std::all_of(mInside.begin(), mInside.end(),
                               [self](std::thread::id id) { return id == self; });
        });
    }

    bool alive() const {
        MutexLock lock(mMutex);
        return mAlive;
    }

    // enter() on construction, leave() on destruction when entered.
    class Scope {
    public:
        explicit Scope(LifetimeGuard& guard) : mGuard(guard), mEntered(guard.enter()) {}
        ~Scope() {
            if (mEntered) {
                mGuard.leave();
            }
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        explicit operator bool() const { return mEntered; }

    private:
        LifetimeGuard& mGuard;
        bool mEntered;
    };

    static std::shared_ptr<LifetimeGuard> make() { return std::make_shared<LifetimeGuard>(); }

private:
    mutable Mutex mMutex;
    ConditionVariable mIdle;
    bool mAlive KIV_GUARDED_BY(mMutex) = true;
    // One element per entry of a callback that is still inside the owner: the thread it runs on.
    // A thread that entered more than once (nested callbacks) appears once per entry.
    std::vector<std::thread::id> mInside KIV_GUARDED_BY(mMutex);
};

}  // namespace kiv
