#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/engine_test.h"
#include "support/y4m.h"

namespace {

// Every committed stream decoded by us and by ffmpeg, picture by picture. Our
// decoder leaves out mismatch control and saturation on purpose, so small
// differences are expected: per-picture luma PSNR is the measure.
TEST(ConformanceTest, FixturesDecodeLikeFfmpeg) {
    test::require_tool("ffmpeg");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(KESTREL_FIXTURES)) {
        const std::string n = e.path().filename().string();
        const std::string ext = e.path().extension().string();
        if ((ext == ".m2v" || ext == ".vob") && n.find("title_") != 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 5u);
    std::printf("%-28s %-10s %7s %8s %8s\n", "stream", "transform", "frames", "min dB", "mean dB");
    for (const auto& name : names) {
        for (const char* idct : {"", "--idct 4"}) {
            SCOPED_TRACE(name + " " + idct);
            const auto s = test::compare_with_ffmpeg(test::fixture(name), idct);
            std::printf("%-28s %-10s %7zu %8.2f %8.2f\n", name.c_str(), *idct ? "reference" : "default",
                        s.frames_ours, s.min_psnr, s.mean_psnr);
            EXPECT_EQ(s.frames_ours, s.frames_reference);
            EXPECT_GE(s.min_psnr, 40.0);
            EXPECT_GE(s.mean_psnr, 48.0);
        }
    }
}

TEST(ConformanceTest, SplitTitleDecodesAsOneStream) {
    test::require_tool("ffmpeg");
    // ffmpeg reads the concatenation; we read the three files as one set.
    const std::string dir = test::temp_dir();
    const std::string joined = dir + "/joined.vob";
    test::write_file(joined, test::read_file(test::fixture("title_1.VOB")) + test::read_file(test::fixture("title_2.VOB")) +
                                 test::read_file(test::fixture("title_3.VOB")));
    const auto set = test::compare_with_ffmpeg(test::fixture("title_1.VOB"), "--auto", joined);
    EXPECT_EQ(set.frames_ours, set.frames_reference);
    EXPECT_GE(set.frames_ours, 100u);
    EXPECT_GE(set.min_psnr, 40.0);
    EXPECT_GE(set.mean_psnr, 48.0);
}

}  // namespace
