// sectorsnap as its callers see it: the standard output, byte for byte, and an
// exit status of 0 whatever happened.
#include <gtest/gtest.h>

#include "output/bmp.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "frontend/sectorsnap.h"
#include "frontend/window_test.h"

namespace {

// Runs sectorsnap in two ways. One test starts the built program through a shell for each row of a
// table, twice over, and compares its output and what is left at the BMP path. The other calls
// sectorsnap_main inside the test process and reads the global bmp_target, because the printed
// text shows the factors as parsed and cannot reveal the later clamp. The helpers build expected
// text and shell words for the first test, and each test clears what an earlier run left behind
// before it starts the next.
const char* const USAGE =
    "\n\nUSAGE: sectorsnap VobFileName Sector ScaleFactorX ScaleFactorY BMPFileName\n"
    "Example:\n\tsectorsnap VTS_01_1.VOB 12000 1.5 1.1 /temp/dvd.bmp \n"
    "\textracts bitmap at sector 12000, rescales x-axis by 1.5, y-axis by 1.1 \n";

// The values are passed as sectorsnap prints them, not as they were typed: sector "3abc" is
// expected as "3", and factor "0.5" as "0.500000". Error lines are appended by the caller, since
// this text comes before them.
std::string extracting(const std::string& sector, const std::string& file, const std::string& x, const std::string& y,
                       const std::string& bmp) {
    return "Extracting bitmap \n\tat sector " + sector + " \n\tfrom file " + file + ", \n\tXratio " + x +
        ", \n\tYratio " + y + ", \n\tinto bmp file " + bmp + "\n";
}

// Single quotes keep blanks and an empty argument intact for the shell: "" becomes '' and still
// counts as an argument. The string itself must hold no single quote, which would end the quoting
// early.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

class SectorsnapTest : public test::WindowTest {};

// One run of the program. args leaves out the program name, so a complete call has five entries
// and the BMP path is args[4].
struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string expected;
    // Whether the BMP is written. Where it is not, no file appears at its
    // path, and an old file there is left as it was.
    bool writes = false;
};

