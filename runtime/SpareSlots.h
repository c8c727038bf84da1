#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace kiv {

// Up to N objects kept for reuse, by any thread: taking one and keeping one are each one atomic
// exchange on a slot, with no lock, so that an object released on one thread can be reused on
// another. The slots own what they hold and delete it with themselves.
template <typename T, size_t N>
class SpareSlots {
public:
    SpareSlots() = default;
    ~SpareSlots() {
        for (std::atomic<T*>& slot : mSlots) {
            delete slot.load(std::memory_order_acquire);
        }
    }
    SpareSlots(const SpareSlots&) = delete;
    SpareSlots& operator=(const SpareSlots&) = delete;

    // A kept object, or null when none is.
    T* take() noexcept {
        for (std::atomic<T*>& slot : mSlots) {
            if (slot.load(std::memory_order_relaxed) != nullptr) {
                if (T* taken = slot.exchange(nullptr, std::memory_order_acquire)) {
                    return taken;
                }
            }
        }
        return nullptr;
    }

    // Keeps `object`; false when every slot is taken, and the caller still owns it.
    bool keep(T* object) noexcept {
        for (std::atomic<T*>& slot : mSlots) {
            T* empty = nullptr;
            if (slot.load(std::memory_order_relaxed) == nullptr &&
                slot.compare_exchange_strong(empty, object, std::memory_order_release,
                                             std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

private:
    std::array<std::atomic<T*>, N> mSlots{};
};

}  // namespace kiv
