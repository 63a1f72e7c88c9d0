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
            std::printf("%-28s %-10s %7zu %8.2f %8.2f\n", name.c_str(), *idct ? "reference" : "default", s.frames_ours,
                        s.min_psnr, s.mean_psnr);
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
    test::write_file(joined,
                     test::read_file(test::fixture("title_1.VOB")) + test::read_file(test::fixture("title_2.VOB")) +
                         test::read_file(test::fixture("title_3.VOB")));
    const auto set = test::compare_with_ffmpeg(test::fixture("title_1.VOB"), "--auto", joined);
    EXPECT_EQ(set.frames_ours, set.frames_reference);
    EXPECT_GE(set.frames_ours, 100u);
    EXPECT_GE(set.min_psnr, 40.0);
    EXPECT_GE(set.mean_psnr, 48.0);
}

}  // namespace

namespace {

struct GeneratedCase {
    const char* profile;
    int seed;
    const char* chroma;
    int width, height;
};

// Writes the case's stream into dir; its path.
std::string generate(const GeneratedCase& c, const std::string& dir) {
    const std::string path = dir + "/" + c.profile + "-" + std::to_string(c.seed) + "-" + c.chroma + ".m2v";
    const auto gen = test::run_command(test::binary("streamgen") + " --seed " + std::to_string(c.seed) + " --profile " +
                                       c.profile + " --chroma " + c.chroma + " --width " + std::to_string(c.width) +
                                       " --height " + std::to_string(c.height) + " --frames 10 -o '" + path + "' 2>&1");
    EXPECT_EQ(gen.status, 0) << gen.out;
    return path;
}

// Streams of our own generator cover what the Debian encoders cannot make:
// field pictures, 16x8 and dual prime in field pictures, every macroblock
// type, both chroma formats.
TEST(ConformanceTest, GeneratedStreamsDecodeLikeFfmpeg) {
    test::require_tool("ffmpeg");
    const GeneratedCase cases[] = {
        {"fields", 1, "420", 176, 144},
        {"fields", 2, "422", 176, 144},
        {"all", 3, "420", 352, 96},
        {"all", 4, "422", 176, 144},
        {"dualprime", 5, "420", 176, 144},
        {"frames", 6, "422", 176, 144},
        {"frames", 7, "420", 720, 64},
        {"intra", 8, "420", 176, 144},
        // Frame vectors predicted from a doubled field vector outside their range.
        {"frames", 1, "420", 176, 144},
        {"all", 6, "420", 176, 144},
    };
    const std::string dir = test::temp_dir();
    for (const auto& c : cases) {
        const std::string name = std::string(c.profile) + "-" + std::to_string(c.seed) + "-" + c.chroma;
        SCOPED_TRACE(name);
        const std::string path = generate(c, dir);
        const auto s = test::compare_with_ffmpeg(path, "");
        std::printf("%-28s %7zu %8.2f %8.2f\n", name.c_str(), s.frames_ours, s.min_psnr, s.mean_psnr);
        EXPECT_EQ(s.frames_ours, s.frames_reference);
        EXPECT_GT(s.frames_ours, 0u);
        EXPECT_GE(s.min_psnr, 40.0);
        EXPECT_GE(s.mean_psnr, 48.0);
    }
}

// Generated streams of every coding tool, decoded side by side on two,
// three and eight threads, give the bytes of the default's one slice after
// the other (the pictures are small).
TEST(ConformanceTest, GeneratedStreamsDecodeTheSameSideBySide) {
    const GeneratedCase cases[] = {
        {"fields", 1, "420", 176, 144},    {"all", 3, "420", 352, 96},    {"all", 4, "422", 176, 144},
        {"dualprime", 5, "420", 176, 144}, {"frames", 7, "420", 720, 64}, {"intra", 8, "420", 176, 144},
    };
    const std::string dir = test::temp_dir();
    for (const auto& c : cases) {
        const std::string path = generate(c, dir);
        SCOPED_TRACE(path);
        auto decode = [&](const std::string& threads) {
            const std::string out = dir + "/out" + threads + ".y4m";
            const auto r = test::run_command(test::binary("kestrel") + " decode '" + path + "' -o '" + out + "'" +
                                             (threads.empty() ? "" : " --threads " + threads) + " 2>&1");
            EXPECT_EQ(r.status, 0) << r.out;
            return test::read_file(out);
        };
        const std::string alone = decode("");
        EXPECT_GT(alone.size(), 100u);
        for (const char* threads : {"2", "3", "8"}) EXPECT_TRUE(decode(threads) == alone) << threads << " threads";
    }
}

}  // namespace