TEST_F(SectorsnapTest, StandardOutputByteForByte) {
    const std::string dir = test::temp_dir();
    const std::string tiny = test::fixture("tiny.m2v");
    // The division drops a partial sector at the end. Sectors count from 0, so with 11 whole
    // sectors 10 is the last valid one and 11 is the first refused.
    const std::int64_t whole = static_cast<std::int64_t>(std::filesystem::file_size(tiny)) / 2048;
    ASSERT_GE(whole, 2);
    const std::string n = std::to_string(whole);
    const std::string n_1 = std::to_string(whole - 1);
    const std::string bmp = dir + "/out.bmp";

    // Ten sectors of text: no start code anywhere, so no sequence header.
    const std::string text_file = dir + "/notes.txt";
    // The sentence is 32 characters long, so 640 copies make 20480 bytes, exactly ten sectors.
    // Sector 0 therefore lies within the file, and the case fails for want of a header, not for
    // length.
    std::string text;
    while (text.size() < 10 * 2048) text += "not an MPEG stream, just words. ";
    test::write_file(text_file, text);
    const std::string empty_file = dir + "/empty.vob";
    test::write_file(empty_file, "");
    const std::string missing = dir + "/missing.vob";

    // The path buffers hold 259 and 255 characters; one more is refused.
    const std::string vob_259 = dir + "/" + std::string(259 - dir.size() - 1, 'v');
    // This file and vob_259 are never created. At 259 characters the expected error is that the
    // file can't be opened, which shows that the length check let the name through; at 260 the
    // length error comes instead.
    const std::string vob_260 = vob_259 + "v";
    const std::string bmp_255 = dir + "/" + std::string(255 - dir.size() - 1, 'b');
    const std::string bmp_256 = bmp_255 + "b";
    // The padding is computed from the length of dir: a dir of 20 characters gets a slash and 238
    // letters to reach 259. These checks stop the test if that sum is off, as the boundary cases
    // would then test other lengths.
    ASSERT_EQ(vob_259.size(), 259u);
    ASSERT_EQ(bmp_255.size(), 255u);

    const std::string one = "1.000000";
    // Factors are expected as floats with six decimals, which is why 1e30 appears as
    // 1000000015047466219876688855040.000000, the nearest float. Text that is no number parses as
    // 0, so "abc" reads sector 0 and still writes a picture.
    const std::vector<Case> cases = {
        {"no arguments", {}, USAGE},
        {"four arguments", {tiny, "0", "1", "1"}, USAGE},
        {"six arguments", {tiny, "0", "1", "1", bmp, "extra"}, USAGE},
        {"missing file",
         {missing, "0", "1", "1", bmp},
         extracting("0", missing, one, one, bmp) + "ERROR: Can't open file: " + missing + "\n"},
        {"directory",
         {dir, "0", "1", "1", bmp},
         extracting("0", dir, one, one, bmp) + "ERROR: Can't open file: " + dir + "\n"},
        {"sector equal to the whole sectors",
         {tiny, n, "1", "1", bmp},
         extracting(n, tiny, one, one, bmp) + "ERROR: Sector " + n + " past the end of the file\n" +
             "ERROR: End sector: " + n + "\n\n"},
        {"last whole sector", {tiny, n_1, "1", "1", bmp}, extracting(n_1, tiny, one, one, bmp), true},
        {"negative sector",
         {tiny, "-1", "1", "1", bmp},
         extracting("-1", tiny, one, one, bmp) + "ERROR: Couldn't seek. Sector -1 probably past the end of the file\n"},
        {"non-numeric sector", {tiny, "abc", "1", "1", bmp}, extracting("0", tiny, one, one, bmp), true},
        {"digits then letters", {tiny, "3abc", "1", "1", bmp}, extracting("3", tiny, one, one, bmp), true},
        {"factors below one", {tiny, "0", "0.5", "0.5", bmp}, extracting("0", tiny, "0.500000", "0.500000", bmp), true},
        {"factors above one",
         {tiny, "0", "2.25", "1.1", bmp},
         extracting("0", tiny, "2.250000", "1.100000", bmp),
         true},
        {"non-numeric factors", {tiny, "0", "x", "", bmp}, extracting("0", tiny, "0.000000", "0.000000", bmp), true},
        {"factors that leave no pixel",
         {tiny, "0", "1000", "1", bmp},
         extracting("0", tiny, "1000.000000", one, bmp) + "ERROR: Scale factors leave no picture: " + bmp +
             " not written\n"},
        // Factors that are no number, or infinite, leave no picture; none may hang.
        {"x factor not a number",
         {tiny, "0", "nan", "1", bmp},
         extracting("0", tiny, "nan", one, bmp) + "ERROR: Scale factors leave no picture: " + bmp + " not written\n"},
        {"y factor not a number",
         {tiny, "0", "1", "nan", bmp},
         extracting("0", tiny, one, "nan", bmp) + "ERROR: Scale factors leave no picture: " + bmp + " not written\n"},
        {"infinite x factor",
         {tiny, "0", "inf", "1", bmp},
         extracting("0", tiny, "inf", one, bmp) + "ERROR: Scale factors leave no picture: " + bmp + " not written\n"},
        {"infinite y factor",
         {tiny, "0", "1", "inf", bmp},
         extracting("0", tiny, one, "inf", bmp) + "ERROR: Scale factors leave no picture: " + bmp + " not written\n"},
        {"a y factor too large to count rows in",
         {tiny, "0", "1", "1e30", bmp},
         extracting("0", tiny, one, "1000000015047466219876688855040.000000", bmp),
         true},
        {"BMP in a directory that does not exist",
         {tiny, "0", "1", "1", dir + "/no/such/dir.bmp"},
         extracting("0", tiny, one, one, dir + "/no/such/dir.bmp") + "ERROR: Can't write file: " + dir +
             "/no/such/dir.bmp\n"},
        {"BMP path that is a directory",
         {tiny, "0", "1", "1", dir},
         extracting("0", tiny, one, one, dir) + "ERROR: Can't write file: " + dir + "\n"},
        {"file without a sequence header",
         {text_file, "0", "1", "1", bmp},
         extracting("0", text_file, one, one, bmp) +
             "ERROR: Couldn't seek. Sector 0 probably past the end of the file\n"},
        // No whole sector at all: sector 0 is already past the end.
        {"empty file",
         {empty_file, "0", "1", "1", bmp},
         extracting("0", empty_file, one, one, bmp) + "ERROR: Sector 0 past the end of the file\n" +
             "ERROR: End sector: 0\n\n"},
        {"file name of 259 characters",
         {vob_259, "0", "1", "1", bmp},
         extracting("0", vob_259, one, one, bmp) + "ERROR: Can't open file: " + vob_259 + "\n"},
        {"file name of 260 characters",
         {vob_260, "0", "1", "1", bmp},
         extracting("0", vob_260, one, one, bmp) + "ERROR: File name too long (more than 259 characters): " + vob_260 +
             "\n"},
        {"BMP name of 255 characters", {tiny, "0", "1", "1", bmp_255}, extracting("0", tiny, one, one, bmp_255), true},
        {"BMP name of 256 characters",
         {tiny, "0", "1", "1", bmp_256},
         extracting("0", tiny, one, one, bmp_256) +
             "ERROR: BMP file name too long (more than 255 characters): " + bmp_256 + "\n"},
    };

    // Does not begin with "BM", so a run that should write but leaves this file in place fails the
    // signature check below.
    const std::string old_picture = "an older picture";
    for (const bool old_file : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (old_file ? ", with a file at the BMP path" : ""));
            // Calls with four arguments or none name no BMP, so the usual path is watched instead.
            // With six, the fifth is that same path.
            const std::string target = c.args.size() == 5 ? c.args[4] : bmp;
            // False only for the case whose BMP path is the temporary directory itself. That
            // directory must not be removed or written over, so only status and output are checked
            // there.
            const bool plain_target = target != dir;
            std::error_code ec;
            // Cases share out.bmp, so a picture from an earlier case would otherwise look like one
            // written by a case that must fail. The error code keeps a path that is not there from
            // throwing.
            if (plain_target) std::filesystem::remove(target, ec);
            bool planted = false;
            if (old_file && plain_target) {
                test::write_file(target, old_picture);
                // Asks the disk, because no file can be planted under /no/such. That case then
                // falls through to the check that nothing exists.
                planted = std::filesystem::exists(target, ec);
            }
            // The shell changes directory first, so the paths to the program and its files must
            // not be relative to the test's own directory.
            std::string command = "cd " + quoted(dir) + " && timeout 30 " + quoted(test::binary("sectorsnap"));
            for (const std::string& a : c.args) command += " " + quoted(a);
            const test::CommandResult r = test::run_command(command + " 2>/dev/null");
            EXPECT_EQ(r.status, 0);  // 124 would be the timeout
            EXPECT_EQ(r.out, c.expected);
            if (!plain_target) continue;
            const bool exists = std::filesystem::exists(target, ec);
            if (c.writes) {
                EXPECT_TRUE(exists);
                // EXPECT_TRUE does not end the test, so a missing file is reported once and not
                // read.
                if (exists) {
                    EXPECT_EQ(test::read_file(target).substr(0, 2), "BM");
                }
            } else if (planted) {
                // Comparing the whole content also catches a file that was opened for writing and
                // truncated before the failure.
                EXPECT_EQ(test::read_file(target), old_picture) << "a failure must not touch the file there";
            } else {
                EXPECT_FALSE(exists) << "a failure must leave no picture";
            }
        }
}

