#include <gtest/gtest.h>

#include <cstring>

#include "video/motion.h"
#include "video/picture.h"

namespace {

// The portable kernels' rounding; kestrel_checkasm (tests/checkasm) holds the
// packed kernels to them.
TEST(VideoKernelsTest, KernelFormulasAtTheirEdges) {
    // Half-sample and averaging rounding: the standard's two-step results.
    alignas(16) std::uint8_t src[64] = {};
    alignas(16) std::uint8_t dst[64] = {};
    auto run = [&](int k, std::uint8_t s, std::uint8_t s1, std::uint8_t sl, std::uint8_t sl1, std::uint8_t d) {
        std::memset(src, 0, sizeof src);
        for (int i = 0; i < 9; ++i) {
            src[i] = (i & 1) ? s1 : s;
            src[32 + i] = (i & 1) ? sl1 : sl;
        }
        std::memset(dst, d, sizeof dst);
        predict_kernels_scalar.k[k](dst, 16, src, 32, 16, 8, 1);
        return dst[0];
    };
    EXPECT_EQ(run(1, 1, 0, 2, 0, 0), 2);  // (1 + 2 + 1) >> 1
    EXPECT_EQ(run(3, 1, 0, 0, 0, 0), 0);  // (1 + 2) >> 2
    EXPECT_EQ(run(3, 255, 255, 255, 255, 0), 255);
    EXPECT_EQ(run(4, 10, 0, 0, 0, 11), 11);  // (11 + 10 + 1) >> 1
    EXPECT_EQ(run(7, 255, 255, 255, 255, 255), 255);
    // Interpolate, then average, each rounding up: (((1+2+1)>>1) + 0 + 1) >> 1 = 1.
    EXPECT_EQ(run(5, 1, 0, 2, 0, 0), 1);
}

}  // namespace
