#include "krel/ir/graph/address_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace krel::graph {
namespace {

// Enough keys to grow the index several times, from heap addresses as the analyses use them; every
// third key is looked up before it is added, every fifth is added twice.
TEST(AddressTable, KeepsInsertionOrderAndFirstValueThroughGrowth) {
    std::vector<std::unique_ptr<int>> keys;
    for (int i = 0; i < 5000; ++i) {
        keys.push_back(std::make_unique<int>(i));
    }
    AddressTable<const int*, int> table;
    for (int i = 0; i < 5000; ++i) {
        if (i % 3 == 0) {
            EXPECT_EQ(table.find(keys[i].get()), nullptr);
        }
        EXPECT_TRUE(table.emplace(keys[i].get(), i));
        if (i % 5 == 0) {
            EXPECT_FALSE(table.emplace(keys[i].get(), -1));
        }
    }
    ASSERT_EQ(table.size(), 5000u);
    int expected = 0;
    for (const auto& [key, value] : table) {
        EXPECT_EQ(key, keys[expected].get());
        EXPECT_EQ(value, expected);
        ++expected;
    }
    for (int i = 0; i < 5000; ++i) {
        EXPECT_EQ(table.at(keys[i].get()), i);
        EXPECT_EQ(table.count(keys[i].get()), 1u);
    }
}

TEST(AddressTable, AssignReplacesAndMissingKeysAreRefused) {
    int a = 0;
    int b = 0;
    AddressTable<const int*, int> table;
    EXPECT_THROW(table.at(&a), std::out_of_range);
    EXPECT_EQ(table.count(&a), 0u);
    table.reserve(4);
    table.assign(&a, 1);
    table.assign(&b, 2);
    table.assign(&a, 3);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(&a), 3);
    EXPECT_EQ(table.begin()->first, &a);
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find(&b), nullptr);
    EXPECT_THROW(table.at(&b), std::out_of_range);
    EXPECT_TRUE(table.emplace(&b, 4));
    EXPECT_EQ(table.at(&b), 4);
}

}  // namespace
}  // namespace krel::graph
