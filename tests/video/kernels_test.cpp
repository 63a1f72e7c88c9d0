/*
 * Checks the motion-compensation code against arithmetic worked out in the test itself. The first
 * test feeds single predict_kernels_scalar kernels tiny hand-made rows and compares one output
 * sample with a literal. The second points the global video and stores at random planes held in
 * local vectors, calls predict_macroblock over a grid of vectors, and recomputes the predicted
 * samples with a plain clamped formula. Both globals are shared state, so it copies them first and
 * puts them back at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "video/motion.h"
#include "video/picture.h"

namespace {

// The portable kernels' rounding; kestrel_checkasm (tests/checkasm) holds the
// packed kernels to them.
TEST(VideoKernelsTest, KernelFormulasAtTheirEdges) {
    // Half-sample and averaging rounding: the standard's two-step results.
    alignas(16) std::uint8_t src[64] = {};
    alignas(16) std::uint8_t dst[64] = {};
    // The result dst[0] depends on s, its right neighbour s1, the two samples 32 bytes further on
    // (sl, sl1), and, for averaging kernels, the value d already in dst.
    auto run = [&](int k, std::uint8_t s, std::uint8_t s1, std::uint8_t sl, std::uint8_t sl1, std::uint8_t d) {
        std::memset(src, 0, sizeof src);
        // Nine samples per row: eight outputs plus the right neighbour that a horizontal
        // half-sample step needs for the last of them.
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
    // Four samples of 255 plus 2 make 1022, which needs more than 8 bits before the shift by 2
    // brings it back to 255.
    EXPECT_EQ(run(3, 255, 255, 255, 255, 0), 255);
    EXPECT_EQ(run(4, 10, 0, 0, 0, 11), 11);  // (11 + 10 + 1) >> 1
    EXPECT_EQ(run(7, 255, 255, 255, 255, 255), 255);
    // Interpolate, then average, each rounding up: (((1+2+1)>>1) + 0 + 1) >> 1 = 1.
    EXPECT_EQ(run(5, 1, 0, 2, 0, 0), 1);
}

// A frame picture's frame-predicted 4:2:0 macroblocks in the corners of a
// small picture, with every vector from well outside the planes on one side
// to well outside on the other: whole or half samples, inside or read with
// clamped coordinates, one direction or both averaged, all as the
// two-step definition gives them.
TEST(VideoKernelsTest, FrameVectorsUpToAndBeyondThePlaneEdges) {
    // The checks below are non-fatal, so control reaches the restore at the end; otherwise stores
    // would keep pointers into vectors that are gone.
    const VideoState saved_video = video;
    const FrameStores saved_stores = stores;
    const int W = 48, H = 32, CW = W / 2, CH = H / 2;
    std::mt19937 rng(5);
    auto plane = [&](int n) {
        std::vector<std::uint8_t> p(n);
        for (auto& v : p) v = static_cast<std::uint8_t>(rng());
        return p;
    };
    std::vector<std::uint8_t> fy = plane(W * H), fcb = plane(CW * CH), fcr = plane(CW * CH);
    std::vector<std::uint8_t> by_ = plane(W * H), bcb = plane(CW * CH), bcr = plane(CW * CH);
    std::vector<std::uint8_t> ty(W * H), tcb(CW * CH), tcr(CW * CH);
    stores.forward = {fy.data(), fcb.data(), fcr.data()};
    stores.backward = {by_.data(), bcb.data(), bcr.data()};
    stores.target = {ty.data(), tcb.data(), tcr.data()};
    stores.coded_width = W, stores.coded_height = H, stores.chroma_width = CW, stores.chroma_height = CH;
    stores.chroma_format = 1;
    video.chroma_format = 1;
    video.picture_structure = FRAME_PICTURE;

    // One sample of one direction's prediction, coordinates clamped to the
    // plane.
    auto sample = [](const std::vector<std::uint8_t>& p, int w, int h, int x, int y, int dx, int dy) {
        auto at = [&](int c, int r) { return p[std::clamp(r, 0, h - 1) * w + std::clamp(c, 0, w - 1)]; };
        // The shift rounds down and the low bit holds the half: -3 gives whole part -2 and half 1,
        // which is -1.5 samples.
        const int ix = x + (dx >> 1), iy = y + (dy >> 1), hx = dx & 1, hy = dy & 1;
        const int a = at(ix, iy), b = at(ix + hx, iy), c = at(ix, iy + hy), d = at(ix + hx, iy + hy);
        if (hx && hy) return (a + b + c + d + 2) >> 2;
        if (hx) return (a + b + 1) >> 1;
        if (hy) return (a + c + 1) >> 1;
        return a;
    };
    int failures = 0;
    for (const bool both : {false, true}) {
        video.picture_coding_type = both ? B_PICTURE : P_PICTURE;
        // Bit 8 selects the forward vector PMV[0][0], bit 4 the backward vector PMV[0][1].
        const int type = both ? 8 | 4 : 8;
        for (const int bx : {0, W - 16})
            for (const int bym : {0, H - 16})
                for (int dx = -40; dx <= 40; ++dx)
                    for (int dy = -38; dy <= 38; ++dy) {
                        MotionState m;
                        m.PMV[0][0][0] = dx, m.PMV[0][0][1] = dy;
                        // The backward vector another one, mirrored.
                        m.PMV[0][1][0] = -dy, m.PMV[0][1][1] = dx / 2;
                        predict_macroblock(bx, bym, type, 2, m);
                        auto check = [&](const std::vector<std::uint8_t>& t, const std::vector<std::uint8_t>& f,
                                         const std::vector<std::uint8_t>& b, int w, int h, int size, int x, int y,
                                         int fdx, int fdy, int bdx, int bdy) {
                            for (int j = 0; j < size; ++j)
                                for (int i = 0; i < size; ++i) {
                                    int want = sample(f, w, h, x + i, y + j, fdx, fdy);
                                    if (both) want = (want + sample(b, w, h, x + i, y + j, bdx, bdy) + 1) >> 1;
                                    // The counter moves on mismatches alone; the first five are
                                    // printed and the rest only counted, so a broken kernel
                                    // doesn't flood the log.
                                    if (t[(y + j) * w + x + i] != want && failures++ < 5)
                                        ADD_FAILURE() << "macroblock " << bx << "," << bym << " vector " << dx << ","
                                                      << dy << (both ? " both" : "") << " sample " << i << "," << j
                                                      << " (plane " << w << " wide)";
                                }
                        };
                        check(ty, fy, by_, W, H, 16, bx, bym, dx, dy, -dy, dx / 2);
                        // The tuples hold references, so no plane is copied. Chroma vectors are
                        // halved towards zero: -3 becomes -1, where a shift would give -2.
                        for (const auto& [t, f, b] : {std::tie(tcb, fcb, bcb), std::tie(tcr, fcr, bcr)})
                            check(t, f, b, CW, CH, 8, bx / 2, bym / 2, dx / 2, dy / 2, -dy / 2, dx / 2 / 2);
                    }
    }
    EXPECT_EQ(failures, 0);
    video = saved_video;
    stores = saved_stores;
}

}  // namespace