// The BMP writer reads the factors after the clamp: below 1.0 they become 1.0,
// everything else (a NaN too) stays as parsed.
TEST_F(SectorsnapTest, FactorsBelowOneAreRaisedForTheBmpWriter) {
    struct Case {
        const char* x;
        const char* y;
        float want_x, want_y;  // NaN: stays NaN
    };
    const float nan = std::nanf("");
    // "x" parses as 0 and is raised to 1.0, while a NaN compares false with 1.0 and so passes the
    // clamp. 1.0000001 lies one float step above 1.0 and must come through unchanged.
    const Case cases[] = {
        {"0.5", "0.5", 1.0f, 1.0f},  {"2.25", "1.1", 2.25f, 1.1f}, {"1", "0", 1.0f, 1.0f},
        {"-3", "0.999", 1.0f, 1.0f}, {"nan", "x", nan, 1.0f},      {"1e3", "1.0000001", 1000.0f, 1.0000001f},
    };
    const std::string tiny = test::fixture("tiny.m2v");
    const std::string bmp = test::temp_dir() + "/out.bmp";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.x) + " " + c.y);
        // The runs share this process and its globals. Without the reset, values left in
        // bmp_target by one case could satisfy the next.
        reset_engine_state();
        // argv needs writable characters, which the strings own for as long as the call lasts.
        // Unlike the args of the table above, this list starts with the program name, hence the
        // count of 6.
        std::string args[] = {"sectorsnap", tiny, "0", c.x, c.y, bmp};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                        args[4].data(), args[5].data(), nullptr};
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(sectorsnap_main(6, argv), 0);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(bmp_target.path, bmp);
        for (auto [got, want] : {std::pair{bmp_target.x_factor, c.want_x}, std::pair{bmp_target.y_factor, c.want_y}}) {
            // A NaN equals nothing, itself included, so it needs its own check. Other factors are
            // compared exactly, with no tolerance.
            if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << got;
            else EXPECT_EQ(got, want);
        }
    }
}

}  // namespace
