// The integer helpers of printed symbolic expressions on the edges of their types, where a wrong
// result type or an overflow (caught by the sanitizer build) would show. The Python tests compare a
// larger table with Python's integers, in C and C++.
#include <tavio_rtl/tavio_rtl.h>

#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <type_traits>

namespace {

__extension__ typedef __int128 int128;

TEST(IntHelpers, MixedSignednessComparesValues) {
    const struct {
        int128 min, max, expected_min, expected_max;
    } cases[] = {
        {__tavio_min(-1, 4000000000u), __tavio_max(-1, 4000000000u), -1, 4000000000},
        {__tavio_min(INT64_MIN, UINT64_MAX), __tavio_max(INT64_MIN, UINT64_MAX), INT64_MIN, UINT64_MAX},
        {__tavio_min(UINT64_MAX, int8_t(-3)), __tavio_max(UINT64_MAX, int8_t(-3)), -3, UINT64_MAX},
        {__tavio_min(uint8_t(200), int8_t(-100)), __tavio_max(uint8_t(200), int8_t(-100)), -100, 200},
        {__tavio_min(INT64_MAX, uint32_t(7)), __tavio_max(INT64_MAX, uint32_t(7)), 7, INT64_MAX},
        {__tavio_min(true, -2), __tavio_max(true, -2), -2, 1},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.min == c.expected_min) << static_cast<long long>(c.min);
        EXPECT_TRUE(c.max == c.expected_max) << static_cast<long long>(c.max);
    }
}

TEST(IntHelpers, PowerIsExactWrapsOnOverflowAndTruncatesNegativeExponents) {
    EXPECT_EQ(__tavio_sym_pow(2, 62), 1LL << 62);
    EXPECT_EQ(__tavio_sym_pow(-3, 39), -4052555153018976267LL);
    EXPECT_EQ(__tavio_sym_pow(3u, 40), 12157665459056928801ULL);
    EXPECT_EQ(__tavio_sym_pow(2, 64), 0);  // wraps modulo 2^64, never undefined
    EXPECT_EQ(__tavio_sym_pow(INT64_MIN, 2), 0);
    EXPECT_EQ(__tavio_sym_pow(7, 0), 1);
    EXPECT_EQ(__tavio_sym_pow(0, 0), 1);
    EXPECT_EQ(__tavio_sym_pow(-1, -3), -1);
    EXPECT_EQ(__tavio_sym_pow(-1, -4), 1);
    EXPECT_EQ(__tavio_sym_pow(1, INT_MIN), 1);
    EXPECT_EQ(__tavio_sym_pow(2, -1), 0);
    EXPECT_EQ(__tavio_sym_pow(0, -2), 0);
    EXPECT_EQ(__tavio_sym_pow(UINT64_MAX, -1), 0u);
    EXPECT_DOUBLE_EQ(__tavio_sym_pow(2.0, 0.5), 1.4142135623730951);
    EXPECT_DOUBLE_EQ(__tavio_min(1, 0.5), 0.5);
    // Usable where a constant is needed, as in array sizes.
    static_assert(__tavio_sym_pow(10, 3) == 1000 && __tavio_max(3, 4u) == 4 && __tavio_min(-3, 4u) == -3);
    static_assert(std::is_same_v<decltype(__tavio_sym_pow(2, 3)), long long>);
}

}  // namespace
