#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/engine_test.h"
#include "support/terminal.h"
#include "support/y4m.h"

namespace {

std::string kestrel() { return test::binary("kestrel"); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The names in a directory, to see that a failed run left nothing there.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DecodeCommandTest, WritesYuv4mpeg2ToAFileOrStandardOutput) {
    const std::string dir = test::temp_dir();
    const auto to_file =
        test::run_command(kestrel() + " decode '" + test::fixture("tiny.m2v") + "' -o " + dir + "/t.y4m");
    ASSERT_EQ(to_file.status, 0);
    const auto to_stdout = test::run_command(kestrel() + " decode '" + test::fixture("tiny.m2v") + "'");
    ASSERT_EQ(to_stdout.status, 0);
    EXPECT_EQ(to_stdout.out, test::read_file(dir + "/t.y4m"));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"t.y4m"});  // no temporary file left beside it
    test::Y4m y;
    ASSERT_TRUE(test::parse_y4m(to_stdout.out, &y));
    EXPECT_EQ(y.width, 176);
    EXPECT_EQ(y.height, 144);
    EXPECT_EQ(y.chroma, "420mpeg2");
    EXPECT_EQ(y.interlace, "p");
    EXPECT_EQ(y.frames.size(), 10u);
    EXPECT_EQ(to_stdout.out.rfind("YUV4MPEG2 W176 H144 F30000:1001 Ip A12:11 C420mpeg2\n", 0), 0u);
}

// The sample aspect ratio the header carries is the one ffprobe reports for
// the stream: the display aspect ratio over the picture's width to height.
TEST(DecodeCommandTest, SampleAspectRatioIsFfprobes) {
    test::require_tool("ffprobe");
    test::require_tool("ffmpeg");
    const std::string dir = test::temp_dir();
    std::vector<std::string> inputs;
    for (const char* name : {"tiny.m2v", "422.m2v", "matrices.m2v", "es_ntsc.m2v", "pal.vob", "dvd_nav.vob"})
        inputs.push_back(test::fixture(name));
    // 16:9 and 2.21:1, which no fixture has, at sizes whose ratio reduces.
    struct Made {
        const char* size;
        const char* aspect;
    } made[] = {{"720x480", "16:9"}, {"720x576", "16:9"}, {"352x240", "2.21"}, {"704x576", "4:3"}};
    for (const Made& m : made) {
        const std::string path = dir + "/" + m.size + "_" + m.aspect + ".m2v";
        ASSERT_EQ(test::run_command(std::string("ffmpeg -v error -y -f lavfi -i testsrc=s=") + m.size +
                                    ":d=0.1 -c:v mpeg2video -aspect " + m.aspect + " -frames:v 2 " + quoted(path))
                      .status,
                  0);
        inputs.push_back(path);
    }
    // A code the standard reserves: ffprobe knows no ratio, nor does the header.
    std::string reserved = test::read_file(test::fixture("tiny.m2v"));
    for (std::size_t at = reserved.find(std::string("\0\0\1\xB3", 4)); at != std::string::npos;
         at = reserved.find(std::string("\0\0\1\xB3", 4), at + 4))
        reserved[at + 7] = static_cast<char>((reserved[at + 7] & 0x0F) | 0x70);
    test::write_file(dir + "/reserved.m2v", reserved);
    inputs.push_back(dir + "/reserved.m2v");

    for (const std::string& in : inputs) {
        SCOPED_TRACE(in);
        std::string probed = test::run_command(
                                 "ffprobe -v error -select_streams v:0 -show_entries "
                                 "stream=sample_aspect_ratio -of csv=p=0 " +
                                 quoted(in))
                                 .out;
        probed = probed.substr(0, probed.find_first_of(",\n"));
        if (probed == "N/A" || probed == "0:1") probed = "0:0";
        const std::string header = test::run_command(kestrel() + " decode " + quoted(in) + " | head -n 1").out;
        EXPECT_NE(header.find(" A" + probed + " "), std::string::npos) << header << " ffprobe: " << probed;
    }
}

TEST(DecodeCommandTest, RangesAndSets) {
    const std::string es = test::fixture("es_ntsc.m2v");
    const auto keys = test::ffprobe_key_frame_positions(es);
    test::Y4m whole, part;
    ASSERT_TRUE(test::parse_y4m(test::run_command(kestrel() + " decode '" + es + "'").out, &whole));
    // From the second key frame to the fourth: the pictures in between.
    const std::string from = std::to_string(keys[1] / 2048), to = std::to_string(keys[3] / 2048);
    ASSERT_TRUE(test::parse_y4m(
        test::run_command(kestrel() + " decode '" + es + "' --from " + from + " --to " + to).out, &part));
    EXPECT_GT(part.frames.size(), 0u);
    EXPECT_LT(part.frames.size(), whole.frames.size());
    // The three files of a title, numbered on from the first.
    test::Y4m set;
    ASSERT_TRUE(test::parse_y4m(
        test::run_command(kestrel() + " decode '" + test::fixture("title_1.VOB") + "' --auto").out, &set));
    test::Y4m listed;
    ASSERT_TRUE(
        test::parse_y4m(test::run_command(kestrel() + " decode '" + test::fixture("title_1.VOB") + "' '" +
                                          test::fixture("title_2.VOB") + "' '" + test::fixture("title_3.VOB") + "'")
                            .out,
                        &listed));
    EXPECT_EQ(set.frames.size(), 150u);
    EXPECT_EQ(listed.frames, set.frames);
}

