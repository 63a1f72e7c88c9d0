/*
 * Checks the steps that turn decoded YCbCr planes into BGR rows, from single pixels with
 * hand-worked values up to whole pictures. The upsampling and conversion calls take no picture
 * size, so the tests set it in the shared `stores` and `filters` and then call
 * compute_output_geometry(), which has to run again after each change of size or borders. Chroma
 * goes from 4:2:0 to 4:2:2 to 4:4:4 and then, with the luminance, into one output field at a time.
 * That step-by-step path also serves as the reference for the row-by-row conversion.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "output/colour.h"
#include "support/engine_test.h"
#include "video/picture.h"

namespace {

// Converts a single pixel by passing a count of 1 to the scalar kernel, which gives a result no
// neighbour can influence. The levels are cast to bytes, so they must lie in 0 to 255.
std::vector<std::uint8_t> bgr_of(const ColourCoefficients& c, int y, int cb, int cr) {
    std::uint8_t Y = static_cast<std::uint8_t>(y), U = static_cast<std::uint8_t>(cb), V = static_cast<std::uint8_t>(cr);
    std::vector<std::uint8_t> out(3);
    colour_kernels_scalar.yuv_to_bgr(&Y, &U, &V, out.data(), 1, c);
    return out;
}

TEST(ColourTest, ScalesMapVideoLevels) {
    EXPECT_EQ(bgr_of(PC_SCALE, 16, 128, 128), (std::vector<std::uint8_t>{0, 0, 0}));
    EXPECT_EQ(bgr_of(PC_SCALE, 235, 128, 128), (std::vector<std::uint8_t>{255, 255, 255}));
    // The PC scale stretches 16..235 to 0..255, so 128 becomes (128 - 16) * 255 / 219 = 130.4,
    // stored as 130.
    EXPECT_EQ(bgr_of(PC_SCALE, 128, 128, 128), (std::vector<std::uint8_t>{130, 130, 130}));
    EXPECT_EQ(bgr_of(TV_SCALE, 128, 128, 128), (std::vector<std::uint8_t>{128, 128, 128}));
    // A saturated dark colour: its blue sum is negative and clamps to 0, and
    // the pixels beside it come out as they would alone.
    const std::uint8_t y[3] = {100, 30, 200}, u[3] = {90, 0, 160}, v[3] = {140, 255, 100};
    std::uint8_t row[9];
    colour_kernels_scalar.yuv_to_bgr(y, u, v, row, 3, PC_SCALE);
    EXPECT_EQ(row[3], 0);
    EXPECT_EQ(std::vector<std::uint8_t>(row, row + 3), bgr_of(PC_SCALE, 100, 90, 140));
    EXPECT_EQ(std::vector<std::uint8_t>(row + 6, row + 9), bgr_of(PC_SCALE, 200, 160, 100));
}

// Gives each test default filters and a 32x32 picture, and clears both globals afterwards so that
// no size or filter setting reaches the next test.
class ColourPlaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        filters = PictureFilters{};
        stores.coded_width = 32;
        stores.coded_height = 32;
        compute_output_geometry();
    }
    void TearDown() override {
        filters = PictureFilters{};
        stores.coded_width = stores.coded_height = 0;
    }
};

TEST_F(ColourPlaneTest, LuminanceTableCurves) {
    build_luminance_table();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(filters.luma_table[i], i);
    filters.gamma = 128;  // exponent 0.5: brighter mid-tones
    build_luminance_table();
    EXPECT_EQ(filters.luma_table[64], 128);  // 255 * sqrt(64/255) = 127.7, + 0.5
    EXPECT_EQ(filters.luma_table[255], 255);
    // The offset is larger than the whole 0..255 range, so even the brightest level falls below
    // zero and must end at 0.
    filters.gamma = 0;
    filters.offset = -256;
    build_luminance_table();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(filters.luma_table[i], 0);
}

TEST_F(ColourPlaneTest, ClippingSetsTheGeometry) {
    stores.coded_width = 720;
    stores.coded_height = 480;
    filters.clip_on = 1;
    filters.left = filters.right = 8;
    compute_output_geometry();
    EXPECT_EQ(geometry.width, 704);
    EXPECT_EQ(geometry.height, 480);
    EXPECT_EQ(geometry.luma_offset, 8);
    EXPECT_EQ(geometry.chroma_offset, 4);
    // The borders of 8 are still set here; with `clip_on` at 0 they must be ignored.
    filters.clip_on = 0;
    compute_output_geometry();
    EXPECT_EQ(geometry.width, 720);
    EXPECT_EQ(geometry.luma_offset, 0);
}

TEST_F(ColourPlaneTest, ProgressiveChromaFilterUsesTheRowAboveThenBelow) {
    // Half of the fixture's 32x32 in both directions for 4:2:0 input, and half the width at full
    // height for the 4:2:2 result. Each source row holds 16 times its number, so an output value
    // shows which rows were blended.
    std::vector<std::uint8_t> src(16 * 16), dst(16 * 32);
    for (int r = 0; r < 16; ++r)
        for (int x = 0; x < 16; ++x) src[r * 16 + x] = static_cast<std::uint8_t>(r * 16);
    upsample_420_to_422(src.data(), dst.data(), 1);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[16 * 1], (3 * 0 + 16 + 2) >> 2);
    EXPECT_EQ(dst[16 * 2], (0 + 3 * 16 + 2) >> 2);   // row 1's first: with the row above
    EXPECT_EQ(dst[16 * 3], (3 * 16 + 32 + 2) >> 2);  // its second: with the row below
    // The last output row has no source row below it, so it takes row 15 unchanged.
    EXPECT_EQ(dst[16 * 31], 15 * 16);
    // The interlaced filter uses other weights: output row 1 is (0 + 80 + 4) >> 3 = 10, where the
    // progressive one gives 18 >> 2 = 4. Output row 3 blends source row 1 with row 3, the next row
    // of the same field.
    upsample_420_to_422(src.data(), dst.data(), 0);
    EXPECT_EQ(dst[16 * 1], (3 * 0 + 5 * 16 + 4) >> 3);
    EXPECT_EQ(dst[16 * 3], (7 * 16 + 48 + 4) >> 3);
    EXPECT_EQ(dst[16 * 30], 14 * 16);
}

// Odd outputs are the mean of two neighbours up to sample 7, whose partner is sample 8: (70 + 80)
// / 2 = 75. From there each sample is repeated, so output 17 is 80 and not 85.
TEST_F(ColourPlaneTest, HorizontalChromaDoublesTheLastEightSamples) {
    std::vector<std::uint8_t> src(16 * 32), dst(32 * 32);
    for (int x = 0; x < 16; ++x) src[x] = static_cast<std::uint8_t>(10 * x);
    upsample_422_to_444(src.data(), dst.data());
    EXPECT_EQ(dst[1], 5);
    EXPECT_EQ(dst[14], 70);
    EXPECT_EQ(dst[15], 75);
    EXPECT_EQ(dst[16], 80);  // from sample 8 on: doubled
    EXPECT_EQ(dst[17], 80);
    EXPECT_EQ(dst[31], 150);
}

// The row-by-row conversion gives the bytes of the whole-plane steps (4:2:0
// to 4:2:2, to 4:4:4, then the fields) for every chroma format, both chroma
// filters, clipping, and the smallest heights where the first and last rows
// of the interlaced filter meet.
TEST_F(ColourPlaneTest, RowByRowConversionMatchesTheWholePlaneSteps) {
    struct Case {
        int w, h, chroma_format, progressive;
        int left, right, top, bottom;
    } cases[] = {
        {32, 32, 1, 1, 0, 0, 0, 0},     {48, 64, 1, 0, 0, 0, 0, 0},   {720, 480, 1, 0, 8, 8, 16, 2},
        {720, 576, 1, 1, 2, 30, 4, 12}, {64, 16, 1, 0, 0, 0, 0, 0},   {64, 16, 1, 1, 0, 0, 0, 0},
        {16, 16, 1, 1, 0, 0, 0, 0},     {64, 32, 2, 0, 4, 12, 2, 6},  {32, 32, 3, 1, 0, 0, 0, 0},
        {48, 32, 3, 0, 6, 2, 8, 0},     {176, 144, 1, 0, 0, 0, 0, 0}, {80, 48, 1, 1, 0, 0, 0, 0},
    };
    // The fixed seed makes the random planes the same on each run, so a failing case can be
    // repeated.
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " format " + std::to_string(c.chroma_format) +
                     (c.progressive ? " progressive" : " interlaced"));
        stores.coded_width = c.w;
        stores.coded_height = c.h;
        filters.clip_on = c.left || c.right || c.top || c.bottom;
        filters.left = c.left;
        filters.right = c.right;
        filters.top = c.top;
        filters.bottom = c.bottom;
        compute_output_geometry();
        ASSERT_EQ(geometry.width, c.w - c.left - c.right);
        const std::size_t W = c.w, H = c.h, luma = W * H;
        const std::size_t chroma = c.chroma_format == 3 ? luma : c.chroma_format == 2 ? luma / 2 : luma / 4;
        std::vector<std::uint8_t> y(luma), cb(chroma), cr(chroma);
        for (int pattern = 0; pattern < 3; ++pattern) {
            // Random, then the extremes side by side (black and white in
            // alternate samples), then all white.
            std::size_t i = 0;
            for (auto* p : {&y, &cb, &cr})
                for (auto& s : *p) {
                    // The i / 7 term shifts the alternation every seven samples: samples 6 and 7
                    // are both 0. The extremes therefore do not stay on the same even or odd
                    // columns. `i` runs on through all three planes.
                    s = pattern == 0 ? rng() & 255 : pattern == 1 ? ((i + i / 7) % 2 ? 255 : 0) : 255;
                    ++i;
                }
            std::vector<std::uint8_t> c422[2] = {std::vector<std::uint8_t>(luma / 2),
                                                 std::vector<std::uint8_t>(luma / 2)};
            std::vector<std::uint8_t> c444[2] = {std::vector<std::uint8_t>(luma), std::vector<std::uint8_t>(luma)};
            const std::vector<std::uint8_t>* planes[2] = {&cb, &cr};
            const std::uint8_t* full[2];
            for (int k = 0; k < 2; ++k) {
                // Format 3 is already full size and is used directly, format 2 needs only the
                // horizontal step, and format 1 needs both.
                if (c.chroma_format == 3) {
                    full[k] = planes[k]->data();
                    continue;
                }
                const std::uint8_t* half = planes[k]->data();
                if (c.chroma_format == 1) {
                    upsample_420_to_422(half, c422[k].data(), c.progressive);
                    half = c422[k].data();
                }
                upsample_422_to_444(half, c444[k].data());
                full[k] = c444[k].data();
            }
            const std::size_t rgb_bytes = 3 * static_cast<std::size_t>(geometry.width) * geometry.height;
            // Both buffers start with the same filler, so rows of the field not yet converted
            // compare equal, and a stray write by just one of the two paths shows up.
            std::vector<std::uint8_t> want(rgb_bytes, 7), got(rgb_bytes, 7);
            // Both fields go into the same buffers, and comparing after each one tells which
            // parity went wrong.
            for (int parity : {1, 0}) {
                convert_field_to_rgb(y.data(), full[0], full[1], want.data(), parity);
                convert_field_to_rgb_from_planes(y.data(), cb.data(), cr.data(), c.chroma_format, c.progressive,
                                                 got.data(), parity);
                ASSERT_EQ(want, got) << "pattern " << pattern << " after parity " << parity;
            }
        }
    }
}

TEST_F(ColourPlaneTest, FieldsWriteAlternateRowsBottomUp) {
    // Chroma of 128 is neutral, so each output byte equals the row's luminance, 16 plus the row
    // number, and identifies the source row.
    std::vector<std::uint8_t> y(32 * 32), c(32 * 32, 128), rgb(3 * 32 * 32, 7);
    for (int r = 0; r < 32; ++r)
        for (int x = 0; x < 32; ++x) y[r * 32 + x] = static_cast<std::uint8_t>(16 + r);
    load_colour_coefficients(0);  // TV: levels unchanged
    convert_field_to_rgb(y.data(), c.data(), c.data(), rgb.data(), 0);
    EXPECT_EQ(rgb[3 * 32 * 31], 16);  // output row 0 is the buffer's last row
    EXPECT_EQ(rgb[3 * 32 * 30], 7);   // row 1 belongs to the other field
    convert_field_to_rgb(y.data(), c.data(), c.data(), rgb.data(), 1);
    EXPECT_EQ(rgb[3 * 32 * 30], 17);
    // TearDown does not restore the coefficients, so set 1 is loaded here to keep the TV set from
    // staying in force for later tests. The checks above are EXPECTs, which do not leave the test,
    // so this line is reached even when one fails.
    load_colour_coefficients(1);
}

}  // namespace
