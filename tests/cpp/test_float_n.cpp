/*
 * Checks the NaN and infinity tests of float3 component by component, and the layout and algebra
 * of outer_product. Basis vectors first pin down where each entry lands; general vectors then
 * check transposition and the product with a vector. The tests share only constants, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Solver/Core/float_n.h"
#include "nuvra/log.h"

using namespace tolv;

namespace {
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
}  // namespace

TEST(FloatN, NanAndInfTestsLookAtEveryComponent) {
    struct Case {
        float3 v;
        bool nan, inf;
    };
    // The two flags are independent: a vector holding both a NaN and an infinity sets both. The
    // largest float, the smallest denormal and negative zero are finite and set neither.
    const Case cases[] = {
        {float3(1, 2, 3), false, false},
        {float3(kNaN, 0, 0), true, false},
        {float3(0, kNaN, 0), true, false},
        {float3(0, 0, kNaN), true, false},  // last component only
        {float3(kInf, kInf, -kInf), false, true},
        {float3(0, 0, -kInf), false, true},
        {float3(-kInf, 0, 0), false, true},
        {float3(kNaN, kInf, 0), true, true},
        {float3(std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), -0.0f), false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_nan_float3(c.v), c.nan) << fmt::format("{}", c.v);
        EXPECT_EQ(is_inf_float3(c.v), c.inf) << fmt::format("{}", c.v);
    }
    // The padding word is not a component.
    float3 padded(1, 2, 3);
    padded.pad_ = kNaN;
    EXPECT_FALSE(is_nan_float3(padded));
}

TEST(FloatN, OuterProductIsColumnMajorAndTransposes) {
    const float3 e[3] = {float3(1, 0, 0), float3(0, 1, 0), float3(0, 0, 1)};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // The first index is the column: e[0] and e[1] give their single 1 at m[1][0].
            const float3x3 m = outer_product(e[i], e[j]);
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 3; ++r)
                    EXPECT_EQ(m[c][r], (r == i && c == j) ? 1.0f : 0.0f) << i << j << " col " << c << " row " << r;
        }
    const float3 a(1.5f, -2.0f, 3.25f), b(-0.5f, 4.0f, 7.0f);
    const float3x3 ab = outer_product(a, b);
    EXPECT_EQ(ab, transpose(outer_product(b, a)));
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) EXPECT_EQ(ab[c][r], a[r] * b[c]);
    // (a b^T) x = a (b . x)
    const float3 x(2, -1, 0.5f);
    // Here dot(b, x) is -1 - 4 + 3.5 = -1.5, so both sides are (-2.25, 3, -4.875).
    const float3 lhs = ab * x, rhs = a * dot(b, x);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(lhs[k], rhs[k]);
}
