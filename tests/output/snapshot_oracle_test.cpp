/*
 * Runs sectorsnap as a separate program and judges the BMP files it writes. The first test has
 * ffmpeg decode from the same byte of the same stream, loads the pictures with read_bmp and
 * compares them by psnr, once for each of two chroma treatments. The second test checks the
 * reduction factors through the size of the output file alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "support/engine_test.h"

namespace {

struct Bmp {
    int width = 0, height = 0;
    std::vector<std::string> rows;  // top row first, 3 bytes a pixel
};

// Returns false for a file shorter than the 54 header bytes, without the BM mark, or too short for
// its rows. A missing file reads as empty and so fails the first check.
bool read_bmp(const std::string& path, Bmp* out) {
    const std::string d = test::read_file(path);
    if (d.size() < 54 || d.compare(0, 2, "BM") != 0) return false;
    // Each byte goes through uint8_t because a signed char of 0x80 or more would spread its sign
    // over the higher bits. The top byte is widened to unsigned so that its shift cannot overflow
    // an int.
    auto le = [&](int at) {
        return static_cast<std::int32_t>(static_cast<std::uint8_t>(d[at]) | static_cast<std::uint8_t>(d[at + 1]) << 8 |
                                         static_cast<std::uint8_t>(d[at + 2]) << 16 |
                                         static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + 3])) << 24);
    };
    out->width = le(18);
    // The sign is kept in h because it tells the row order: positive means the bottom row is
    // stored first.
    const int h = le(22);
    out->height = std::abs(h);
    const std::size_t off = static_cast<std::size_t>(le(10));
    // Rows are padded to a multiple of 4 bytes: a width of 5 takes 15 bytes and is stored in 16.
    // The padding is cut off when the rows are copied.
    const std::size_t stride = (static_cast<std::size_t>(out->width) * 3 + 3) / 4 * 4;
    if (off + stride * out->height > d.size()) return false;
    out->rows.clear();
    for (int r = 0; r < out->height; ++r) out->rows.push_back(d.substr(off + stride * r, out->width * 3));
    if (h > 0) std::reverse(out->rows.begin(), out->rows.end());
    return true;
}

// Compares only the top left area that both pictures share. Equal areas give 99, since the formula
// would divide by zero.
double psnr(const Bmp& a, const Bmp& b) {
    const int w = std::min(a.width, b.width), h = std::min(a.height, b.height);
    double se = 0;
    for (int r = 0; r < h; ++r)
        for (int i = 0; i < 3 * w; ++i) {
            const int d = static_cast<std::uint8_t>(a.rows[r][i]) - static_cast<std::uint8_t>(b.rows[r][i]);
            se += d * d;
        }
    // The mean square error is se / (3 * w * h). If every byte is off by 1, the result is about
    // 48.1 dB; the limit of 25 dB corresponds to a typical error of about 14 levels, and 31 dB to
    // about 7.
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * 3.0 * w * h / se);
}

// sectorsnap's picture against ffmpeg's picture of the same I frame. The two
// differ in the chroma filters: ffmpeg by default interpolates chroma as if
// centred between the samples, which on the saturated colour bars of these
// streams costs several dB at every bar edge. Told MPEG-2's chroma siting and
// asked for plain interpolation, it comes much closer. A wrong picture, a
// flipped or mirrored one, swapped colour channels or the wrong levels all
// fall far below both limits.
TEST(SnapshotOracleTest, PicturesMatchFfmpegsOfTheSameIFrame) {
    test::require_tool("ffmpeg");
    const std::string dir = test::temp_dir();
    std::printf("%-24s %7s %10s %10s\n", "stream", "sector", "default", "sited");
    for (const char* name : {"dvd_nav.vob", "es_ntsc.m2v", "pal.vob", "pulldown.m2v", "pulldown.vob", "422.m2v"}) {
        const std::string path = test::fixture(name);
        const auto keys = test::ffprobe_key_frame_positions(path);
        ASSERT_GE(keys.size(), 3u);
        // The start of the stream, then the sectors that hold the second and third key frames. The
        // division rounds down, so decoding starts at or before the key frame's packet.
        for (const std::int64_t sector : {std::int64_t(0), keys[1] / 2048, keys[2] / 2048}) {
            SCOPED_TRACE(std::string(name) + " sector " + std::to_string(sector));
            const std::string ours = dir + "/ours.bmp", plain = dir + "/plain.bmp", sited = dir + "/sited.bmp";
            // Without this, a run that wrote nothing would be judged by the picture of the round
            // before.
            std::remove(ours.c_str());
            const std::string s = std::to_string(sector), skip = std::to_string(sector * 2048);
            const auto r =
                test::run_command(test::binary("sectorsnap") + " '" + path + "' " + s + " 1.0 1.0 '" + ours + "'");
            ASSERT_EQ(r.status, 0);
            test::run_command("ffmpeg -v quiet -y -skip_initial_bytes " + skip + " -i '" + path +
                              "' -frames:v 1 -pix_fmt bgr24 '" + plain + "'");
            test::run_command("ffmpeg -v quiet -y -skip_initial_bytes " + skip + " -i '" + path +
                              "' -frames:v 1 -vf 'scale=in_h_chr_pos=0:in_v_chr_pos=128:flags=bilinear+accurate_rnd+"
                              "full_chroma_int,format=bgr24' '" +
                              sited + "'");
            Bmp a, b, c;
            ASSERT_TRUE(read_bmp(ours, &a)) << r.out;
            ASSERT_TRUE(read_bmp(plain, &b));
            ASSERT_TRUE(read_bmp(sited, &c));
            // Our picture may be larger, as psnr ignores the excess; a smaller one would leave
            // part of ffmpeg's picture uncompared.
            EXPECT_GE(a.width, b.width);
            EXPECT_GE(a.height, b.height);
            const double p_plain = psnr(a, b), p_sited = psnr(a, c);
            std::printf("%-24s %7lld %10.2f %10.2f\n", name, static_cast<long long>(sector), p_plain, p_sited);
            EXPECT_GE(p_plain, 25.0);
            EXPECT_GE(p_sited, 31.0);
        }
    }
}

TEST(SnapshotOracleTest, FactorsReduceThePicture) {
    const std::string dir = test::temp_dir();
    const std::string out = dir + "/r.bmp";
    struct Case {
        const char* x;
        const char* y;
        std::size_t size;
    } cases[] = {
        {"1.5", "1.1", 627894}, {"1.0", "1.0", 1036854}, {"0.5", "0.5", 1036854}, {"2", "2", 54 + 3 * 360 * 240}};
    // Sizes are 54 header bytes plus 3 per pixel, with no row padding at these widths. For 1.5 and
    // 1.1, 720 x 480 becomes 480 x 436 (436.36 cut down), giving 627894. Factors of 0.5 do not
    // enlarge: the size is that of 1.0.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.x) + "x" + c.y);
        test::run_command(test::binary("sectorsnap") + " '" + test::fixture("dvd_nav.vob") + "' 100 " + c.x + " " +
                          c.y + " '" + out + "'");
        EXPECT_EQ(test::read_file(out).size(), c.size);
    }
}

}  // namespace
