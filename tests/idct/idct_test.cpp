// The transforms' edge cases and the selection by iDCT_Algorithm. The x86
// packed kernels are held bit for bit to their portable twin by
// kestrel_checkasm (tests/checkasm).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "idct/idct.h"

namespace {

struct alignas(64) Block {
    std::int16_t c[64] = {};
};

Block with(std::initializer_list<std::pair<int, int>> coefficients) {
    Block b;
    for (auto [k, v] : coefficients) b.c[k] = static_cast<std::int16_t>(v);
    return b;
}

// Each test reaches the transforms through the table, as the picture decoder does.
Block transformed(int algorithm, const Block& in) {
    Block b = in;
    select_idct(algorithm, platform::probe_cpu());
    idct.transform(b.c);
    return b;
}

void expect_all(const Block& b, int value, const char* what) {
    for (int k = 0; k < 64; ++k) ASSERT_EQ(b.c[k], value) << what << ", sample " << k;
}

// The orthonormal 2-D inverse DCT in double precision, unrounded.
void exact_idct(const Block& in, double out[64]) {
    const double pi = 3.14159265358979323846;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) {
                    const double cu = u ? 0.5 : std::sqrt(0.125), cv = v ? 0.5 : std::sqrt(0.125);
                    s += cu * cv * in.c[8 * v + u] * std::cos((2 * x + 1) * u * pi / 16) *
                        std::cos((2 * y + 1) * v * pi / 16);
                }
            out[8 * y + x] = s;
        }
}

const int all_algorithms[] = {1, 2, 3, 4, 5};

class IdctTransforms : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_reference_idct();
        init_float_idct();
    }
    void TearDown() override { select_idct(0, platform::probe_cpu()); }
};

TEST_F(IdctTransforms, AllZeroBlockStaysZero) {
    for (int a : all_algorithms) expect_all(transformed(a, Block{}), 0, "all zero");
}

TEST_F(IdctTransforms, DcOnlyBlocksAreFlat) {
    // A lone coefficient 0 gives dc / 8 in every sample. At .5 the reference
    // rounds up and the flow graph to even; the packed forms' per-row
    // rounding makes such blocks uneven, so only whole values are asked of
    // them. Negative half-way DC values are no exact ties in the reference's
    // product of two rounded sqrt(0.125), so it is not asked there.
    const int skip = INT16_MIN;
    struct Case {
        int dc;
        int reference, floating, packed;
    } cases[] = {
        {8, 1, 1, 1},
        {-8, -1, -1, -1},
        {800, 100, 100, 100},
        {-2040, -255, -255, -255},
        {4, 1, 0, skip},   // 0.5
        {20, 3, 2, skip},  // 2.5
        {28, 4, 4, skip},  // 3.5
        {-20, skip, -2, skip},
        {-12, skip, -2, skip},
        // Beyond the sample range: clamped by the floating-point forms;
        // saturated to 16 bits (not wrapped) and shifted by the packed ones.
        {32767, 255, 255, 511},
        {-32768, -256, -256, -512},
        {2600, 255, 255, 325},
        {-2600, -256, -256, -325},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dc);
        const Block in = with({{0, c.dc}});
        if (c.reference != skip) expect_all(transformed(4, in), c.reference, "reference");
        if (c.floating != skip) expect_all(transformed(3, in), c.floating, "floating point");
        if (c.packed != skip)
            for (int a : {1, 2, 5}) expect_all(transformed(a, in), c.packed, "packed");
    }
}

TEST_F(IdctTransforms, LoneLastCoefficientGivesZeros) {
    // At most 0.25 in any sample. In the floating-point forms +1 takes the
    // empty-block exit, which must clear it too; -1 goes through in full.
    for (int a : all_algorithms) {
        SCOPED_TRACE(a);
        expect_all(transformed(a, with({{63, 1}})), 0, "coefficient 63 = 1");
        expect_all(transformed(a, with({{63, -1}})), 0, "coefficient 63 = -1");
    }
}

TEST_F(IdctTransforms, SparseBlocksMatchTheExactTransform) {
    // Rows whose only AC coefficient is the first must not take the DC-only
    // path; together with single coefficients at every position this checks
    // each basis function of every transform.
    std::vector<Block> blocks = {with({{1, 256}}), with({{1, 256}, {0, 40}}), with({{8 * 5 + 1, -256}, {0, 100}})};
    for (int k = 0; k < 64; ++k) blocks.push_back(with({{k, k % 2 ? 600 : -600}}));
    for (const Block& in : blocks) {
        double exact[64];
        exact_idct(in, exact);
        for (int a : all_algorithms) {
            const Block out = transformed(a, in);
            for (int i = 0; i < 64; ++i)
                ASSERT_LE(std::fabs(out.c[i] - exact[i]), 1.0)
                    << "algorithm " << a << ", sample " << i << ", exact " << exact[i];
        }
    }
}

TEST_F(IdctTransforms, ResultsBeyondTheClampTableClampToo) {
    // A lone coefficient 8 or 1 of full scale puts every sample beyond
    // +-1130, outside the clamp table's -1024 ... 1023.
    for (int a : {3, 4}) {
        const Block vertical = transformed(a, with({{8, 32767}}));
        const Block horizontal = transformed(a, with({{1, -32768}}));
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                ASSERT_EQ(vertical.c[8 * y + x], y < 4 ? 255 : -256) << "algorithm " << a << ", y " << y;
                ASSERT_EQ(horizontal.c[8 * y + x], x < 4 ? -256 : 255) << "algorithm " << a << ", x " << x;
            }
    }
}

TEST_F(IdctTransforms, SelectionByAlgorithm) {
    struct Case {
        int algorithm;
        IdctFunction transform;
    } cases[] = {
#if defined(__x86_64__) || defined(__i386__)
        {1, packed_idct_mmx},
        {2, packed_idct_sse_mmx},
        {5, packed_idct_sse2},
#else
        {1, packed_idct_c},
        {2, packed_idct_c},
        {5, packed_idct_c},
#endif
        {3, float_idct},
        {4, reference_idct},
        {0, nullptr},
        {6, nullptr},
        {-1, nullptr},
    };
    for (const Case& c : cases) {
        select_idct(c.algorithm, platform::probe_cpu());
        EXPECT_EQ(idct.algorithm, c.algorithm);
        EXPECT_EQ(idct.transform, c.transform) << "algorithm " << c.algorithm;
    }
}

}  // namespace
