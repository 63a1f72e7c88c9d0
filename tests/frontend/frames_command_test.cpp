// kestrel frames and kestrel frame, run as the binaries: the pictures against
// ffmpeg and the film's source pictures, and every single picture against
// the whole run's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/playback_index.h"
#include "output/colour.h"
#include "support/engine_test.h"
#include "support/terminal.h"
#include "support/y4m.h"

namespace {

std::string kestrel() { return test::binary("kestrel"); }
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A project of the inputs with the options; its path.
std::string make_project(const std::string& dir, const std::string& inputs, const std::string& options) {
    const std::string base = dir + "/p";
    const auto r =
        test::run_command(kestrel() + " project " + inputs + " -o " + base + " --audio off " + options + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return base + ".ksp";
}

struct Frames {
    int status = -1;
    std::string bytes;
    std::string header;
    test::Y4m y4m;
};

Frames frames(const std::string& ksp, const std::string& options = "") {
    Frames f;
    const auto r = test::run_command(kestrel() + " frames " + quoted(ksp) + " " + options);
    f.status = r.status;
    f.bytes = r.out;
    f.header = r.out.substr(0, r.out.find('\n') + 1);
    EXPECT_TRUE(test::parse_y4m(r.out, &f.y4m)) << options;
    return f;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Without a field operation the pictures are the decoded frames with their
// repeated fields, as ffmpeg's repeatfields filter makes them (asked for
// only where the stream repeats fields: on others the filter re-pairs the
// fields of bottom-first or progressive frames).
TEST(FramesCommandTest, PicturesAreFfmpegsWithRepeatedFields) {
    test::require_tool("ffmpeg");
    struct Case {
        const char* fixture;
        const char* interlace;
        bool repeats;
    } cases[] = {
        {"pulldown.m2v", "t", true}, {"es_ntsc.m2v", "p", false}, {"dvd_nav.vob", "p", false}, {"pal.vob", "t", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string dir = test::temp_dir();
        const std::string input = test::fixture(c.fixture);
        const Frames ours = frames(make_project(dir, quoted(input), ""));
        ASSERT_EQ(ours.status, 0);
        EXPECT_EQ(ours.y4m.chroma, "422");
        EXPECT_EQ(ours.y4m.interlace, c.interlace);
        test::run_command("ffmpeg -v quiet -i " + quoted(input) + " -map 0:v:0 " +
                          (c.repeats ? "-vf repeatfields " : "") +
                          "-fps_mode passthrough -pix_fmt yuv422p -f rawvideo -y " + dir + "/ref.yuv");
        const auto reference = test::split_frames(test::read_file(dir + "/ref.yuv"), ours.y4m.frame_size());
        ASSERT_EQ(ours.y4m.frames.size(), reference.size());
        for (std::size_t i = 0; i < reference.size(); ++i)
            EXPECT_GE(test::luma_psnr(ours.y4m.frames[i], reference[i], ours.y4m.luma_size()), 50.0) << "picture " << i;
    }
}

// Forced FILM takes the film back out of its 3:2 pulldown: each picture is
// its own source picture, one for every source picture (four for every five
// pictures played without it), at 24000/1001.
TEST(FramesCommandTest, ForcedFilmRecoversTheSourcePictures) {
    test::require_tool("ffmpeg");
    const std::string dir = test::temp_dir();
    const std::string ksp = make_project(dir, quoted(test::fixture("pulldown.m2v")), "--field-op film");
    const Frames film = frames(ksp);
    ASSERT_EQ(film.status, 0);
    EXPECT_EQ(film.header, "YUV4MPEG2 W720 H480 F24000:1001 Ip A8:9 C422\n");
    // The fixture's source, made as tests/fixtures/make.sh makes it.
    test::run_command(
        "ffmpeg -v quiet -f lavfi -i testsrc2=size=720x480:rate=24000/1001:duration=3 "
        "-pix_fmt yuv422p -f rawvideo -y " +
        dir + "/source.yuv");
    const auto source = test::split_frames(test::read_file(dir + "/source.yuv"), film.y4m.frame_size());
    ASSERT_EQ(source.size(), 72u);
    const Frames plain = frames(make_project(dir, quoted(test::fixture("pulldown.m2v")), ""));
    EXPECT_EQ(film.y4m.frames.size() * 5, plain.y4m.frames.size() * 4);
    ASSERT_EQ(film.y4m.frames.size(), source.size());
    const std::size_t luma = film.y4m.luma_size();
    for (std::size_t i = 0; i < source.size(); ++i) {
        const double own = test::luma_psnr(film.y4m.frames[i], source[i], luma);
        EXPECT_GE(own, 30.0) << "picture " << i;
        if (i > 0) {
            EXPECT_GT(own, test::luma_psnr(film.y4m.frames[i], source[i - 1], luma)) << "picture " << i;
        }
        if (i + 1 < source.size()) {
            EXPECT_GT(own, test::luma_psnr(film.y4m.frames[i], source[i + 1], luma)) << "picture " << i;
        }
    }
}

// kestrel frame N is picture N of kestrel frames, byte for byte, for every
// N: open GOPs whose leading B pictures need the GOP before, pictures of two
// decoded pictures (pulldown, Swap Field Order), Forced FILM's drops and
// doubles well after its lock, the older project format, a range that
// starts and ends inside the stream, several files; and generated streams
// of field pictures whose quantiser matrices change inside GOPs without a
// sequence header after them and whose I frames have a P second field.
TEST(FramesCommandTest, EveryPictureAloneIsTheWholeRunsPicture) {
    const std::string streams = test::temp_dir();
    auto generated = [&](const std::string& args) {
        std::string name = args;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        const std::string path = streams + "/streamgen" + name + ".m2v";
        const auto r = test::run_command(test::binary("streamgen") + " " + args +
                                         " --frames 40 --width 320 --height 240 -o " + path);
        EXPECT_EQ(r.status, 0) << args;
        return path;
    };
    struct Case {
        std::string inputs;
        const char* options;
    } cases[] = {
        {"pulldown.m2v", ""},
        {"pulldown.m2v", "--field-op film"},
        {"pulldown.vob", "--field-op swap"},
        {"es_ntsc.m2v", "--field-op film"},
        {"es_ntsc.m2v", "--range 100:200"},
        {"dvd_nav.vob", "--format 1.76 --field-op swap --luma 20:-8 --clip 8:8:16:8"},
        {"title_1.VOB", "--auto --field-op film"},
        {"tiny.m2v", "--format 1.76"},
        {generated("--seed 3 --fields"), "--field-op swap"},
        {generated("--seed 11 --profile all"), "--field-op film"},
        {generated("--seed 5 --profile frames"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs + " " + c.options);
        const std::string dir = test::temp_dir();
        const std::string input = c.inputs[0] == '/' ? c.inputs : test::fixture(c.inputs);
        const std::string ksp = make_project(dir, quoted(input), c.options);
        const Frames whole = frames(ksp);
        ASSERT_EQ(whole.status, 0);
        ASSERT_GT(whole.y4m.frames.size(), 0u);
        for (std::size_t n = 0; n < whole.y4m.frames.size(); ++n) {
            const auto one =
                test::run_command(kestrel() + " frame " + quoted(ksp) + " " + std::to_string(n) + " -o - 2>&1");
            ASSERT_EQ(one.status, 0) << one.out.substr(0, 300);
            EXPECT_TRUE(one.out == whole.header + "FRAME\n" + whole.y4m.frames[n]) << "picture " << n;
        }
        // The one past the last is refused, and so is a slice of the run
        // through --from and --to.
        const std::size_t count = whole.y4m.frames.size();
        const auto past = test::run_command(kestrel() + " frame " + quoted(ksp) + " " + std::to_string(count) + " -o " +
                                            dir + "/past.y4m 2>&1");
        EXPECT_EQ(past.status, 1) << past.out;
        EXPECT_NE(past.out.find("kestrel: frame: picture " + std::to_string(count) + " lies beyond the range"),
                  std::string::npos)
            << past.out;
        const std::size_t from = count / 3, to = count - 2;
        const Frames slice = frames(ksp, "--from " + std::to_string(from) + " --to " + std::to_string(to));
        ASSERT_EQ(slice.y4m.frames.size(), to - from + 1);
        for (std::size_t i = 0; i < slice.y4m.frames.size(); ++i)
            EXPECT_TRUE(slice.y4m.frames[i] == whole.y4m.frames[from + i]) << "picture " << from + i;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"p.ksp"});  // nothing half-written
    }
}

// The BMP (and the PNG, of its pixels) is the picture through the RGB
// output's conversion: chroma to
// 4:4:4 (the last 8 samples of a row doubled), BT.601 at PC scale, rows
// from the bottom.
TEST(FramesCommandTest, BmpIsThePictureInRgb) {
    test::require_tool("ffmpeg");
    const std::string dir = test::temp_dir();
    const std::string ksp = make_project(dir, quoted(test::fixture("pulldown.m2v")), "--field-op swap");
    const Frames whole = frames(ksp);
    ASSERT_EQ(whole.status, 0);
    const int W = whole.y4m.width, H = whole.y4m.height, C = W / 2;
    for (const std::size_t n : {std::size_t{0}, std::size_t{7}, whole.y4m.frames.size() - 1}) {
        const std::string path = dir + "/f" + std::to_string(n) + ".bmp";
        const auto r =
            test::run_command(kestrel() + " frame " + quoted(ksp) + " " + std::to_string(n) + " -o " + path + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string bmp = test::read_file(path);
        ASSERT_EQ(bmp.size(), 54u + 3u * W * H);
        const std::string& p = whole.y4m.frames[n];
        const auto* y = reinterpret_cast<const std::uint8_t*>(p.data());
        const std::uint8_t *u = y + W * H, *v = u + C * H;
        const ColourCoefficients k = PC_SCALE;
        std::string expected = bmp.substr(0, 54);
        for (int row = H - 1; row >= 0; --row) {
            for (int x = 0; x < W; ++x) {
                auto chroma = [&](const std::uint8_t* plane) {
                    const std::uint8_t* s = plane + row * C;
                    const int j = x / 2;
                    if (x % 2 == 0 || j >= C - 8) return int(s[j]);
                    return (s[j] + s[j + 1] + 1) >> 1;
                };
                const int cu = chroma(u) - 128, cv = chroma(v) - 128;
                const int L = (y[row * W + x] - k.o) * k.cY + 4096;
                for (const int c : {(L + k.cB * cu) >> 13, (L + k.cGu * cu + k.cGv * cv) >> 13, (L + k.cR * cv) >> 13})
                    expected.push_back(static_cast<char>(std::clamp(c, 0, 255)));
            }
        }
        EXPECT_TRUE(bmp == expected) << "picture " << n;
        // The PNG holds the BMP's pixels.
        const std::string png = dir + "/f" + std::to_string(n) + ".png";
        ASSERT_EQ(
            test::run_command(kestrel() + " frame " + quoted(ksp) + " " + std::to_string(n) + " -o " + png).status, 0);
        auto rgb24 = [](const std::string& file) {
            return test::run_command("ffmpeg -v error -nostdin -i " + quoted(file) + " -f rawvideo -pix_fmt rgb24 -");
        };
        const test::CommandResult from_png = rgb24(png), from_bmp = rgb24(path);
        ASSERT_EQ(from_png.status, 0);
        EXPECT_EQ(from_png.out.size(), 3u * W * H);
        EXPECT_TRUE(from_png.out == from_bmp.out) << "picture " << n << ": the PNG's pixels differ from the BMP's";
    }
}

// The playback numbers from the GOP lines alone, as frame output counts
// them: the 3:2 cadence plays 5 pictures for 4, the fourth and fifth of two
// decoded pictures each; Forced FILM drops the third plain picture, then
// every fifth; Swap Field Order pairs each top field with the bottom field
// before, the first with black.
TEST(FramesCommandTest, PlaybackIndexCountsAsFrameOutput) {
    auto gops_of = [](const std::vector<std::uint8_t>& values) {
        ProjectGop g;
        g.values = values;
        return std::vector<ProjectGop>{g};
    };
    const auto cadence = build_playback_index(gops_of({0x12, 0x13, 0x10, 0x11, 0x12, 0x13, 0x10, 0x11}), 0, 0);
    EXPECT_EQ(cadence.made_by, (std::vector<std::int64_t>{0, 1, 2, 3, 3, 4, 5, 6, 7, 7}));
    EXPECT_EQ(cadence.earliest, (std::vector<std::int64_t>{0, 1, 1, 2, 3, 4, 5, 5, 6, 7}));

    const auto film = build_playback_index(gops_of(std::vector<std::uint8_t>(13, 0x12)), 0, 1);
    EXPECT_EQ(film.made_by, (std::vector<std::int64_t>{0, 1, 3, 4, 5, 6, 8, 9, 10, 11}));

    const auto swap = build_playback_index(gops_of({0x12, 0x12, 0x12}), 0, 2);
    EXPECT_EQ(swap.earliest, (std::vector<std::int64_t>{-1, 0, 1}));
    EXPECT_EQ(playback_start_gop(swap, 0), 0);
}

TEST(FramesCommandTest, RefusesWhatItCannotDo) {
    const std::string dir = test::temp_dir();
    // A copy of the stream: one case names it as the output.
    const std::string input = dir + "/tiny.m2v";
    test::write_file(input, test::read_file(test::fixture("tiny.m2v")));
    const std::string ksp = make_project(dir, quoted(input), "");
    const std::string text = test::read_file(ksp);
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"frames", 2, "Usage: kestrel frames"},
        {"frames " + ksp + " --from 5 --to 2", 2, "kestrel: frames: --to 2 lies before --from 5"},
        {"frames " + ksp + " --from x", 2, "kestrel: frames: --from takes a picture number"},
        {"frames " + ksp + " --from 10 -o " + dir + "/x.y4m", 1, "kestrel: frames: picture 10 lies beyond the range"},
        {"frame " + ksp + " 1 -o " + dir + "/x.gif", 2, "kestrel: frame: " + dir + "/x.gif: name a .bmp, .png or .y4m"},
        {"frame " + ksp + " 1", 2, "Usage: kestrel frame"},
        {"frames " + dir + "/none.ksp", 1, "kestrel: " + dir + "/none.ksp: No such file or directory"},
        {"frames " + ksp + " -o " + input, 1, "is also an input"},
    };
    for (const Case& c : cases) {
        const auto r = test::run_command(kestrel() + " " + c.args + " 2>&1 >/dev/null");
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    }

    // Damaged GOP lines are refused with the reason, nothing written.
    struct Damage {
        std::string from, to;
        const char* why;
    } damages[] = {
        {" 9\n", "\n", "does not end the list"},
        {"\n7 0 ", "\n7 5 ", "names a file it does not list"},
        {" 10 ", " 14 ", "a value its variant does not write"},
        {"\n7 0 0 ",
         "\n7 0 0 " +
             [] {
                 std::string many;
                 for (int i = 0; i < 499; ++i) many += "10 ";
                 return many;
             }(),
         "more pictures than a GOP can have"},
        {"\n7 0 0 ", "\n7 0 FFFFFF ", "lies beyond"},
    };
    for (const Damage& d : damages) {
        std::string damaged = text;
        const auto at = damaged.find(d.from);
        ASSERT_NE(at, std::string::npos) << d.from;
        damaged.replace(at, d.from.size(), d.to);
        test::write_file(dir + "/bad.ksp", damaged);
        const auto r = test::run_command(kestrel() + " frames " + dir + "/bad.ksp -o " + dir + "/bad.y4m 2>&1");
        EXPECT_EQ(r.status, 1) << d.why;
        EXPECT_NE(r.out.find(d.why), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir + "/bad.y4m"));
    }

    // A project whose files no longer play as its GOP lines say.
    std::string shifted = text;
    const auto line = shifted.find("\n7 0 0 ");
    ASSERT_NE(line, std::string::npos);
    shifted.replace(line, 7, "\n7 0 1 ");
    test::write_file(dir + "/shifted.ksp", shifted);
    const auto r = test::run_command(kestrel() + " frame " + dir + "/shifted.ksp 0 -o " + dir + "/s.bmp 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("its GOP lines do not match its files"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir + "/s.bmp"));
}

TEST(FramesCommandTest, PicturesAreNotWrittenToATerminal) {
    test::Terminal tty;
    ASSERT_TRUE(tty.ok());
    const std::string dir = test::temp_dir();
    const std::string ksp = make_project(dir, quoted(test::fixture("tiny.m2v")), "");
    for (const std::string& args :
         {" frames " + ksp, " frame " + ksp + " 0 -o -", " frames " + ksp + " -o " + tty.path()}) {
        const auto r = test::run_command(kestrel() + args + " 2>&1 >" + tty.path());
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.out.find("refusing to write pictures to a terminal"), std::string::npos) << r.out;
    }
    EXPECT_EQ(tty.read_all(), "");
}

}  // namespace
