/*
 * Checks flatten_to_csr, which packs a list of lists into one array, n + 1 offsets first and then
 * the entries, and returns the longest list's length. Fixed cases pin exact arrays; seeded random
 * lists are read back through the offsets.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Solver/Utils/csr.h"

using tolv::flatten_to_csr;

TEST(Csr, KnownLists) {
    struct Case {
        std::vector<std::vector<uint32_t>> lists;
        std::vector<uint32_t> flat;
        uint32_t longest;
    };
    // Offsets count from the start of the whole array, so the first is n + 1: lists {7, 8}, {},
    // {9} give 4, 6, 6, 7, where the empty list shows as two equal offsets.
    const Case cases[] = {
        {{}, {1}, 0},
        {{{7, 8}, {}, {9}}, {4, 6, 6, 7, 7, 8, 9}, 2},
        {{{}}, {2, 2}, 0},
        {{{}, {}}, {3, 3, 3}, 0},
        {{{5}, {0xffffffffu, 0, 3}}, {3, 4, 7, 5, 0xffffffffu, 0, 3}, 3},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> out = {42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42};  // longer than any result
        EXPECT_EQ(flatten_to_csr(out, c.lists), c.longest);
        EXPECT_EQ(out, c.flat);
    }
}

TEST(Csr, RandomListsReadBack) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::vector<uint32_t>> lists(rng() % 50);
        uint32_t longest = 0;
        size_t entries = 0;
        for (auto &l : lists) {
            l.resize(rng() % 4 == 0 ? 0 : rng() % 30);
            for (auto &v : l) v = rng();
            longest = std::max<uint32_t>(longest, uint32_t(l.size()));
            entries += l.size();
        }
        // Starts with stale content that the call has to replace.
        std::vector<uint32_t> out(3, 9u);
        ASSERT_EQ(flatten_to_csr(out, lists), longest);
        const uint32_t n = uint32_t(lists.size());
        ASSERT_EQ(out.size(), n + 1 + entries);
        ASSERT_EQ(out[0], n + 1);
        ASSERT_EQ(out[n], out.size());
        for (uint32_t j = 0; j < n; ++j) {
            const std::vector<uint32_t> read(out.begin() + out[j], out.begin() + out[j + 1]);
            ASSERT_EQ(read, lists[j]) << "list " << j;
        }
    }
}
