// kestrel snap against sectorsnap: one process, many sectors, each picture
// the very file sectorsnap writes for its sector (or a PNG of its pixels),
// each failure sectorsnap's words for that sector, and nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/engine_test.h"

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string kestrel() { return quoted(test::binary("kestrel")); }

struct SnapRun {
    int status = -1;
    std::string err;  // standard error; standard output stays empty
};

// kestrel snap with these arguments, in dir.
SnapRun snap(const std::string& dir, const std::vector<std::string>& args) {
    std::string command = "cd " + quoted(dir) + " && timeout 60 " + kestrel() + " snap";
    for (const std::string& a : args) command += " " + quoted(a);
    const std::string err_file = dir + "/.stderr";
    const test::CommandResult r = test::run_command(command + " 2>" + quoted(err_file));
    SnapRun run;
    run.status = r.status;
    run.err = test::read_file(err_file);
    std::filesystem::remove(err_file);
    EXPECT_EQ(r.out, "") << "kestrel snap writes nothing on standard output";
    return run;
}

// sectorsnap for one sector, writing bmp in dir: its ERROR lines without
// the prefix (the texts kestrel snap must give), "" when it wrote the picture.
std::string sectorsnap(const std::string& input, long long sector, const std::string& x, const std::string& y,
                       const std::string& dir, const std::string& bmp) {
    const test::CommandResult r =
        test::run_command("cd " + quoted(dir) + " && timeout 30 " + quoted(test::binary("sectorsnap")) + " " +
                          quoted(input) + " " + std::to_string(sector) + " " + x + " " + y + " " + quoted(bmp));
    std::string errors;
    std::size_t at = 0;
    while ((at = r.out.find("ERROR: ", at)) != std::string::npos) {
        const std::size_t end = r.out.find('\n', at);
        errors += r.out.substr(at + 7, end - at - 7) + "\n";
        at = end;
    }
    return errors;
}

