#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace kiv {

// At most N objects (map nodes, wrappers) kept for reuse, newest first, so that the next insert
// or make costs no allocation. The room for N is allocated once, by the first keep(). Not
// thread-safe: the owner's lock guards it, with the container the objects come from.
template <typename T, size_t N>
class SpareNodes {
public:
    bool empty() const noexcept { return mKept.empty(); }
    size_t size() const noexcept { return mKept.size(); }

    // Makes the room for N now, so that no keep() allocates.
    void reserve() { mKept.reserve(N); }

    // The newest kept object; the caller checked empty().
    T take() {
        T taken = std::move(mKept.back());
        mKept.pop_back();
        return taken;
    }

    // Keeps `object`, moving from it, and returns true; returns false and leaves it as it was
    // when N are kept already, or when the room for them cannot be had. Never throws: it is
    // called where a delivery is already under way (a listener taken out of its map).
    bool keep(T& object) noexcept {
        if (mKept.size() >= N) {
            return false;
        }
        if (mKept.capacity() == 0) {
            try {
                mKept.reserve(N);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        // Within the room: no allocation.
        mKept.push_back(std::move(object));
        return true;
    }

private:
    std::vector<T> mKept;
};

}  // namespace kiv
