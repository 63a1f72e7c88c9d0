#include <gtest/gtest.h>

#include "support/engine_test.h"
#include "support/y4m.h"

namespace {

std::string kestrel() { return test::binary("kestrel"); }

TEST(DecodeCommandTest, WritesYuv4mpeg2ToAFileOrStandardOutput) {
    const std::string dir = test::temp_dir();
    const auto to_file = test::run_command(kestrel() + " decode '" + test::fixture("tiny.m2v") + "' -o " + dir + "/t.y4m");
    ASSERT_EQ(to_file.status, 0);
    const auto to_stdout = test::run_command(kestrel() + " decode '" + test::fixture("tiny.m2v") + "'");
    ASSERT_EQ(to_stdout.status, 0);
    EXPECT_EQ(to_stdout.out, test::read_file(dir + "/t.y4m"));
    test::Y4m y;
    ASSERT_TRUE(test::parse_y4m(to_stdout.out, &y));
    EXPECT_EQ(y.width, 176);
    EXPECT_EQ(y.height, 144);
    EXPECT_EQ(y.chroma, "420mpeg2");
    EXPECT_EQ(y.interlace, "p");
    EXPECT_EQ(y.frames.size(), 10u);
    EXPECT_EQ(to_stdout.out.rfind("YUV4MPEG2 W176 H144 F30000:1001 Ip A0:0 C420mpeg2\n", 0), 0u);
}

TEST(DecodeCommandTest, RangesAndSets) {
    const std::string es = test::fixture("es_ntsc.m2v");
    const auto keys = test::ffprobe_key_frame_positions(es);
    test::Y4m whole, part;
    ASSERT_TRUE(test::parse_y4m(test::run_command(kestrel() + " decode '" + es + "'").out, &whole));
    // From the second key frame to the fourth: the pictures in between.
    const std::string from = std::to_string(keys[1] / 2048), to = std::to_string(keys[3] / 2048);
    ASSERT_TRUE(test::parse_y4m(test::run_command(kestrel() + " decode '" + es + "' --from " + from + " --to " + to).out,
                                &part));
    EXPECT_GT(part.frames.size(), 0u);
    EXPECT_LT(part.frames.size(), whole.frames.size());
    // The three files of a title, numbered on from the first.
    test::Y4m set;
    ASSERT_TRUE(test::parse_y4m(test::run_command(kestrel() + " decode '" + test::fixture("title_1.VOB") + "' --auto").out,
                                &set));
    test::Y4m listed;
    ASSERT_TRUE(test::parse_y4m(test::run_command(kestrel() + " decode '" + test::fixture("title_1.VOB") + "' '" +
                                                  test::fixture("title_2.VOB") + "' '" + test::fixture("title_3.VOB") + "'")
                                    .out,
                                &listed));
    EXPECT_EQ(set.frames.size(), 150u);
    EXPECT_EQ(listed.frames, set.frames);
}

TEST(DecodeCommandTest, UsageAndRunTimeErrors) {
    struct Case {
        std::string args;
        int status;
    } cases[] = {
        {"decode", 2},
        {"decode --idct 9 x.m2v", 2},
        {"decode --from -3 x.m2v", 2},
        {"decode --bogus x.m2v", 2},
        {"decode /no/such/file.m2v", 1},
        {"decode '" + test::fixture("README.md") + "'", 1},
        {"frobnicate", 2},
        {"decode --help", 0},
    };
    for (const auto& c : cases) {
        const auto r = test::run_command(kestrel() + " " + c.args + " >/dev/null 2>&1; echo $?");
        EXPECT_EQ(std::stoi(r.out), c.status) << c.args;
    }
    const auto msg = test::run_command(kestrel() + " decode /no/such/file.m2v 2>&1");
    EXPECT_EQ(msg.out, "kestrel: /no/such/file.m2v: cannot open\n");
}

}  // namespace
