#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kiv {

// A vector whose first N elements live inside the object, so that holding a few costs no
// allocation; past N it moves them all to the heap and grows there, as std::vector does. Only
// what its users need: appending, indexing, iteration, clear. Not thread-safe.
template <typename T, size_t N>
class SmallVector {
    static_assert(N > 0, "an inline-first vector holds at least one element inline");

public:
    SmallVector() = default;
    ~SmallVector() {
        clear();
        if (!isInline()) {
            std::allocator<T>().deallocate(mBegin, mCapacity);
        }
    }
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (mSize == mCapacity) {
            growFull();
        }
        T* added = ::new (static_cast<void*>(mBegin + mSize)) T(std::forward<Args>(args)...);
        ++mSize;
        return *added;
    }
    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    // Makes room for `count` elements in all, with at most one allocation.
    void reserve(size_t count) {
        if (count > mCapacity) {
            grow(count);
        }
    }

    // Destroys the elements; the storage stays.
    void clear() noexcept {
        for (size_t i = 0; i < mSize; ++i) {
            mBegin[i].~T();
        }
        mSize = 0;
    }

    // The last element goes; there must be one.
    void pop_back() noexcept {
        --mSize;
        mBegin[mSize].~T();
    }

    size_t size() const noexcept { return mSize; }
    bool empty() const noexcept { return mSize == 0; }
    T& operator[](size_t i) noexcept { return mBegin[i]; }
    const T& operator[](size_t i) const noexcept { return mBegin[i]; }
    T* begin() noexcept { return mBegin; }
    T* end() noexcept { return mBegin + mSize; }
    const T* begin() const noexcept { return mBegin; }
    const T* end() const noexcept { return mBegin + mSize; }

    // Whether the elements are still in the object itself.
    bool isInline() const noexcept { return mBegin == inlineStorage(); }

private:
    T* inlineStorage() noexcept { return reinterpret_cast<T*>(mInline); }
    const T* inlineStorage() const noexcept { return reinterpret_cast<const T*>(mInline); }

    // Out of line, so that appending within the room stays a compare and a construction.
    [[gnu::noinline]] void growFull() { grow(mCapacity * 2); }

    // Moves the elements to heap storage for `capacity` of them.
    void grow(size_t capacity) {
        std::allocator<T> allocator;
        T* moved = allocator.allocate(capacity);
        for (size_t i = 0; i < mSize; ++i) {
            ::new (static_cast<void*>(moved + i)) T(std::move_if_noexcept(mBegin[i]));
            mBegin[i].~T();
        }
        if (!isInline()) {
            allocator.deallocate(mBegin, mCapacity);
        }
        mBegin = moved;
        mCapacity = capacity;
    }

    // T may itself be a pointer type, which is what sizeof is meant to measure here.
    alignas(T) unsigned char mInline[sizeof(T) * N];  // NOLINT(bugprone-sizeof-expression)
    T* mBegin = inlineStorage();
    size_t mSize = 0;
    size_t mCapacity = N;
};

}  // namespace kiv
