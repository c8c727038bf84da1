#include "runtime/BlockStock.h"

#include <gtest/gtest.h>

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
