#include "krel/ir/stable_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <list>
#include <random>
#include <utility>
#include <vector>

namespace {

// Stability is what the sort promises beyond std::sort: each element keeps its place among the
// equivalent ones, which sorting by (key, first place) states exactly.
TEST(StableSort, KeepsEquivalentElementsInTheirOrderAtEveryLengthAroundTheRunsAndMerges) {
    std::mt19937 random(7);
    for (const std::size_t length : {0, 1, 2, 15, 16, 17, 31, 32, 33, 48, 100, 1000, 4099}) {
        for (const int keys : {1, 3, 1000000}) {
            SCOPED_TRACE(testing::Message() << length << " elements, " << keys << " keys");
            std::vector<std::pair<int, std::size_t>> items;
            for (std::size_t k = 0; k < length; ++k) {
                items.emplace_back(static_cast<int>(random() % static_cast<unsigned>(keys)), k);
            }
            auto expected = items;
            std::sort(expected.begin(), expected.end());
            krel::stable_sort(items.begin(), items.end(),
                              [](const auto& a, const auto& b) { return a.first < b.first; });
            EXPECT_EQ(items, expected);
        }
    }
}

// Elements that can only be moved, and a comparison holding state, as the callers' lambdas do.
TEST(StableSort, MovesItsElementsAndTakesAComparisonWithState) {
    std::vector<std::list<int>> lists;
    for (const int k : {3, 1, 2, 1, 3, 0}) {
        lists.push_back({k, static_cast<int>(lists.size())});
    }
    int compared = 0;
    krel::stable_sort(lists.begin(), lists.end(),
                      [&compared](const std::list<int>& a, const std::list<int>& b) {
                          ++compared;
                          return a.front() < b.front();
                      });
    std::vector<std::list<int>> expected{{0, 5}, {1, 1}, {1, 3}, {2, 2}, {3, 0}, {3, 4}};
    EXPECT_EQ(lists, expected);
    EXPECT_GT(compared, 0);
}

}  // namespace
