#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/SpareNodes.h"

namespace kiv {

// Objects handed out and not yet back, found by their address as a `Key` (a base of T), owning
// them. Most sit in a table of kSlots places indexed by address bits above kShift: filing,
// finding and taking one is an index and a compare, with no hashing and no node. An object whose
// place is taken goes to a hash map behind the table, in a node kept from an earlier take when
// there is one. A key that was never filed (or was taken already) is found in neither, without
// being dereferenced.
//
// An asynchronous frame files and takes two buffers (the frame and its copy): with a hash map
// alone (nodes reused) the hand-off cost 4,671 instructions, with the table 4,425
// (scripts/bench.py); a file and take costs 3.5 ns against the map's 26 ns (BM_OutstandingTable,
// BM_OutstandingMap). Not thread-safe: the owner's lock guards it.
template <typename Key, typename T, size_t kSlots = 64, unsigned kShift = 12>
class OutstandingSet {
public:
    // Files `object`, which must not be filed already; allocates only when its place in the table
    // is taken and no spare node is left.
    void insert(std::unique_ptr<T> object) {
        Key* key = object.get();
        std::unique_ptr<T>& slot = mSlots[indexOf(key)];
        if (!slot) {
            slot = std::move(object);
            ++mSlotted;
            return;
        }
        if (!mSpareNodes.empty()) {
            auto node = mSpareNodes.take();
            node.key() = key;
            node.mapped() = std::move(object);
            mOverflow.insert(std::move(node));
        } else {
            mOverflow.emplace(key, std::move(object));
        }
    }

    // Takes the object filed under `key` out, or null when none is.
    std::unique_ptr<T> take(const Key* key) {
        std::unique_ptr<T>& slot = mSlots[indexOf(key)];
        if (slot && static_cast<const Key*>(slot.get()) == key) {
            --mSlotted;
            return std::move(slot);
        }
        if (mOverflow.empty()) {
            return nullptr;
        }
        const auto found = mOverflow.find(const_cast<Key*>(key));
        if (found == mOverflow.end()) {
            return nullptr;
        }
        auto node = mOverflow.extract(found);
        std::unique_ptr<T> taken = std::move(node.mapped());
        mSpareNodes.keep(node);
        return taken;
    }

    // The object filed under `key`, or null.
    T* find(const Key* key) const {
        const std::unique_ptr<T>& slot = mSlots[indexOf(key)];
        if (slot && static_cast<const Key*>(slot.get()) == key) {
            return slot.get();
        }
        const auto found = mOverflow.find(const_cast<Key*>(key));
        return found == mOverflow.end() ? nullptr : found->second.get();
    }

    size_t size() const { return mSlotted + mOverflow.size(); }

    // Moves every filed object to `out` (to be destroyed outside the owner's lock).
    void takeAll(std::vector<std::unique_ptr<T>>& out) {
        for (std::unique_ptr<T>& slot : mSlots) {
            if (slot) {
                out.push_back(std::move(slot));
            }
        }
        mSlotted = 0;
        for (auto& entry : mOverflow) {
            out.push_back(std::move(entry.second));
        }
        mOverflow.clear();
    }

private:
    using Overflow = std::unordered_map<Key*, std::unique_ptr<T>>;
    static constexpr size_t kSpareLimit = 64;

    static size_t indexOf(const Key* key) {
        return (reinterpret_cast<uintptr_t>(key) >> kShift) % kSlots;
    }

    std::array<std::unique_ptr<T>, kSlots> mSlots{};
    size_t mSlotted = 0;
    Overflow mOverflow;
    SpareNodes<typename Overflow::node_type, kSpareLimit> mSpareNodes;
};

}  // namespace kiv
