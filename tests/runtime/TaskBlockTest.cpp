#include "runtime/TaskBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>

namespace {

using kiv::TaskBlock;

// Whether `piece` lies inside `block`'s own memory (was carved from it).
bool carvedFrom(const TaskBlock* block, const void* piece) {
    const auto* begin = reinterpret_cast<const unsigned char*>(block);
    const auto* p = static_cast<const unsigned char*>(piece);
    return p >= begin && p < begin + sizeof(TaskBlock);
}

struct PieceCase {
    const char* what;
    size_t bytes;
    size_t align;
    bool sealedFirst;
    bool carved;
};

class TaskBlockPieceTest : public ::testing::TestWithParam<PieceCase> {};

// A piece that fits is carved from the block; one too large, over-aligned or asked for after
// seal() comes from operator new, aligned as asked. Either way it is written and freed cleanly.
TEST_P(TaskBlockPieceTest, PiecesAreCarvedOnlyWhileTheyFitAndTheBlockIsOpen) {
    const PieceCase& c = GetParam();
    TaskBlock::Hold hold;
    TaskBlock* block = hold.get();
    if (c.sealedFirst) {
        block->seal();
    }
    void* piece = block->allocate(c.bytes, c.align);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(carvedFrom(block, piece), c.carved) << c.what;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(piece) % c.align, 0u) << c.what;
    static_cast<unsigned char*>(piece)[0] = 1;
    static_cast<unsigned char*>(piece)[c.bytes - 1] = 2;
    block->deallocate(piece, c.align);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, TaskBlockPieceTest,
    ::testing::Values(PieceCase{"small", 24, 8, false, true},
                      PieceCase{"the whole block", TaskBlock::kBytes, 8, false, true},
                      PieceCase{"larger than the block", TaskBlock::kBytes + 1, 8, false, false},
                      PieceCase{"over-aligned", 64, 64, false, false},
                      PieceCase{"after seal", 24, 8, true, false}));

// Pieces share the block's room: once it is used up, the next piece comes from operator new.
TEST(TaskBlockTest, CarvingStopsWhenTheRoomIsUsedUp) {
    TaskBlock::Hold hold;
    TaskBlock* block = hold.get();
    void* first = block->allocate(TaskBlock::kBytes - 16, 8);
    void* second = block->allocate(16, 8);
    void* third = block->allocate(8, 8);
    EXPECT_TRUE(carvedFrom(block, first));
    EXPECT_TRUE(carvedFrom(block, second));
    EXPECT_FALSE(carvedFrom(block, third));
    block->deallocate(third, 8);
    block->deallocate(second, 8);
    block->deallocate(first, 8);
}

// The block is given back only with its last reference, whichever that is: pieces freed before
// the builder lets go, and a piece freed on another thread after it has.
TEST(TaskBlockTest, TheLastReferenceGivesTheBlockBack) {
    if (!KIV_BLOCK_STOCK_REUSE) {
        GTEST_SKIP() << "blocks are never reused in this build";
    }
    void* carved = nullptr;
    void* outside = nullptr;
    TaskBlock* block = nullptr;
    {
        TaskBlock::Hold hold;
        block = hold.get();
        carved = block->allocate(32, 8);
        outside = block->allocate(TaskBlock::kBytes * 2, 8);
        block->seal();
    }
    // Still held by its pieces: a new block is another one.
    {
        TaskBlock::Hold other;
        EXPECT_NE(other.get(), block);
    }
    block->deallocate(carved, 8);
    // The last piece goes on another thread, whose next block is the one it gave back.
    bool reused = false;
    std::thread last([block, outside, &reused] {
        block->deallocate(outside, 8);
        TaskBlock* again = TaskBlock::acquire();
        reused = again == block;
        again->release();
    });
    last.join();
    EXPECT_TRUE(reused);
}

// A shared object of an over-aligned type built through the allocator is aligned, and its
// memory comes back when its last owner lets go on another thread.
TEST(TaskBlockTest, OverAlignedSharedObjectIsAlignedAndFreedByItsLastOwner) {
    struct alignas(64) Wide {
        unsigned char bytes[64] = {};
    };
    std::shared_ptr<Wide> wide;
    {
        TaskBlock::Hold hold;
        wide = std::allocate_shared<Wide>(kiv::TaskAllocator<Wide>(hold.get()));
        hold.get()->seal();
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide.get()) % 64, 0u);
    wide->bytes[63] = 9;
    std::thread owner([moved = std::move(wide)]() mutable { moved.reset(); });
    owner.join();
    EXPECT_EQ(wide, nullptr);
}

}  // namespace
