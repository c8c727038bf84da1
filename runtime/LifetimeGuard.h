#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv {

// Makes a callback that holds an object's plain address safe against the object's destruction.
// The object owns a guard through a shared pointer and retires it first thing in its destructor;
// each callback holds a further shared pointer to the guard and reaches the object only through
// enter()/leave() (or a Scope). After retire() returns, no callback is inside the object and none
// will enter again. retire() called from inside a callback of the same guard does not wait for
// that callback itself. Thread-safe; entering and leaving take no lock (two atomic operations),
// only retiring does.
class LifetimeGuard {
    // The guards the current thread is inside (defined below).
    class Entries;

public:
    // Returns true when the owner is still alive; the caller must then call leave() on the same
    // thread.
    bool enter() { return enterOn(ownEntries()); }

    void leave() { leaveOn(ownEntries()); }

    // Refuses later entries and waits until no other thread is inside.
    void retire() {
        const uint32_t own = ownEntries().count(this);
        mState.fetch_or(kRetired, std::memory_order_acq_rel);
        MutexLock lock(mMutex);
        mIdle.wait(lock, [this, own] {
            return (mState.load(std::memory_order_acquire) & kInsideMask) <= own;
        });
    }

    bool alive() const { return (mState.load(std::memory_order_acquire) & kRetired) == 0; }

    // enter() on construction, leave() on destruction when entered.
    // The thread's entries are looked up once, for both.
    class Scope {
    public:
        explicit Scope(LifetimeGuard& guard)
            : mGuard(guard), mEntries(ownEntries()), mEntered(guard.enterOn(mEntries)) {}
        ~Scope() {
            if (mEntered) {
                mGuard.leaveOn(mEntries);
            }
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        explicit operator bool() const { return mEntered; }

    private:
        LifetimeGuard& mGuard;
        Entries& mEntries;
        bool mEntered;
    };

    static std::shared_ptr<LifetimeGuard> make() { return std::make_shared<LifetimeGuard>(); }

private:
    static constexpr uint32_t kRetired = 0x80000000u;
    static constexpr uint32_t kInsideMask = ~kRetired;

    // The guards the current thread is inside, innermost last (callbacks nest rarely and
    // shallowly; deeper nesting is still counted, just not remembered per guard).
    class Entries {
    public:
        void push(const LifetimeGuard* guard) {
            if (mDepth < kRemembered) {
                mGuards[mDepth] = guard;
            }
            ++mDepth;
        }
        void pop(const LifetimeGuard* guard) {
            if (mDepth == 0) {
                return;
            }
            --mDepth;
            // Scopes end in reverse order; a leave() out of order still forgets one entry of it.
            if (mDepth < kRemembered && mGuards[mDepth] != guard) {
                for (size_t i = mDepth; i-- > 0;) {
                    if (i < kRemembered && mGuards[i] == guard) {
                        mGuards[i] = mGuards[mDepth];
                        break;
                    }
                }
            }
        }
        uint32_t count(const LifetimeGuard* guard) const {
            uint32_t n = 0;
            for (size_t i = 0; i < mDepth && i < kRemembered; ++i) {
                n += mGuards[i] == guard ? 1 : 0;
            }
            return n;
        }

    private:
        static constexpr size_t kRemembered = 16;
        const LifetimeGuard* mGuards[kRemembered] = {};
        size_t mDepth = 0;
    };
    // Out of line: inline, the compiler repeats the shared library's thread_local lookup (a call
    // into the dynamic loader) at each use of the entries instead of keeping their address.
    [[gnu::noinline]] static Entries& ownEntries() {
        thread_local Entries entries;
        return entries;
    }

    bool enterOn(Entries& entries) {
        const uint32_t state = mState.fetch_add(1, std::memory_order_acquire);
        if ((state & kRetired) != 0) {
            leaveCounted();
            return false;
        }
        entries.push(this);
        return true;
    }
    void leaveOn(Entries& entries) {
        entries.pop(this);
        leaveCounted();
    }

    void leaveCounted() {
        const uint32_t state = mState.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if ((state & kRetired) != 0) {
            // Someone may be waiting in retire(); the lock orders this wake-up after its check.
            MutexLock lock(mMutex);
            mIdle.notify_all();
        }
    }

    // The retired flag and the number of callbacks inside, on all threads.
    std::atomic<uint32_t> mState{0};
    // Only for retire()'s wait.
    Mutex mMutex;
    ConditionVariable mIdle;
};

}  // namespace kiv
