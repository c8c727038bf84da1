#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#include "runtime/SpinLock.h"
#include "runtime/ThreadAnnotations.h"

#if defined(__SANITIZE_ADDRESS__)
#define KIV_TASK_BLOCK_STOCK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_TASK_BLOCK_STOCK 0
#endif
#endif
#ifndef KIV_TASK_BLOCK_STOCK
#define KIV_TASK_BLOCK_STOCK 1
#endif

namespace kiv {

class TaskBlock;

namespace detail {

// The free blocks. Never destroyed: a future kept
// by a caller may free its block during static destruction. (Each binary that builds tasks has
// its own; a block may be returned to either.)
struct TaskStock {
    SpinLock lock;
    TaskBlock* head KIV_GUARDED_BY(lock) = nullptr;
    size_t count KIV_GUARDED_BY(lock) = 0;
};

inline TaskStock& taskStock() {
    static TaskStock* const instance = new TaskStock();
    return *instance;
}

}  // namespace detail

// The memory one pool submission is made of: its packaged task (with the shared pointer's
// control block) and the promise's shared state and result are carved one after the other from
// a single block, which goes back to a small process-wide stock when the last of them is freed.
// A task is built on the submitting thread and destroyed on a worker, or later wherever its
// future is dropped; the general-purpose allocator is slow at taking memory back across threads,
// the stock is not.
//
// Carving happens only while the submission is built, on one thread; seal() ends it before the
// task is published. Anything that does not fit (a callable with large captures) comes from
// operator new as usual. Builds with AddressSanitizer use a fresh block every time, so that a
// use after free inside a block is still caught.
class TaskBlock {
public:
    // A block with nothing carved from it, holding one reference for its builder.
    static TaskBlock* acquire();

    // `bytes` aligned to `align`, or null when the block cannot hold them. Each piece holds a
    // reference to the block until release().
    void* carve(size_t bytes, size_t align) noexcept;
    // One more reference, for a piece that had to come from operator new.
    void retain() noexcept { mRefs.fetch_add(1, std::memory_order_relaxed); }
    // Ends carving: later requests get null, so a block that is shared never changes.
    void seal() noexcept { mUsed = kBytes; }
    bool holds(const void* piece) const noexcept {
        const auto* p = static_cast<const unsigned char*>(piece);
        return p >= mData && p < mData + kBytes;
    }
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

    std::atomic<int> mRefs{1};
    size_t mUsed = 0;
    TaskBlock* mNext = nullptr;
    alignas(std::max_align_t) unsigned char mData[kBytes];
};

// An allocator that carves from a TaskBlock and falls back to operator new. Every piece, carved
// or not, keeps the block alive until it is freed.
template <typename T>
class TaskAllocator {
public:
    using value_type = T;

    explicit TaskAllocator(TaskBlock* block) noexcept : mBlock(block) {}
    template <typename U>
    TaskAllocator(const TaskAllocator<U>& other) noexcept : mBlock(other.block()) {}

    T* allocate(size_t n) {
        if (void* piece = mBlock->carve(n * sizeof(T), alignof(T))) {
            return static_cast<T*>(piece);
        }
        T* piece = std::allocator<T>().allocate(n);
        mBlock->retain();
        return piece;
    }
    void deallocate(T* p, size_t n) noexcept {
        if (!mBlock->holds(p)) {
            std::allocator<T>().deallocate(p, n);
        }
        mBlock->release();
    }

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

inline TaskBlock* TaskBlock::acquire() {
    if (KIV_TASK_BLOCK_STOCK) {
        detail::TaskStock& s = detail::taskStock();
        SpinLockGuard guard(s.lock);
        if (TaskBlock* block = s.head) {
            s.head = block->mNext;
            --s.count;
            return block;
        }
    }
    return new TaskBlock();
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
    if (KIV_TASK_BLOCK_STOCK) {
        block->mRefs.store(1, std::memory_order_relaxed);
        block->mUsed = 0;
        detail::TaskStock& s = detail::taskStock();
        SpinLockGuard guard(s.lock);
        if (s.count < kStockLimit) {
            block->mNext = s.head;
            s.head = block;
            ++s.count;
            return;
        }
    }
    delete block;
}

}  // namespace kiv
