#pragma once

#include <memory>
#include <mutex>

#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv {

// Makes a callback that holds an object's plain address safe against the object's destruction.
// The object owns a guard through a shared pointer and retires it first thing in its destructor;
// each callback holds a further shared pointer to the guard and reaches the object only through
// enter()/leave() (or a Scope). After retire() returns, no callback is inside the object and none
// will enter again. retire() called from inside a callback of the same guard does not wait for
// that callback itself. Thread-safe.
class LifetimeGuard {
public:
    // Returns true when the owner is still alive; the caller must then call leave().
    bool enter();
    void leave();
    // Refuses later entries and waits until no other thread is inside.
    void retire();
    bool alive() const;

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
    // Callbacks currently inside the owner, on all threads.
    int mActive KIV_GUARDED_BY(mMutex) = 0;
};

}  // namespace kiv
