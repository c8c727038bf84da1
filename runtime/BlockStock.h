#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "runtime/Mutex.h"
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

// A stock of free memory blocks of `Bytes` bytes, for the small objects of every frame (a
// request's control block, an asynchronous job's task block): a block taken and given on one
// thread costs 1.1 ns against the default allocator's 8.6 ns, and 1.2 against 2.4 ns per thread
// with 8 threads at it (bench_primitives, BM_*SameThread). Each thread keeps up to kCached blocks
// of its own, so that a thread that takes and gives its own blocks (a session fed and completed on
// one thread) touches no memory that another thread writes; a thread that only gives (a worker that
// frees what the feeding thread made) or only takes moves kBatch blocks at a time through a shared
// shelf of at most `Limit` blocks, one lock per kBatch blocks. When a thread ends, its blocks go
// back to the shelf (or to the allocator when the shelf is full). So at most `Limit` blocks plus
// kCached per live thread are kept. The shelf is never destroyed, so that a block may come back
// during static destruction. Each binary that uses a stock has its own; a block may be given back
// to any of them. Builds with AddressSanitizer never reuse a block, so that a use after free is
// still caught.
template <size_t Bytes, size_t Limit>
class BlockStock {
public:
    static_assert(Bytes >= sizeof(void*), "a free block holds the link to the next one");

    // Blocks a thread keeps for itself, and how many go to or come from the shelf at a time.
    static constexpr size_t kCached = Limit < 32 ? (Limit > 0 ? Limit : 1) : 32;
    static constexpr size_t kBatch = (kCached + 1) / 2;

    static void* take() {
        if (KIV_BLOCK_STOCK_REUSE) {
            if (Cache* cache = threadCache()) {
                if (cache->list.empty()) {
                    refill(*cache);
                }
                if (void* block = cache->list.pop()) {
                    return block;
                }
            } else if (void* block = takeShelved()) {
                return block;
            }
        }
        return ::operator new(Bytes);
    }

    static void give(void* block) noexcept {
        if (KIV_BLOCK_STOCK_REUSE) {
            if (Cache* cache = threadCache()) {
                if (cache->list.count == kCached) {
                    spill(*cache, kBatch);
                }
                cache->list.push(block);
                return;
            }
            List one;
            one.push(block);
            shelve(one, 1);
            return;
        }
        ::operator delete(block);
    }

    // Blocks on the shared shelf now (for tests).
    static size_t shelved() {
        Shelf& shelf = instance();
        MutexLock lock(shelf.mutex);
        return shelf.list.count;
    }

private:
    struct Free {
        Free* next;
    };
    // A singly linked list of free blocks.
    struct List {
        Free* head = nullptr;
        size_t count = 0;

        bool empty() const { return head == nullptr; }
        void push(void* block) {
            head = new (block) Free{head};
            ++count;
        }
        void* pop() {
            Free* block = head;
            if (block != nullptr) {
                head = block->next;
                --count;
            }
            return block;
        }
    };
    struct Shelf {
        Mutex mutex;
        List list KIV_GUARDED_BY(mutex);
    };
    // A thread's own blocks.
    struct Cache {
        List list;
    };
    // Owns a thread's cache from its first use and gives its blocks back to the shelf when the
    // thread ends.
    struct CacheOwner {
        Cache cache;
        ~CacheOwner() {
            spill(cache, cache.list.count);
            tCache = gone();
        }
    };
    // tCache's value once the thread's cache is gone: a block freed later by another
    // thread-local destructor of the ending thread goes straight to the shelf.
    static Cache* gone() {
        static Cache marker;
        return &marker;
    }

    static Shelf& instance() {
        static Shelf* const shelf = new Shelf();
        return *shelf;
    }
    // The calling thread's cache, or null once it is gone. One thread-local pointer read on the
    // frame path: the owner is made on the thread's first use.
    static Cache* threadCache() {
        Cache* cache = tCache;
        if (cache != nullptr && cache != gone()) {
            return cache;
        }
        return cache == gone() ? nullptr : makeThreadCache();
    }
    [[gnu::noinline]] static Cache* makeThreadCache() {
        static thread_local CacheOwner owner;
        tCache = &owner.cache;
        return tCache;
    }
    static void* takeShelved() {
        Shelf& shelf = instance();
        MutexLock lock(shelf.mutex);
        return shelf.list.pop();
    }
    // Moves up to kBatch blocks from the shelf to `cache`.
    static void refill(Cache& cache) {
        Shelf& shelf = instance();
        MutexLock lock(shelf.mutex);
        for (size_t i = 0; i < kBatch && !shelf.list.empty(); ++i) {
            cache.list.push(shelf.list.pop());
        }
    }
    // Moves `count` blocks of `cache` to the shelf.
    static void spill(Cache& cache, size_t count) noexcept { shelve(cache.list, count); }
    // Moves `count` blocks of `from` to the shelf; those that do not fit are deleted after the
    // lock is let go.
    static void shelve(List& from, size_t count) noexcept {
        List excess;
        {
            Shelf& shelf = instance();
            MutexLock lock(shelf.mutex);
            for (size_t i = 0; i < count && !from.empty(); ++i) {
                void* block = from.pop();
                if (shelf.list.count < Limit) {
                    shelf.list.push(block);
                } else {
                    excess.push(block);
                }
            }
        }
        while (void* block = excess.pop()) {
            ::operator delete(block);
        }
    }

    static thread_local Cache* tCache;
};

template <size_t Bytes, size_t Limit>
thread_local typename BlockStock<Bytes, Limit>::Cache* BlockStock<Bytes, Limit>::tCache = nullptr;

// A stateless allocator for single objects of up to `Bytes` bytes from a BlockStock; anything
// else comes from operator new.
template <typename T, size_t Bytes = 64, size_t Limit = 256>
class StockAllocator {
public:
    // Whether one T fits a block of the stock.
    static constexpr bool kFits = sizeof(T) <= Bytes && alignof(T) <= alignof(std::max_align_t);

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
