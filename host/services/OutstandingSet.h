#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace kiv {

// Objects handed out and not yet back, found by their address as a `Key` (a base of T), owning
// them: a table of kSlots places indexed by a multiplicative hash of the address (two objects
// that share a cache line or a page still take different places). Filing, finding and
// taking one is an index and a compare, with no hashing, no node and no allocation; a key that
// was never filed (or was taken already) is not found, and is never dereferenced. An object whose
// place is taken is refused, for the owner to keep elsewhere (a hash map).
//
// An asynchronous frame files and takes two buffers (the frame and its copy): with a hash map
// alone (nodes reused) the hand-off cost 4,671 instructions, with the table 4,425
// (scripts/bench.py --instructions); a file and take costs 1.7 ns against the map's 23.6 ns
// (BM_OutstandingTable, BM_OutstandingMap). Not thread-safe: the owner's lock guards it.
template <typename Key, typename T, unsigned kSlotBits = 6>
class OutstandingSet {
public:
    static constexpr size_t kSlots = size_t{1} << kSlotBits;

    // Files `object` (not filed already) and returns true; returns false and leaves it as it
    // was when its place is taken.
    bool tryInsert(std::unique_ptr<T>& object) noexcept {
        std::unique_ptr<T>& slot = mSlots[indexOf(object.get())];
        if (slot) {
            return false;
        }
        slot = std::move(object);
        ++mSlotted;
        return true;
    }

    // Takes the object filed under `key` out, or null when none is.
    std::unique_ptr<T> take(const Key* key) noexcept {
        std::unique_ptr<T>& slot = mSlots[indexOf(key)];
        if (slot && static_cast<const Key*>(slot.get()) == key) {
            --mSlotted;
            return std::move(slot);
        }
        return nullptr;
    }

    // The object filed under `key`, or null.
    T* find(const Key* key) const noexcept {
        const std::unique_ptr<T>& slot = mSlots[indexOf(key)];
        return slot && static_cast<const Key*>(slot.get()) == key ? slot.get() : nullptr;
    }

    size_t size() const noexcept { return mSlotted; }

    // Moves every filed object to `out` (to be destroyed outside the owner's lock).
    void takeAll(std::array<std::unique_ptr<T>, kSlots>& out) noexcept {
        for (size_t i = 0; i < kSlots; ++i) {
            out[i] = std::move(mSlots[i]);
        }
        mSlotted = 0;
    }

private:
    static size_t indexOf(const Key* key) noexcept {
        // The top bits of the address times 2^64 over the golden ratio.
        return static_cast<size_t>(
            (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull) >>
            (64 - kSlotBits));
    }

    std::array<std::unique_ptr<T>, kSlots> mSlots{};
    size_t mSlotted = 0;
};

}  // namespace kiv