// What kestrel snap said of one sector: its "kestrel: snap: " lines that
// name it, the prefix taken off.
std::string said_of(const std::string& err, const std::vector<std::string>& texts) {
    std::string lines;
    for (const std::string& t : texts)
        if (err.find("kestrel: snap: " + t + "\n") != std::string::npos) lines += t + "\n";
    return lines;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::int64_t whole_sectors(const std::string& path) {
    return static_cast<std::int64_t>(std::filesystem::file_size(path)) / 2048;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every sector in one run, against sectorsnap for each: the same file, or
// no file and the same messages. The order goes back and forth (later
// sectors first, one twice) so that each seek starts from whatever the one
// before left.
TEST(SnapCommandTest, EachPictureIsSectorsnapsFileAndEachFailureItsMessage) {
    struct Case {
        const char* fixture;
        const char* x;
        const char* y;
    };
    const Case cases[] = {
        {"tiny.m2v", "1", "1"},
        {"dvd_nav.vob", "1", "1"},
        {"pal.vob", "1.5", "1.1"},
        {"pulldown.vob", "0.5", "3"},
        {"matrices_reset.m2v", "2", "2"},
        {"422.m2v", "1", "1.7"},
        {"interlaced_fielddct_bff.m2v", "3", "1"},
        {"es_ntsc.m2v", "1", "1"},
        {"tiny.m2v", "1000", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " at " + c.x + ":" + c.y);
        // The same relative names on both sides, so that the messages that
        // name the file are the same too.
        const std::string dir = test::temp_dir();
        const std::string theirs_dir = dir + "/sectorsnap";
        std::filesystem::create_directory(theirs_dir);
        const std::string input = test::fixture(c.fixture);
        const long long n = whole_sectors(input);
        ASSERT_GT(n, 4);
        // Past the end (the whole sectors and beyond), negative, the last
        // whole sector, the first, and sectors all over in between.
        std::vector<long long> sectors = {n - 1, n, -1, 0, n / 2, n + 1000, n / 3, 1, n / 2, 2 * n / 3, n - 2, -7};
        std::vector<std::string> args = {input};
        for (const long long s : sectors) args.push_back(std::to_string(s));
        args.insert(args.end(), {"-o", "k-%d.bmp", "--scale", std::string(c.x) + ":" + c.y});
        const SnapRun run = snap(dir, args);

        bool any_failed = false;
        for (const long long s : sectors) {
            SCOPED_TRACE("sector " + std::to_string(s));
            const std::string name = "k-" + std::to_string(s) + ".bmp";
            const std::string theirs = theirs_dir + "/" + name;
            const std::string ours = dir + "/" + name;
            const std::string errors = sectorsnap(input, s, c.x, c.y, theirs_dir, name);
            if (errors.empty()) {
                ASSERT_TRUE(std::filesystem::exists(ours));
                EXPECT_TRUE(test::read_file(ours) == test::read_file(theirs)) << "not sectorsnap's file";
            } else {
                any_failed = true;
                EXPECT_FALSE(std::filesystem::exists(ours)) << "a failed sector leaves no file";
                EXPECT_FALSE(std::filesystem::exists(theirs));
                // sectorsnap's "End sector: N\n" line ends in an empty one.
                std::vector<std::string> texts = split_lines(errors);
                texts.erase(std::remove(texts.begin(), texts.end(), std::string()), texts.end());
                std::string want;
                for (const std::string& t : texts) want += t + "\n";
                EXPECT_EQ(said_of(run.err, texts), want) << run.err;
            }
        }
        EXPECT_EQ(run.status, any_failed ? 1 : 0) << run.err;
        for (const std::string& left : names_in(dir)) EXPECT_NE(left[0], '.') << "temporary file left: " << left;
    }
}

// A set opened as kestrel decode opens it (--auto, or the files named one
// after the other) reads as the files joined: sectors count from the start
// of the first file.
TEST(SnapCommandTest, SetSectorsAreThoseOfTheFilesJoined) {
    const std::string dir = test::temp_dir();
    std::string joined;
    for (const char* name : {"title_1.VOB", "title_2.VOB", "title_3.VOB"})
        joined += test::read_file(test::fixture(name));
    test::write_file(dir + "/joined.vob", joined);
    const long long n = static_cast<long long>(joined.size()) / 2048;
    const long long first_file = whole_sectors(test::fixture("title_1.VOB"));
    const std::vector<long long> sectors = {0, first_file - 1, first_file, first_file + 1, n / 2, n - 1};
    std::vector<std::string> tail;
    for (const long long s : sectors) tail.push_back(std::to_string(s));
    tail.insert(tail.end(), {"-o", dir + "/auto-%d.bmp"});
    std::vector<std::string> with_auto = {test::fixture("title_1.VOB"), "--auto"};
    with_auto.insert(with_auto.end(), tail.begin(), tail.end());
    ASSERT_EQ(snap(dir, with_auto).status, 0);
    std::vector<std::string> named = {test::fixture("title_1.VOB"), test::fixture("title_2.VOB"),
                                      test::fixture("title_3.VOB")};
    named.insert(named.end(), tail.begin(), tail.end() - 1);
    named.push_back(dir + "/named-%d.bmp");
    ASSERT_EQ(snap(dir, named).status, 0);
    for (const long long s : sectors) {
        SCOPED_TRACE("sector " + std::to_string(s));
        const std::string theirs = dir + "/joined-" + std::to_string(s) + ".bmp";
        ASSERT_EQ(sectorsnap(dir + "/joined.vob", s, "1", "1", dir, theirs), "");
        const std::string want = test::read_file(theirs);
        EXPECT_TRUE(test::read_file(dir + "/auto-" + std::to_string(s) + ".bmp") == want);
        EXPECT_TRUE(test::read_file(dir + "/named-" + std::to_string(s) + ".bmp") == want);
    }
}

std::uint32_t big_endian32(const std::string& b, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
        static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::uint32_t little_endian32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

// The PNG holds the BMP's pixels: decoded by ffmpeg, both give the same RGB
// bytes, at the same width and height.
TEST(SnapCommandTest, PngHasTheBmpsPixels) {
    test::require_tool("ffmpeg");
    struct Case {
        const char* fixture;
        const char* scale;
    };
    const Case cases[] = {{"tiny.m2v", "1:1"}, {"pal.vob", "1.5:1.1"}, {"422.m2v", "3:2"}, {"dvd_nav.vob", "1:1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " at " + c.scale);
        const std::string dir = test::temp_dir();
        const std::string input = test::fixture(c.fixture);
        // More pictures than are encoded side by side at once, in the order
        // back and forth.
        const long long n = whole_sectors(input);
        std::vector<std::string> sectors;
        for (long long k = 0; k < 20; ++k) sectors.push_back(std::to_string((k * 7 % 20) * (n - 1) / 19));
        std::vector<std::string> args = {input};
        args.insert(args.end(), sectors.begin(), sectors.end());
        args.insert(args.end(), {"--scale", c.scale, "-o"});
        std::vector<std::string> png_args = args, bmp_args = args;
        png_args.push_back(dir + "/p-%d.png");
        bmp_args.push_back(dir + "/b-%d.bmp");
        ASSERT_EQ(snap(dir, png_args).status, 0);
        ASSERT_EQ(snap(dir, bmp_args).status, 0);
        for (const std::string& s : sectors) {
            SCOPED_TRACE("sector " + s);
            const std::string png = test::read_file(dir + "/p-" + s + ".png");
            const std::string bmp = test::read_file(dir + "/b-" + s + ".bmp");
            ASSERT_GT(png.size(), 33u);
            ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
            EXPECT_EQ(png.substr(12, 4), "IHDR");
            EXPECT_EQ(big_endian32(png, 16), little_endian32(bmp, 18)) << "width";
            EXPECT_EQ(big_endian32(png, 20), little_endian32(bmp, 22)) << "height";
            EXPECT_EQ(png[24], 8);  // bits per sample
            EXPECT_EQ(png[25], 2);  // RGB
        }
        // Each side's pictures decoded one after the other by one ffmpeg run
        // (its concat demuxer reads the list of files).
        const auto pixels = [&](const std::string& prefix, const std::string& suffix) {
            std::string list;
            for (const std::string& s : sectors) list += "file '" + dir + "/" + prefix + s + suffix + "'\nduration 1\n";
            const std::string list_file = dir + "/" + prefix + "list.txt";
            test::write_file(list_file, list);
            return test::run_command("ffmpeg -v error -nostdin -f concat -safe 0 -i " + quoted(list_file) +
                                     " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
        };
        const test::CommandResult from_png = pixels("p-", ".png");
        const test::CommandResult from_bmp = pixels("b-", ".bmp");
        ASSERT_EQ(from_png.status, 0);
        ASSERT_EQ(from_bmp.status, 0);
        const std::string first_bmp = test::read_file(dir + "/b-" + sectors[0] + ".bmp");
        EXPECT_EQ(from_png.out.size(),
                  sectors.size() * 3u * little_endian32(first_bmp, 18) * little_endian32(first_bmp, 22));
        EXPECT_TRUE(from_png.out == from_bmp.out) << "the PNGs' pixels differ from the BMPs'";
    }
}

// The pattern is read by the command itself: one %d or %0Nd, %% a percent
// sign, anything else printf would take as a conversion refused before any
// work (exit status 2, nothing written).
TEST(SnapCommandTest, PatternTakesOneSectorConversionAndLiteralPercents) {
    const std::string tiny = test::fixture("tiny.m2v");
    struct Good {
        const char* pattern;
        const char* file;  // for sector 3
    };
    const Good good[] = {
        {"t-%d.bmp", "t-3.bmp"},
        {"t-%05d.png", "t-00003.png"},
        {"%d", "3"},
        {"100%%-%d.bmp", "100%-3.bmp"},
        {"%%d%d%%s.bmp", "%d3%s.bmp"},
        {"t%01d.PNG", "t3.PNG"},
        {"t-%020d.bmp", "t-00000000000000000003.bmp"},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.pattern);
        const std::string dir = test::temp_dir();
        const SnapRun run = snap(dir, {tiny, "3", "-o", g.pattern});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{g.file});
        const std::string bytes = test::read_file(dir + "/" + g.file);
        const bool png = std::string(g.file).size() > 4 &&
            (std::string(g.file).ends_with(".png") || std::string(g.file).ends_with(".PNG"));
        EXPECT_EQ(bytes.substr(0, 2), png ? std::string("\x89P") : std::string("BM"));
    }
    const char* const bad[] = {
        "shot.bmp", "%d-%d.bmp", "%s.bmp",    "%n%d.bmp",  "%x.bmp",  "%5d.bmp", "%-d.bmp",
        "%+d.bmp",  "%0d.bmp",   "%021d.bmp", "%ld.bmp",   "%d%",     "%d.%p",   "%*d.bmp",
        "%.3d.bmp", "%1$d.bmp",  "% d.bmp",   "%0-5d.bmp", "%%%.bmp", "",
    };
    for (const char* pattern : bad) {
        SCOPED_TRACE(pattern);
        const std::string dir = test::temp_dir();
        const SnapRun run = snap(dir, {tiny, "3", "-o", pattern});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind(std::string("kestrel: snap: -o ") + pattern + ": ", 0), 0u) << run.err;
        EXPECT_TRUE(names_in(dir).empty());
    }
}

// A sector that fails leaves nothing, a file already at its path as it was,
// and the other sectors go on; the exit status says one failed.
TEST(SnapCommandTest, AFailedSectorLeavesNothingAndTheOthersGoOn) {
    const std::string dir = test::temp_dir();
    const std::string tiny = test::fixture("tiny.m2v");
    const long long n = whole_sectors(tiny);
    const std::string old = "an older picture";
    test::write_file(dir + "/t--1.bmp", old);
    test::write_file(dir + "/t-" + std::to_string(n) + ".bmp", old);
    const SnapRun run =
        snap(dir, {tiny, "-1", "0", std::to_string(n), "-999999999999999999", "2", "-o", dir + "/t-%d.bmp"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("kestrel: snap: Couldn't seek. Sector -999999999999999999 probably past the end of the "
                           "file\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(test::read_file(dir + "/t--1.bmp"), old);
    EXPECT_EQ(test::read_file(dir + "/t-" + std::to_string(n) + ".bmp"), old);
    EXPECT_EQ(test::read_file(dir + "/t-0.bmp").substr(0, 2), "BM");
    EXPECT_EQ(test::read_file(dir + "/t-2.bmp").substr(0, 2), "BM");
    EXPECT_EQ(names_in(dir).size(), 4u) << "no temporary file is left";

    // Where a picture cannot be written, the same: said, nothing left, the
    // others written.
    const std::string sub = dir + "/sub";
    std::filesystem::create_directory(sub);
    std::filesystem::create_directory(sub + "/w-1.png");  // a directory at one path
    const SnapRun blocked = snap(dir, {tiny, "0", "1", "-3", "2", "-o", sub + "/w-%d.png"});
    EXPECT_EQ(blocked.status, 1);
    // The messages in the order of the sectors, although the PNG files are
    // written after their pictures are encoded.
    const std::size_t at_1 = blocked.err.find("w-1.png"), at_minus_3 = blocked.err.find("Sector -3");
    EXPECT_NE(at_1, std::string::npos) << blocked.err;
    EXPECT_NE(at_minus_3, std::string::npos) << blocked.err;
    EXPECT_LT(at_1, at_minus_3) << blocked.err;
    EXPECT_EQ(names_in(sub), (std::vector<std::string>{"w-0.png", "w-1.png", "w-2.png"}));
    EXPECT_TRUE(std::filesystem::is_directory(sub + "/w-1.png"));
    const SnapRun missing_dir = snap(dir, {tiny, "0", "-o", dir + "/no/such/w-%d.bmp"});
    EXPECT_EQ(missing_dir.status, 1);

    // An output that is one of the inputs is never written over.
    const std::string input = dir + "/in-0.m2v";
    test::write_file(input, test::read_file(tiny));
    const SnapRun over_input = snap(dir, {input, "0", "-o", dir + "/in-%d.m2v"});
    EXPECT_EQ(over_input.status, 1);
    EXPECT_NE(over_input.err.find("is also an input"), std::string::npos) << over_input.err;
    EXPECT_TRUE(test::read_file(input) == test::read_file(tiny));
}

// What the command line must hold; every mistake a usage error (status 2)
// before any input is read or file written.
TEST(SnapCommandTest, ArgumentsAreCheckedStrictly) {
    const std::string tiny = test::fixture("tiny.m2v");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* says;  // part of the message
    };
    const std::vector<Case> cases = {
        {"no sectors", {tiny, "-o", "t-%d.bmp"}, "Usage: kestrel snap"},
        {"no pattern", {tiny, "1"}, "Usage: kestrel snap"},
        {"no input", {"1", "2", "-o", "t-%d.bmp"}, "Usage: kestrel snap"},
        {"a word among the sectors", {tiny, "1", "2x", "-o", "t-%d.bmp"}, "'2x' is not a sector"},
        {"an input after the sectors", {tiny, "1", tiny, "-o", "t-%d.bmp"}, "is not a sector"},
        {"a sector too large for any number", {tiny, "99999999999999999999", "-o", "t-%d.bmp"}, "out of range"},
        {"one factor", {tiny, "1", "-o", "t-%d.bmp", "--scale", "2"}, "--scale takes two numbers"},
        {"a factor that is no number", {tiny, "1", "-o", "t-%d.bmp", "--scale", "2:x"}, "--scale takes two numbers"},
        {"an infinite factor", {tiny, "1", "-o", "t-%d.bmp", "--scale", "inf:1"}, "--scale takes two numbers"},
        {"a factor beyond a float", {tiny, "1", "-o", "t-%d.bmp", "--scale", "1:1e39"}, "--scale takes two numbers"},
        {"--auto with two inputs", {tiny, tiny, "--auto", "1", "-o", "t-%d.bmp"}, "--auto takes one input"},
        {"an unknown option", {tiny, "1", "-o", "t-%d.bmp", "--fast"}, "unknown option --fast"},
        {"-o without a value", {tiny, "1", "-o"}, "-o needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = test::temp_dir();
        const SnapRun run = snap(dir, c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_TRUE(names_in(dir).empty());
    }
    // Inputs that cannot be read fail at run time, with the reason.
    const std::string dir = test::temp_dir();
    const SnapRun missing = snap(dir, {dir + "/none.vob", "1", "-o", "t-%d.bmp"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("none.vob: No such file or directory"), std::string::npos) << missing.err;
    test::write_file(dir + "/words.vob", std::string(20000, 'w'));
    const SnapRun no_video = snap(dir, {dir + "/words.vob", "1", "-o", "t-%d.bmp"});
    EXPECT_EQ(no_video.status, 1);
    EXPECT_NE(no_video.err.find("no MPEG-2 video found"), std::string::npos) << no_video.err;
    EXPECT_EQ(test::run_command(kestrel() + " help snap").out.rfind("Usage: kestrel snap", 0), 0u);
}

}  // namespace
