#include "runtime/BlockStock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A stock small enough that the threads below overflow it, so that blocks are also deleted.
using SmallStock = kiv::BlockStock<64, 4>;

// Each thread holds several blocks at once, stamped with its own pattern, while the others take
// and give theirs: a block handed out twice, or given back while still held, gets restamped and
// is caught. Blocks given back by one thread are taken by the others, as a request's are.
TEST(BlockStockTest, BlocksAreNeverHandedOutTwiceAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    constexpr int kHeld = 8;
    std::vector<std::thread> threads;
    std::array<bool, kThreads> intact{};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &intact] {
            bool ok = true;
            for (int round = 0; round < kRounds && ok; ++round) {
                std::array<void*, kHeld> held{};
                for (int i = 0; i < kHeld; ++i) {
                    held[i] = SmallStock::take();
                    memset(held[i], t * kHeld + i + 1, 64);
                }
                for (int i = 0; i < kHeld; ++i) {
                    const auto* bytes = static_cast<const unsigned char*>(held[i]);
                    ok = ok && bytes[0] == t * kHeld + i + 1 && bytes[63] == t * kHeld + i + 1;
                }
                for (void* block : held) {
                    SmallStock::give(block);
                }
            }
            intact[t] = ok;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(intact[t]) << "thread " << t;
    }
}

// What a thread keeps for itself goes back to the shared shelf when it ends, and another thread
// takes those blocks from there.
TEST(BlockStockTest, AnEndingThreadGivesItsBlocksToTheSharedShelf) {
    if (!KIV_BLOCK_STOCK_REUSE) {
        GTEST_SKIP() << "blocks are never reused in this build";
    }
    using Stock = kiv::BlockStock<48, 8>;
    std::array<void*, 3> given{};
    std::thread thread([&given] {
        for (void*& block : given) {
            block = Stock::take();
        }
        for (void* block : given) {
            Stock::give(block);
        }
    });
    thread.join();
    EXPECT_EQ(Stock::shelved(), given.size());
    std::array<void*, 3> taken{};
    for (void*& block : taken) {
        block = Stock::take();
    }
    for (void* block : given) {
        EXPECT_NE(std::find(taken.begin(), taken.end(), block), taken.end());
    }
    for (void* block : taken) {
        Stock::give(block);
    }
}

// A thread that only gives (a worker freeing what another thread made) keeps at most its own
// share and fills the shelf up to its limit; the rest is freed.
TEST(BlockStockTest, BlocksBeyondTheLimitAreFreed) {
    if (!KIV_BLOCK_STOCK_REUSE) {
        GTEST_SKIP() << "blocks are never reused in this build";
    }
    using Stock = kiv::BlockStock<40, 8>;
    std::array<void*, 20> made{};
    for (void*& block : made) {
        block = ::operator new(40);
    }
    std::thread giver([&made] {
        for (void* block : made) {
            Stock::give(block);
        }
        EXPECT_LE(Stock::shelved(), 8u);
    });
    giver.join();
    EXPECT_EQ(Stock::shelved(), 8u);
}

// The allocator serves single small objects from the stock and everything else from operator
// new; both come back through deallocate.
TEST(BlockStockTest, AllocatorServesSmallObjectsAndFallsBackForTheRest) {
    kiv::StockAllocator<uint64_t, 64, 4> small;
    uint64_t* one = small.allocate(1);
    uint64_t* many = small.allocate(32);
    *one = 1;
    many[31] = 2;
    EXPECT_EQ(*one + many[31], 3u);
    small.deallocate(many, 32);
    small.deallocate(one, 1);

    kiv::StockAllocator<std::array<char, 200>, 64, 4> large;
    std::array<char, 200>* big = large.allocate(1);
    (*big)[199] = 'x';
    EXPECT_EQ((*big)[199], 'x');
    large.deallocate(big, 1);
}

}  // namespace
