#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "video/motion.h"
#include "video/picture.h"

namespace {

// Every packed kernel must give its portable twin's result exactly.
TEST(VideoKernelsTest, PredictionKernelsMatchTheirScalarTwins) {
    if (!have_sse2_kernels) GTEST_SKIP() << "no SSE2 kernels in this build";
    std::mt19937 rng(1234);
    const int stride = 64;
    std::vector<std::uint8_t> src(stride * 40), d1(stride * 40), d2(stride * 40);
    for (int round = 0; round < 4000; ++round) {
        const int mode = round % 4;  // random, extremes, all 255, all 0
        for (auto& v : src) v = mode == 0 ? rng() & 255 : mode == 1 ? ((rng() & 1) ? 255 : 0) : mode == 2 ? 255 : 0;
        for (auto& v : d1) v = mode == 3 ? 255 : rng() & 255;
        d2 = d1;
        const int w = (rng() & 1) ? 16 : 8;
        const int h = 1 + rng() % 16;
        const int s_next = (rng() & 1) ? stride : 2 * stride;
        const int s_step = (rng() & 1) ? s_next : 2 * stride;
        const int k = static_cast<int>(rng() % 8);
        const int off = static_cast<int>(rng() % 8);
        predict_kernels_scalar.k[k](d1.data() + off, s_step, src.data() + off, s_next, s_step, w, h);
        predict_kernels_sse2.k[k](d2.data() + off, s_step, src.data() + off, s_next, s_step, w, h);
        ASSERT_EQ(d1, d2) << "kernel " << k << " w " << w << " h " << h;
    }
}

TEST(VideoKernelsTest, BlockWritesMatchTheirScalarTwins) {
    if (!have_sse2_kernels) GTEST_SKIP() << "no SSE2 kernels in this build";
    std::mt19937 rng(99);
    alignas(64) std::int16_t block[64];
    const int extremes[] = {-32768, -32767, -256, -129, -128, -1, 0, 1, 127, 128, 255, 256, 32767};
    std::vector<std::uint8_t> a(24 * 8), b(24 * 8);
    for (int round = 0; round < 20000; ++round) {
        for (auto& v : block) {
            const int pick = static_cast<int>(rng() % 3);
            v = static_cast<std::int16_t>(pick == 0 ? extremes[rng() % 13]
                                                    : pick == 1 ? static_cast<int>(rng() % 600) - 300
                                                                : static_cast<std::int16_t>(rng()));
        }
        for (auto& v : a) v = rng() & 255;
        b = a;
        const bool store = round & 1;
        (store ? block_kernels_scalar.store : block_kernels_scalar.add)(a.data(), 24, block);
        (store ? block_kernels_sse2.store : block_kernels_sse2.add)(b.data(), 24, block);
        ASSERT_EQ(a, b) << (store ? "store" : "add");
    }
}

TEST(VideoKernelsTest, BlockClearingMatchesItsTwin) {
    alignas(64) std::int16_t a[64], b[64];
    for (int i = 0; i < 64; ++i) a[i] = b[i] = static_cast<std::int16_t>(i * 977 - 30000);
    block_kernels_scalar.clear(a);
    block_kernels_sse2.clear(b);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(a[i], 0);
        EXPECT_EQ(b[i], 0);
    }
}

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
    EXPECT_EQ(run(1, 1, 0, 2, 0, 0), 2);          // (1 + 2 + 1) >> 1
    EXPECT_EQ(run(3, 1, 0, 0, 0, 0), 0);          // (1 + 2) >> 2
    EXPECT_EQ(run(3, 255, 255, 255, 255, 0), 255);
    EXPECT_EQ(run(4, 10, 0, 0, 0, 11), 11);       // (11 + 10 + 1) >> 1
    EXPECT_EQ(run(7, 255, 255, 255, 255, 255), 255);
    // Interpolate, then average, each rounding up: (((1+2+1)>>1) + 0 + 1) >> 1 = 1.
    EXPECT_EQ(run(5, 1, 0, 2, 0, 0), 1);
}

}  // namespace
