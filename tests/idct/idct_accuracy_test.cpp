// The IEEE 1180-1990 accuracy test for all five transforms: 10,000 blocks per
// input range -256 ... 255, -5 ... 5, -300 ... 300 and the negated ranges,
// made with the standard's generator, forward-transformed in double
// precision, rounded and clipped to 12 bits, then compared with a
// double-precision inverse transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "idct/idct.h"

namespace {

// Random pixel blocks are forward-transformed and rounded to integer coefficients, and the
// double-precision inverse of those same integers becomes the reference. The sets are built once
// and shared by the parameterized runs, each of which selects its algorithm through the global
// idct before measuring. The errors are then reduced to peak, mean-square and mean figures and
// held against fixed limits.
constexpr int blocks_per_set = 10000;

// The standard's generator: a 32-bit linear congruential sequence, started
// at 1 for every set, scaled to -low ... high.
struct Ieee1180Random {
    // Unsigned, so the multiplication wraps modulo 2^32 with defined behaviour; a signed type
    // would overflow.
    std::uint32_t randx = 1;
    int operator()(int low, int high) {
        randx = randx * 1103515245u + 12345u;
        const std::int32_t i = static_cast<std::int32_t>(randx & 0x7ffffffeu);
        // The mask keeps i below the divisor, so the quotient stays under 1 and the result never
        // exceeds high. low is passed as a magnitude: with (256, 255) the first draw has i =
        // 1103527590, x is about 263.1, and the value returned is 263 - 256 = 7.
        const double x = static_cast<double>(i) / static_cast<double>(0x7fffffff) * (low + high + 1);
        return static_cast<int>(x) - low;
    }
};

// Because the basis is orthonormal, the same table serves both directions: the inverse just swaps
// the roles of the indices. A flat block of value v gets a DC coefficient of 8v.
struct Cosines {
    double c[8][8];  // c[k][n]: frequency k at position n, orthonormal
    Cosines() {
        const double pi = 3.14159265358979323846;
        for (int k = 0; k < 8; ++k)
            for (int n = 0; n < 8; ++n) c[k][n] = (k ? 0.5 : std::sqrt(0.125)) * std::cos((2 * n + 1) * k * pi / 16);
    }
};
const Cosines cosines;

// Separable transform: rows go first into t, indexed by line and horizontal frequency, then
// columns. The output has vertical frequency v as its row, the layout inverse_dct expects.
void forward_dct(const double in[64], double out[64]) {
    double t[64];
    for (int y = 0; y < 8; ++y)
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int x = 0; x < 8; ++x) s += cosines.c[u][x] * in[8 * y + x];
            t[8 * y + u] = s;
        }
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int y = 0; y < 8; ++y) s += cosines.c[v][y] * t[8 * y + u];
            out[8 * v + u] = s;
        }
}

void inverse_dct(const double in[64], double out[64]) {
    double t[64];
    for (int v = 0; v < 8; ++v)
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int u = 0; u < 8; ++u) s += cosines.c[u][x] * in[8 * v + u];
            t[8 * v + x] = s;
        }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v) s += cosines.c[v][y] * t[8 * v + x];
            out[8 * y + x] = s;
        }
}

struct TestSet {
    int low, high, sign;
    std::vector<std::int16_t> coefficients;  // 64 per block
    std::vector<std::int16_t> reference;     // the double-precision result, rounded and clipped
};

// The generator restarts for each set, so a set with sign -1 holds exactly the negated pixels of
// its positive twin; -256 ... 255 becomes -255 ... 256.
TestSet make_set(int low, int high, int sign) {
    TestSet set{low, high, sign, {}, {}};
    set.coefficients.resize(64 * blocks_per_set);
    set.reference.resize(64 * blocks_per_set);
    Ieee1180Random rand;
    for (int n = 0; n < blocks_per_set; ++n) {
        double pixels[64], coefficients[64], samples[64];
        for (double& p : pixels) p = sign * rand(low, high);
        forward_dct(pixels, coefficients);
        for (int k = 0; k < 64; ++k) {
            // Clipping does happen in the widest range: a flat block of 300 would have a DC of
            // 2400, which is held to 2047.
            const double c = std::clamp(std::floor(coefficients[k] + 0.5), -2048.0, 2047.0);
            // The rounded value is written back so that the reference starts from the same
            // integers the tested transform receives; otherwise coefficient rounding would count
            // as transform error.
            coefficients[k] = c;
            set.coefficients[64 * n + k] = static_cast<std::int16_t>(c);
        }
        inverse_dct(coefficients, samples);
        for (int k = 0; k < 64; ++k)
            set.reference[64 * n + k] =
                static_cast<std::int16_t>(std::clamp(std::floor(samples[k] + 0.5), -256.0, 255.0));
    }
    return set;
}

