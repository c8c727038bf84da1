#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "runtime/Mutex.h"
#include "runtime/SmallVector.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv {

// Makes a callback that holds an object's plain address safe against the object's destruction.
// The object owns a guard through a shared pointer and retires it first thing in its destructor;
// each callback holds a further shared pointer to the guard and reaches the object only through
// enter()/leave() (or a Scope). After retire() returns, no callback is inside the object and none
// will enter again. retire() called from inside a callback of the same guard does not wait for
// that callback itself; neither does drainFor(), a bounded wait that refuses nobody. Thread-safe;
// entering and leaving take no lock (two atomic operations), only retiring does.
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

    // Waits at most `timeout` until no other thread is inside, without refusing entries (the
    // owner refuses the work it no longer wants itself); true when none was inside in the end.
    template <typename Rep, typename Period>
    bool drainFor(std::chrono::duration<Rep, Period> timeout) {
        const uint32_t own = ownEntries().count(this);
        mState.fetch_add(kWaiterUnit, std::memory_order_acq_rel);
        bool drained = false;
        {
            MutexLock lock(mMutex);
            drained = mIdle.wait_for(lock, timeout, [this, own] {
                return (mState.load(std::memory_order_acquire) & kInsideMask) <= own;
            });
        }
        mState.fetch_sub(kWaiterUnit, std::memory_order_acq_rel);
        return drained;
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
    // mState: the retired flag, the threads waiting in drainFor(), the callbacks inside.
    static constexpr uint32_t kRetired = 0x80000000u;
    static constexpr uint32_t kWaiterUnit = 0x01000000u;
    static constexpr uint32_t kWaiterMask = 0x7F000000u;
    static constexpr uint32_t kInsideMask = 0x00FFFFFFu;

    // The guards the current thread is inside, innermost last. Callbacks nest shallowly as a
    // rule, but a chain of inline nodes enters one guard per node: past the inline sixteen the
    // entries go to the heap (once per thread), so that a thread always knows its own entries and
    // a stop or flush from deep inside a chain does not wait for itself.
    class Entries {
    public:
        void push(const LifetimeGuard* guard) { mGuards.push_back(guard); }
        void pop(const LifetimeGuard* guard) {
            if (mGuards.empty()) {
                return;
            }
            // Scopes end in reverse order; a leave() out of order still forgets one entry of it.
            const size_t last = mGuards.size() - 1;
            if (mGuards[last] != guard) {
                for (size_t i = last; i-- > 0;) {
                    if (mGuards[i] == guard) {
                        mGuards[i] = mGuards[last];
                        break;
                    }
                }
            }
            mGuards.pop_back();
        }
        uint32_t count(const LifetimeGuard* guard) const {
            uint32_t n = 0;
            for (const LifetimeGuard* entered : mGuards) {
                n += entered == guard ? 1 : 0;
            }
            return n;
        }

    private:
        SmallVector<const LifetimeGuard*, 16> mGuards;
    };
    // Out of line: inline, the compiler repeats the shared library's thread_local lookup (a call
    // into the dynamic loader) at each use of the entries instead of keeping their address. The
    // entries are reached through a plain pointer, set on the thread's first use: the entries
    // themselves have a destructor, so every use of them would first test (in a second lookup)
    // whether this thread has built them yet.
    [[gnu::noinline]] static Entries& ownEntries() {
        Entries* entries = tOwnEntries;
        return entries != nullptr ? *entries : makeOwnEntries();
    }
    [[gnu::noinline]] static Entries& makeOwnEntries() {
        thread_local Entries entries;
        tOwnEntries = &entries;
        return entries;
    }
    static inline thread_local Entries* tOwnEntries = nullptr;

    bool enterOn(Entries& entries) {
        const uint32_t state = mState.fetch_add(1, std::memory_order_acquire);
        if ((state & kRetired) != 0) {
            leaveCounted();
            return false;
        }
        try {
            entries.push(this);
        } catch (const std::bad_alloc&) {
            // Out of memory this deep: refused, as if retired.
            leaveCounted();
            return false;
        }
        return true;
    }
    void leaveOn(Entries& entries) {
        entries.pop(this);
        leaveCounted();
    }

    void leaveCounted() {
        const uint32_t state = mState.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if ((state & (kRetired | kWaiterMask)) != 0) {
            // Someone may be waiting in retire() or drainFor(); the lock orders this wake-up after
            // its check.
            MutexLock lock(mMutex);
            mIdle.notify_all();
        }
    }

    // The retired flag, the drainFor() waiters and the number of callbacks inside, on all threads.
    std::atomic<uint32_t> mState{0};
    // Only for the waits of retire() and drainFor().
    Mutex mMutex;
    ConditionVariable mIdle;
};

}  // namespace kiv
