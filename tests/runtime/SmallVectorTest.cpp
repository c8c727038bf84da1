#include "runtime/SmallVector.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/SpareNodes.h"

namespace {

using kiv::SmallVector;
using kiv::SpareNodes;

// The elements stay in the object up to N and move to the heap past it, in order and intact;
// clear() releases what they own wherever they are and keeps the storage for the next ones.
TEST(SmallVectorTest, HoldsNInlineThenMovesEverythingToTheHeapInOrder) {
    for (const size_t count : {0, 1, 2, 3, 9}) {
        SCOPED_TRACE(count);
        SmallVector<std::shared_ptr<size_t>, 2> held;
        std::vector<std::weak_ptr<size_t>> watched;
        for (size_t i = 0; i < count; ++i) {
            held.push_back(std::make_shared<size_t>(i));
            watched.push_back(held[i]);
        }
        EXPECT_EQ(held.size(), count);
        EXPECT_EQ(held.empty(), count == 0);
        EXPECT_EQ(held.isInline(), count <= 2);
        size_t expected = 0;
        for (const std::shared_ptr<size_t>& value : held) {
            EXPECT_EQ(*value, expected++);
        }
        EXPECT_EQ(expected, count);

        held.clear();
        EXPECT_EQ(held.size(), 0u);
        for (const std::weak_ptr<size_t>& value : watched) {
            EXPECT_TRUE(value.expired());
        }
        EXPECT_EQ(held.isInline(), count <= 2) << "clear() keeps the storage";
        EXPECT_EQ(*held.emplace_back(std::make_shared<size_t>(7)), 7u);
    }
}

// reserve() moves the elements to the heap at most once, and the vector's end releases them there.
TEST(SmallVectorTest, ReservePastTheInlineRoomMovesOnceAndTheEndReleasesTheHeap) {
    std::weak_ptr<std::string> first;
    {
        SmallVector<std::shared_ptr<std::string>, 1> held;
        held.emplace_back(std::make_shared<std::string>("one"));
        first = held[0];
        held.reserve(1);
        EXPECT_TRUE(held.isInline());
        held.reserve(3);
        EXPECT_FALSE(held.isInline());
        const std::shared_ptr<std::string>* storage = held.begin();
        held.push_back(std::make_shared<std::string>("two"));
        held.push_back(std::make_shared<std::string>("three"));
        EXPECT_EQ(held.begin(), storage) << "no second move within the reserved room";
        EXPECT_EQ(*held[0], "one");
        EXPECT_EQ(*held[2], "three");
    }
    EXPECT_TRUE(first.expired());
}

// Map nodes kept and taken again carry their storage to the next key; past N the caller keeps
// what it offered.
TEST(SpareNodesTest, KeepsAtMostNNodesAndHandsBackTheNewestWithItsStorage) {
    using Map = std::map<int, std::string>;
    Map map;
    SpareNodes<Map::node_type, 2> spares;
    EXPECT_TRUE(spares.empty());
    for (int key = 0; key < 3; ++key) {
        map.emplace(key, "value");
    }
    std::vector<const std::string*> kept;
    for (int key = 0; key < 3; ++key) {
        Map::node_type node = map.extract(key);
        const std::string* value = &node.mapped();
        const bool room = spares.keep(node);
        EXPECT_EQ(room, key < 2) << key;
        EXPECT_EQ(node.empty(), room) << "a refused node stays with the caller";
        if (room) {
            kept.push_back(value);
        }
    }
    EXPECT_EQ(spares.size(), 2u);
    Map::node_type reused = spares.take();
    EXPECT_EQ(&reused.mapped(), kept.back());
    reused.key() = 10;
    EXPECT_EQ(map.insert(std::move(reused)).position->second, "value");
    EXPECT_EQ(spares.size(), 1u);
}

}  // namespace