const std::vector<TestSet>& test_sets() {
    // Built on first use and kept for the whole process, so the later algorithms reuse the sets
    // without repeating the slow double-precision work.
    static const std::vector<TestSet> sets = [] {
        std::vector<TestSet> s;
        for (int sign : {1, -1}) {
            s.push_back(make_set(256, 255, sign));
            s.push_back(make_set(5, 5, sign));
            s.push_back(make_set(300, 300, sign));
        }
        return s;
    }();
    return sets;
}

struct Figures {
    int peak = 0;
    double pixel_mse = 0, overall_mse = 0, pixel_mean = 0, overall_mean = 0;  // worst pixel for the per-pixel ones
};

Figures measure(const TestSet& set) {
    alignas(64) std::int16_t block[64];
    // 64-bit sums are needed: an error can reach 511, and 10,000 squares of that come to about 2.6
    // billion, beyond a 32-bit int.
    long long sum[64] = {}, sum_squares[64] = {};
    Figures f;
    for (int n = 0; n < blocks_per_set; ++n) {
        // The transform overwrites its input, so it works on a copy and the shared set stays
        // intact for the next algorithm.
        std::copy_n(&set.coefficients[64 * n], 64, block);
        idct.transform(block);
        for (int k = 0; k < 64; ++k) {
            // The standard clips the tested transform's output to the sample range.
            const int e = std::clamp<int>(block[k], -256, 255) - set.reference[64 * n + k];
            f.peak = std::max(f.peak, std::abs(e));
            // Signed errors cancel here, so the means reveal a bias, while the squares in the next
            // sum show the size of the errors regardless of sign.
            sum[k] += e;
            sum_squares[k] += e * e;
        }
    }
    long long total = 0, total_squares = 0;
    for (int k = 0; k < 64; ++k) {
        f.pixel_mse = std::max(f.pixel_mse, double(sum_squares[k]) / blocks_per_set);
        f.pixel_mean = std::max(f.pixel_mean, std::fabs(double(sum[k]) / blocks_per_set));
        total += sum[k];
        total_squares += sum_squares[k];
    }
    f.overall_mse = double(total_squares) / (64.0 * blocks_per_set);
    f.overall_mean = std::fabs(double(total) / (64.0 * blocks_per_set));
    return f;
}

struct Transform {
    int algorithm;
    const char* name;
};

class IdctIeee1180 : public ::testing::TestWithParam<Transform> {
protected:
    static void SetUpTestSuite() {
        init_reference_idct();
        init_float_idct();
    }
    // The selection is global state and would otherwise carry over to whatever test runs next in
    // the process.
    void TearDown() override { select_idct(0, platform::probe_cpu()); }
};

TEST_P(IdctIeee1180, MeetsTheAccuracyLimits) {
    const Transform t = GetParam();
    select_idct(t.algorithm, platform::probe_cpu());
    // Stops here, since measure calls through this pointer.
    ASSERT_NE(idct.transform, nullptr);

    std::printf("IEEE 1180, %s (iDCT_Algorithm %d)\n", t.name, t.algorithm);
    std::printf("  range        sign  peak  pixel MSE  overall MSE  pixel |mean|  overall |mean|\n");
    for (const TestSet& set : test_sets()) {
        const Figures f = measure(set);
        std::printf("  %4d ... %-3d  %+d    %d     %.4f     %.5f      %.4f        %.5f\n", -set.low, set.high, set.sign,
                    f.peak, f.pixel_mse, f.overall_mse, f.pixel_mean, f.overall_mean);
        SCOPED_TRACE(testing::Message() << "range -" << set.low << " ... " << set.high << ", sign " << set.sign);
        EXPECT_LE(f.peak, 1);
        // With a peak of 1 each squared error is 0 or 1, so 0.06 allows at most 600 wrong results
        // in 10,000 blocks at one sample position.
        EXPECT_LE(f.pixel_mse, 0.06);
        EXPECT_LE(f.overall_mse, 0.02);
        EXPECT_LE(f.pixel_mean, 0.015);
        EXPECT_LE(f.overall_mean, 0.0015);
    }

    alignas(64) std::int16_t zero[64] = {};
    idct.transform(zero);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(zero[k], 0) << "all-zero input, sample " << k;
}

INSTANTIATE_TEST_SUITE_P(IdctAll, IdctIeee1180,
                         ::testing::Values(Transform{1, "packed MMX"}, Transform{2, "packed SSE-MMX"},
                                           Transform{5, "packed SSE2"}, Transform{3, "floating point"},
                                           Transform{4, "reference"}),
                         [](const ::testing::TestParamInfo<Transform>& info) {
                             // Test names cannot contain the spaces and hyphens found in the
                             // descriptive names, so the number is used.
                             return "Algorithm" + std::to_string(info.param.algorithm);
                         });

}  // namespace
