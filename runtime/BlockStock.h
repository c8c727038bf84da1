#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "runtime/SpinLock.h"
#include "runtime/ThreadAnnotations.h"

#if defined(__SANITIZE_ADDRESS__)
#define KIV_BLOCK_STOCK_REUSE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_BLOCK_STOCK_REUSE 0
#endif
#endif
#ifndef KIV_BLOCK_STOCK_REUSE
#define KIV_BLOCK_STOCK_REUSE 1
#endif

namespace kiv {

// A process-wide stock of free memory blocks of `Bytes` bytes, at most `Limit` of them, for
// objects that are made on one thread and freed on another on every frame: the general-purpose
// allocator is slow at taking memory back across threads, the stock is not. Never destroyed, so
// that a block may come back during static destruction. Each binary that uses a stock has its
// own; a block may be given back to any of them. Builds with AddressSanitizer never reuse a block,
// so that a use after free is still caught.
template <size_t Bytes, size_t Limit>
class BlockStock {
public:
    static_assert(Bytes >= sizeof(void*), "a free block holds the link to the next one");

    static void* take() {
        if (KIV_BLOCK_STOCK_REUSE) {
            Shelf& shelf = instance();
            SpinLockGuard guard(shelf.lock);
            if (Free* block = shelf.head) {
                shelf.head = block->next;
                --shelf.count;
                return block;
            }
        }
        return ::operator new(Bytes);
    }

    static void give(void* block) noexcept {
        if (KIV_BLOCK_STOCK_REUSE) {
            Shelf& shelf = instance();
            SpinLockGuard guard(shelf.lock);
            if (shelf.count < Limit) {
                shelf.head = new (block) Free{shelf.head};
                ++shelf.count;
                return;
            }
        }
        ::operator delete(block);
    }

private:
    struct Free {
        Free* next;
    };
    struct Shelf {
        SpinLock lock;
        Free* head KIV_GUARDED_BY(lock) = nullptr;
        size_t count KIV_GUARDED_BY(lock) = 0;
    };
    static Shelf& instance() {
        static Shelf* const shelf = new Shelf();
        return *shelf;
    }
};

// A stateless allocator for single objects of up to `Bytes` bytes from a BlockStock; anything
// else comes from operator new.
template <typename T, size_t Bytes = 64, size_t Limit = 256>
class StockAllocator {
    // Whether one T fits a block of the stock.
    static constexpr bool kFits = sizeof(T) <= Bytes && alignof(T) <= alignof(std::max_align_t);

public:
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = StockAllocator<U, Bytes, Limit>;
    };

    StockAllocator() noexcept = default;
    template <typename U>
    StockAllocator(const StockAllocator<U, Bytes, Limit>& /*other*/) noexcept {}

    T* allocate(size_t n) {
        if (n == 1 && kFits) {
            return static_cast<T*>(BlockStock<Bytes, Limit>::take());
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n == 1 && kFits) {
            BlockStock<Bytes, Limit>::give(p);
        } else {
            std::allocator<T>().deallocate(p, n);
        }
    }

    template <typename U>
    bool operator==(const StockAllocator<U, Bytes, Limit>& /*other*/) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const StockAllocator<U, Bytes, Limit>& /*other*/) const noexcept {
        return false;
    }
};

}  // namespace kiv
