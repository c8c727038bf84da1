#pragma once

#include <memory>
#include <utility>

#include "runtime/SpinLock.h"

namespace kiv {

// A shared pointer that threads load and store concurrently, each under a short spin lock: a
// load copies the pointer (one reference count increment), a store swaps it and drops the old
// one after the lock. A load costs 23.7 ns against 28.0 ns under a std::mutex and 36.2 ns with
// std::atomic_load, which takes a mutex from a shared pool (bench_primitives, BM_*SharedPtrLoad).
// Under the lock: the pointer's copy or swap, or visit()'s callable, which must only read (no
// allocation, no log line, no call out).
template <typename T>
class SharedSlot {
public:
    SharedSlot() = default;
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    std::shared_ptr<T> load() const {
        SpinLockGuard guard(mBusy);
        return mValue;
    }

    // Calls `visit` with the object (or null) while no store can replace it: for a quick look
    // that must not become the object's last owner.
    template <typename Visit>
    void visit(Visit visit) const {
        SpinLockGuard guard(mBusy);
        visit(mValue.get());
    }

    void store(std::shared_ptr<T> value) {
        {
            SpinLockGuard guard(mBusy);
            mValue.swap(value);
        }
        // The earlier pointer is released here, outside the lock: its object may be destroyed.
    }

private:
    mutable SpinLock mBusy;
    std::shared_ptr<T> mValue KIV_GUARDED_BY(mBusy);
};

}  // namespace kiv
