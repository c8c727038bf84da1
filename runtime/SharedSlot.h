#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace kiv {

// A shared pointer that threads load and store concurrently, each under a short spin lock: a
// load copies the pointer (one reference count increment), a store swaps it and drops the old
// one after the lock. Cheaper than the standard atomic shared_ptr functions, which take a mutex
// from a shared pool on every load.
template <typename T>
class SharedSlot {
public:
    SharedSlot() = default;
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    std::shared_ptr<T> load() const {
        Spin spin(mBusy);
        return mValue;
    }

    // Calls `visit` with the object (or null) while no store can replace it: for a quick look
    // that must not become the object's last owner.
    template <typename Visit>
    void visit(Visit visit) const {
        Spin spin(mBusy);
        visit(mValue.get());
    }

    void store(std::shared_ptr<T> value) {
        {
            Spin spin(mBusy);
            mValue.swap(value);
        }
        // The earlier pointer is released here, outside the lock: its object may be destroyed.
    }

private:
    class Spin {
    public:
        explicit Spin(std::atomic_flag& busy) : mBusy(busy) {
            while (mBusy.test_and_set(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
        ~Spin() { mBusy.clear(std::memory_order_release); }
        Spin(const Spin&) = delete;
        Spin& operator=(const Spin&) = delete;

    private:
        std::atomic_flag& mBusy;
    };

    mutable std::atomic_flag mBusy = ATOMIC_FLAG_INIT;
    std::shared_ptr<T> mValue;
};

}  // namespace kiv
