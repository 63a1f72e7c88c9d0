#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "audio/ac3.h"

namespace {

// The SSE2 FFT of the transform gives its twin's results to the bit.
TEST(Ac3Kernels, PackedFftMatchesItsTwin) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> small(-1.0, 1.0), big(-1e6, 1e6);
    double input[384];
    for (int round = 0; round < 2000; ++round) {
        for (double& v : input) {
            const int pick = static_cast<int>(rng() % 5);
            v = pick == 0 ? 0.0 : pick == 1 ? small(rng) : pick == 2 ? big(rng) : pick == 3 ? -0.0 : small(rng) * 1e-300;
        }
        ASSERT_TRUE(ac3_fft_kernels_agree(input, 7)) << round;
        ASSERT_TRUE(ac3_fft_kernels_agree(input, 6)) << round;
        ASSERT_TRUE(ac3_imdct_kernels_agree(input, input + 128)) << round;
    }
}

}  // namespace