// A range without pictures is an error, not an empty file: the sectors of
// es_ntsc.m2v are 0 to 265, its last key frame lies in sector 257.
TEST(DecodeCommandTest, RangesWithoutPicturesFailAndWriteNothing) {
    const std::string dir = test::temp_dir();
    const std::string es = quoted(test::fixture("es_ntsc.m2v"));
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"--from 266", 1, "kestrel: decode: --from 266 lies beyond the end of the input (sectors 0 to 265)\n"},
        {"--from 99999999999999", 1,
         "kestrel: decode: --from 99999999999999 lies beyond the end of the input (sectors 0 to 265)\n"},
        {"--from 200 --to 100", 2, "kestrel: decode: --from 200 lies at or after --to 100\n"},
        {"--from 100 --to 100", 2, "kestrel: decode: --from 100 lies at or after --to 100\n"},
        {"--to 1", 1, "kestrel: decode: no picture in the range\n"},
        // After the last I picture a range run finds none to start from (it
        // used to hand over a stale store: the stream's first picture).
        {"--from 265", 1, "kestrel: decode: no picture in the range\n"},
    };
    test::write_file(dir + "/kept.y4m", "an earlier run's pictures");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        for (const char* out : {"new.y4m", "kept.y4m", "-"}) {
            SCOPED_TRACE(out);
            const auto r = test::run_command(kestrel() + " decode " + es + " " + c.args + " -o " +
                                             (std::string(out) == "-" ? "-" : dir + "/" + out) + " 2>&1 >" + dir +
                                             "/stdout; echo $?");
            EXPECT_EQ(r.out, c.message + std::to_string(c.status) + "\n");
            EXPECT_EQ(test::read_file(dir + "/stdout"), "");
            std::filesystem::remove(dir + "/stdout");
            EXPECT_EQ(names_in(dir), std::vector<std::string>{"kept.y4m"});
            EXPECT_EQ(test::read_file(dir + "/kept.y4m"), "an earlier run's pictures");
        }
    }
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
    EXPECT_EQ(msg.out, "kestrel: /no/such/file.m2v: No such file or directory\n");
    // Written over one of its own inputs, a set would be lost.
    const std::string dir = test::temp_dir();
    test::write_file(dir + "/a.m2v", test::read_file(test::fixture("tiny.m2v")));
    const auto self = test::run_command(kestrel() + " decode " + dir + "/a.m2v -o " + dir + "/a.m2v 2>&1; echo $?");
    EXPECT_EQ(self.out, "kestrel: " + dir + "/a.m2v: is also an input\n1\n");
    EXPECT_EQ(test::read_file(dir + "/a.m2v"), test::read_file(test::fixture("tiny.m2v")));
}

using test::Terminal;

TEST(DecodeCommandTest, PicturesAreNotWrittenToATerminal) {
    Terminal tty;
    ASSERT_TRUE(tty.ok());
    const std::string refused =
        "kestrel: decode: refusing to write pictures to a terminal (use -o FILE or a pipe)\n2\n";
    const std::string tiny = quoted(test::fixture("tiny.m2v"));
    EXPECT_EQ(test::run_command(kestrel() + " decode " + tiny + " 2>&1 >" + tty.path() + "; echo $?").out, refused);
    EXPECT_EQ(test::run_command(kestrel() + " decode " + tiny + " -o " + tty.path() + " 2>&1; echo $?").out, refused);
    EXPECT_EQ(tty.read_all(), "");
}

// On a terminal, standard error shows how far a long run has come; anywhere
// else it stays quiet. The reader's pause holds the run long enough.
TEST(DecodeCommandTest, ProgressOnlyOnATerminal) {
    Terminal tty;
    ASSERT_TRUE(tty.ok());
    const std::string dir = test::temp_dir();
    const std::string run = kestrel() + " decode " + quoted(test::fixture("title_1.VOB")) + " --auto";
    ASSERT_EQ(test::run_command(run + " 2>" + tty.path() + " | (sleep 1; cat >/dev/null)").status, 0);
    const std::string shown = tty.read_all();
    EXPECT_NE(shown.find("\r"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" pictures  "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" fps  "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" elapsed  "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" remaining"), std::string::npos) << shown;
    // The last state stays on its own line.
    EXPECT_NE(shown.find("\r100%  150 pictures  "), std::string::npos) << shown;
    EXPECT_EQ(shown.back(), '\n') << shown;

    ASSERT_EQ(test::run_command(run + " 2>" + dir + "/err | (sleep 1; cat >/dev/null)").status, 0);
    EXPECT_EQ(test::read_file(dir + "/err"), "");
}

}  // namespace
