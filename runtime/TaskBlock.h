#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#include "runtime/BlockStock.h"

namespace kiv {

// The memory one pool submission is made of: its packaged task (with the shared pointer's
// control block) and the promise's shared state and result are carved one after the other from
// a single block, which goes back to a process-wide BlockStock when the last of them is freed.
// A task is built on the submitting thread and destroyed on a worker, or later wherever its
// future is dropped. On that path, the asynchronous hand-off, a posted job in a task block
// costs 4,219 instructions per frame with no allocation, against 4,362 and 1.2 allocations with
// std::make_shared (scripts/bench.py). Where a task is made and freed on one thread it loses
// (32.8 ns against 14.8 ns, and 416 against 330 ns with a promise: BM_TaskBlockJob,
// BM_*PromiseTask), which only the pool's tests and node configuration do.
//
// Carving happens only while the submission is built, on one thread; seal() ends it before the
// task is published. Anything that does not fit (a callable with large captures) comes from
// operator new as usual.
class TaskBlock {
public:
    // A block with nothing carved from it, holding one reference for its builder.
    static TaskBlock* acquire();

    // `bytes` aligned to `align`: carved from the block while it has room and is not sealed,
    // from operator new otherwise. Either way the piece holds a reference to the block until
    // deallocate().
    void* allocate(size_t bytes, size_t align) {
        if (void* piece = carve(bytes, align)) {
            return piece;
        }
        void* piece = newOutside(bytes, align);
        mRefs.fetch_add(1, std::memory_order_relaxed);
        return piece;
    }
    void deallocate(void* piece, size_t align) noexcept {
        if (!holds(piece)) {
            deleteOutside(piece, align);
        }
        release();
    }
    // Ends carving: later pieces come from operator new, so a block that is shared never
    // changes.
    void seal() noexcept { mUsed = kBytes; }
    // Drops one reference (a piece's or the builder's); the last one returns the block.
    void release() noexcept {
        if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            recycle(this);
        }
    }

    // The builder's reference, released when the submission is built (or failed to be).
    class Hold {
    public:
        Hold() : mBlock(acquire()) {}
        ~Hold() { mBlock->release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        TaskBlock* get() const noexcept { return mBlock; }

    private:
        TaskBlock* mBlock;
    };

    // Enough for an asynchronous job: the task, its state and its result take about 180 bytes.
    static constexpr size_t kBytes = 320;
    // Blocks kept for reuse across all pools; more than this many free blocks are deleted.
    static constexpr size_t kStockLimit = 64;

private:
    TaskBlock() = default;
    static void recycle(TaskBlock* block) noexcept;

    // `bytes` aligned to `align` from the block, or null when it cannot hold them.
    void* carve(size_t bytes, size_t align) noexcept;
    bool holds(const void* piece) const noexcept {
        const auto* p = static_cast<const unsigned char*>(piece);
        return p >= mData && p < mData + kBytes;
    }
    // A piece from operator new, and its freeing: out of line, so that the compiler never takes
    // the freeing of a piece it saw carved for the freeing of a piece from operator new.
    [[gnu::noinline]] static void* newOutside(size_t bytes, size_t align) {
        return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__
                   ? ::operator new(bytes, std::align_val_t(align))
                   : ::operator new(bytes);
    }
    [[gnu::noinline]] static void deleteOutside(void* piece, size_t align) noexcept {
        if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            ::operator delete(piece, std::align_val_t(align));
        } else {
            ::operator delete(piece);
        }
    }

    std::atomic<int> mRefs{1};
    size_t mUsed = 0;
    alignas(std::max_align_t) unsigned char mData[kBytes];
};

// An allocator over a TaskBlock.
template <typename T>
class TaskAllocator {
public:
    using value_type = T;

    explicit TaskAllocator(TaskBlock* block) noexcept : mBlock(block) {}
    template <typename U>
    TaskAllocator(const TaskAllocator<U>& other) noexcept : mBlock(other.block()) {}

    T* allocate(size_t n) { return static_cast<T*>(mBlock->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, size_t /*n*/) noexcept { mBlock->deallocate(p, alignof(T)); }

    TaskBlock* block() const noexcept { return mBlock; }

    template <typename U>
    bool operator==(const TaskAllocator<U>& other) const noexcept {
        return mBlock == other.block();
    }
    template <typename U>
    bool operator!=(const TaskAllocator<U>& other) const noexcept {
        return mBlock != other.block();
    }

private:
    TaskBlock* mBlock;
};

// Free blocks kept for reuse across all pools.
using TaskBlockStock = BlockStock<sizeof(TaskBlock), TaskBlock::kStockLimit>;

inline TaskBlock* TaskBlock::acquire() {
    return new (TaskBlockStock::take()) TaskBlock();
}

inline void* TaskBlock::carve(size_t bytes, size_t align) noexcept {
    const size_t start = (mUsed + align - 1) & ~(align - 1);
    if (align > alignof(std::max_align_t) || start > kBytes || bytes > kBytes - start) {
        return nullptr;
    }
    mUsed = start + bytes;
    mRefs.fetch_add(1, std::memory_order_relaxed);
    return mData + start;
}

inline void TaskBlock::recycle(TaskBlock* block) noexcept {
    block->~TaskBlock();
    TaskBlockStock::give(block);
}

}  // namespace kiv
