#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "output/bmp.h"
#include "output/colour.h"
#include "output/frame_output.h"
#include "support/engine_test.h"
#include "video/picture.h"

namespace {

TEST(BmpTest, ReducedSizes) {
    struct Case {
        int w, h;
        float x, y;
        int out_w, out_h;
    } cases[] = {
        {720, 480, 1.5f, 1.1f, 480, 436}, {720, 480, 1.0f, 1.0f, 720, 480}, {704, 480, 3.0f, 3.0f, 236, 160},
        {720, 576, 2.0f, 2.0f, 360, 288}, {720, 480, 1000.0f, 1.0f, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const BmpSize s = bmp_size(c.w, c.h, c.x, c.y);
        EXPECT_EQ(s.width, c.out_w);
        if (c.out_w) {
            EXPECT_EQ(s.height, c.out_h);
        }
    }
}

class BmpWriteTest : public ::testing::Test {
protected:
    std::vector<std::uint8_t> rgb;
    std::string dir;

    void picture(int w, int h) {
        geometry = OutputGeometry{};
        geometry.width = w;
        geometry.height = h;
        rgb.assign(static_cast<std::size_t>(3) * (w + 8) * h, 0);
        // Pixel (column c, buffer row r) holds c, r and their sum.
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                std::uint8_t* p = rgb.data() + 3 * (static_cast<std::size_t>(r) * w + c);
                p[0] = static_cast<std::uint8_t>(c);
                p[1] = static_cast<std::uint8_t>(r);
                p[2] = static_cast<std::uint8_t>(c >> 8);
            }
        output.rgb = rgb.data();
        output.colour_space = OUTPUT_RGB;
    }
    // A BMP asked for and answered, as frame output answers it after
    // rendering the picture.
    void write(const std::string& path, float x, float y) {
        request_bmp(path, x, y);
        answer_bmp_request(rgb.data(), geometry.width, geometry.height);
    }
    void SetUp() override { dir = test::temp_dir(); }
    void TearDown() override {
        output.rgb = nullptr;
        geometry = OutputGeometry{};
        reset_bmp_target();
    }
};

std::uint32_t le32(const std::string& s, int at) {
    return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
        static_cast<std::uint8_t>(s[at + 2]) << 16 |
        static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

TEST_F(BmpWriteTest, FileLayoutAndNearestColumns) {
    picture(720, 480);
    write(dir + "/a.bmp", 1.5f, 1.1f);
    const std::string f = test::read_file(bmp_target.path);
    ASSERT_EQ(f.size(), 627894u);
    EXPECT_EQ(f.substr(0, 2), "BM");
    EXPECT_EQ(le32(f, 2), 627894u);
    EXPECT_EQ(le32(f, 10), 54u);
    EXPECT_EQ(le32(f, 14), 40u);
    EXPECT_EQ(le32(f, 18), 480u);
    EXPECT_EQ(le32(f, 22), 436u);
    EXPECT_EQ(f[26], 1);
    EXPECT_EQ(f[28], 24);
    EXPECT_EQ(le32(f, 34), 627840u);
    // Columns 0, 2, 3, 5, 6 of the bottom row.
    const int expected[] = {0, 2, 3, 5, 6};
    for (int j = 0; j < 5; ++j) EXPECT_EQ(static_cast<std::uint8_t>(f[54 + 3 * j]), expected[j]);
    // Output row 10 is source row trunc(11 + 0.5) = 11.
    EXPECT_EQ(static_cast<std::uint8_t>(f[54 + 3 * 480 * 10 + 1]), 11);
    EXPECT_EQ(output.colour_space, OUTPUT_YUY2);
}

TEST_F(BmpWriteTest, FullSizeIsTheBufferAndReplacesAnOldFile) {
    picture(720, 480);
    test::write_file(dir + "/b.bmp", std::string(5000000, 'x'));
    const std::vector<std::uint8_t> before = rgb;
    write(dir + "/b.bmp", 1.0f, 1.0f);
    const std::string f = test::read_file(bmp_target.path);
    ASSERT_EQ(f.size(), 1036854u);
    EXPECT_EQ(std::memcmp(f.data() + 54, before.data(), 1036800), 0);
}

TEST_F(BmpWriteTest, ThirdSizeAndHalfSize) {
    picture(704, 480);
    write(dir + "/c.bmp", 3.0f, 3.0f);
    std::string f = test::read_file(bmp_target.path);
    EXPECT_EQ(le32(f, 18), 236u);
    EXPECT_EQ(le32(f, 22), 160u);
    picture(720, 576);
    write(bmp_target.path, 2.0f, 2.0f);
    f = test::read_file(bmp_target.path);
    EXPECT_EQ(le32(f, 18), 360u);
    EXPECT_EQ(le32(f, 22), 288u);
    EXPECT_EQ(static_cast<std::uint8_t>(f[54 + 3 * 360 * 287 + 1]), 574 % 256);
}

TEST_F(BmpWriteTest, AFailedWriteLeavesNoFileAndKeepsTheRequestPending) {
    picture(64, 32);
    write(dir + "/no/such/dir/d.bmp", 1.0f, 1.0f);
    EXPECT_EQ(bmp_target.result, BmpResult::cannot_write);
    EXPECT_TRUE(bmp_target.pending) << "the next picture tries again";
    EXPECT_EQ(output.colour_space, OUTPUT_RGB);
    // Factors that leave no pixel write nothing: no new file, and an old one
    // stays as it was. Factors that are no number are the same case.
    const struct {
        float x, y;
    } none_left[] = {{1000.0f, 1.0f}, {std::nanf(""), 1.0f}, {1.0f, std::nanf("")}, {1.0f, INFINITY}};
    for (const bool old_file : {false, true})
        for (const auto& f : none_left) {
            SCOPED_TRACE(std::string(old_file ? "old file " : "no file ") + std::to_string(f.x) + " " +
                         std::to_string(f.y));
            const std::string path = dir + (old_file ? "/e_old.bmp" : "/e.bmp");
            if (old_file) test::write_file(path, std::string(70000, 'x'));
            write(path, f.x, f.y);
            EXPECT_EQ(bmp_target.result, BmpResult::nothing_left);
            EXPECT_EQ(output.colour_space, OUTPUT_RGB);
            EXPECT_EQ(std::filesystem::exists(path), old_file);
            if (old_file) {
                EXPECT_EQ(test::read_file(path), std::string(70000, 'x'));
            }
        }
    // A factor too large for the row index to be counted in an int leaves the
    // first row alone (it used to count rows for ever).
    write(dir + "/g.bmp", 1.0f, 1e30f);
    EXPECT_EQ(bmp_target.result, BmpResult::written);
    EXPECT_EQ(le32(test::read_file(dir + "/g.bmp"), 22), 1u);
    // A device that takes no bytes: the write fails, the device stays.
    write("/dev/full", 1.0f, 1.0f);
    EXPECT_EQ(bmp_target.result, BmpResult::cannot_write);
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

TEST_F(BmpWriteTest, AWidthAboveThePictureIsBuiltInABufferOfItsOwn) {
    // 722 columns at factor 1 round up to 724: gathering in place would
    // overwrite pixels before they are read.
    picture(722, 4);
    write(dir + "/f.bmp", 1.0f, 1.0f);
    const std::string f = test::read_file(bmp_target.path);
    EXPECT_EQ(le32(f, 18), 724u);
    // The first pixel of the second row is column 0 of buffer row 1, and the
    // last of the first row is column 721.
    EXPECT_EQ(static_cast<std::uint8_t>(f[54 + 3 * 724 + 0]), 0);
    EXPECT_EQ(static_cast<std::uint8_t>(f[54 + 3 * 724 + 1]), 1);
    EXPECT_EQ(static_cast<std::uint8_t>(f[54 + 3 * 723 + 0]), 721 % 256);
}

// A request with a writer of another format hands it exactly the pixels the
// BMP would hold, at the BMP's size, and writes no BMP file; its result is
// the request's.
std::string handed_over;
int handed_width = 0, handed_height = 0;
BmpResult handed_result = BmpResult::written;

BmpResult keep_picture(const BmpTarget&, const std::uint8_t* bgr, int width, int height) {
    handed_over.assign(reinterpret_cast<const char*>(bgr), static_cast<std::size_t>(3) * width * height);
    handed_width = width;
    handed_height = height;
    return handed_result;
}

TEST_F(BmpWriteTest, AWriterOfAnotherFormatGetsTheBmpsPixels) {
    struct Case {
        int w, h;
        float x, y;
    } cases[] = {{720, 480, 1.5f, 1.1f}, {720, 480, 1.0f, 1.0f}, {722, 4, 1.0f, 1.0f}, {704, 480, 3.0f, 3.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        picture(c.w, c.h);
        write(dir + "/want.bmp", c.x, c.y);
        const std::string bmp = test::read_file(dir + "/want.bmp");
        picture(c.w, c.h);
        handed_result = BmpResult::written;
        request_bmp(dir + "/other.png", c.x, c.y, keep_picture);
        answer_bmp_request(rgb.data(), geometry.width, geometry.height);
        EXPECT_EQ(bmp_target.result, BmpResult::written);
        EXPECT_FALSE(bmp_target.pending);
        EXPECT_EQ(output.colour_space, OUTPUT_YUY2);
        EXPECT_EQ(static_cast<std::uint32_t>(handed_width), le32(bmp, 18));
        EXPECT_EQ(static_cast<std::uint32_t>(handed_height), le32(bmp, 22));
        EXPECT_TRUE(handed_over == bmp.substr(54)) << "not the BMP's pixels";
        EXPECT_FALSE(std::filesystem::exists(dir + "/other.png")) << "the writer writes, not the BMP writer";
    }
    // The writer's failure leaves the request pending, as a failed BMP does.
    picture(720, 480);
    handed_result = BmpResult::cannot_write;
    request_bmp(dir + "/other.png", 1.0f, 1.0f, keep_picture);
    answer_bmp_request(rgb.data(), geometry.width, geometry.height);
    EXPECT_EQ(bmp_target.result, BmpResult::cannot_write);
    EXPECT_TRUE(bmp_target.pending);
    EXPECT_EQ(output.colour_space, OUTPUT_RGB);
}

}  // namespace
