// kestrel project and kestrel decode --project, run as the binaries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/normalize.h"
#include "frontend/cli.h"
#include "frontend/project_command.h"
#include "support/engine_test.h"
#include "support/terminal.h"

extern char** environ;

namespace {

std::string kestrel() { return test::binary("kestrel"); }
std::string quoted(const std::string& s) { return "'" + s + "'"; }

test::CommandResult project(const std::string& args) {
    return test::run_command(kestrel() + " project " + args + " 2>&1");
}

bool has_line(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(ProjectCommandTest, WritesTheProjectAndSaysWhatItWrote) {
    const std::string dir = test::temp_dir();
    const std::string es = test::fixture("es_ntsc.m2v");
    const auto r = project(quoted(es) + " -o " + dir + "/movie");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("wrote " + dir + "/movie.ksp: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" GOPs, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("% FILM, "), std::string::npos) << r.out;
    const std::string ksp = test::read_file(dir + "/movie.ksp");
    EXPECT_EQ(ksp.rfind("KestrelMFCProjectFile\n1\n" + std::to_string(es.size()) + " " + es + "\n", 0), 0u) << ksp;
    EXPECT_TRUE(has_line(ksp, "Stream_Type=0,0,0")) << ksp;
    EXPECT_TRUE(has_line(ksp, "Frame_Rate=29970")) << ksp;
    EXPECT_NE(ksp.find("\nFINISHED  "), std::string::npos) << ksp;

    // The save chooser's extension rule: movie.KSP names movie.ksp.
    const auto upper = project(quoted(es) + " -o " + dir + "/second.KSP --format 1.76");
    ASSERT_EQ(upper.status, 0) << upper.out;
    const std::string plain = test::read_file(dir + "/second.ksp");
    EXPECT_TRUE(has_line(plain, "iDCT_Algorithm=" + std::string(1, plain[plain.find("iDCT_Algorithm=") + 15])))
        << plain;
    EXPECT_EQ(plain.find("(1:MMX"), std::string::npos) << plain;  // the plain lines of 1.76
    EXPECT_EQ(plain.substr(plain.size() - 10), "\nFINISHED\n") << plain;
}

TEST(ProjectCommandTest, SettingsOptionsGoThroughTheMenuAndTheDialogs) {
    const std::string dir = test::temp_dir();
    const auto r = project(quoted(test::fixture("es_ntsc.m2v")) + " -o " + dir +
                           "/p --idct 4 --field-op film --scale tv --luma 10:-5 --clip 8:8:0:8");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string ksp = test::read_file(dir + "/p.ksp");
    for (const char* line : {"iDCT_Algorithm=4 (1:MMX 2:SSEMMX 3:FPU 4:REF 5:SSE2MMX)",
                             "YUVRGB_Scale=0 (0:TVScale 1:PCScale)", "Luminance_Filter=10,-5 (Gamma, Offset)",
                             "Picture_Size=8,8,0,8,0,0 (ClipLeft, ClipRight, ClipTop, ClipBottom)",
                             "Field_Operation=1 (0:None 1:ForcedFILM 2:SwapOrder)", "Frame_Rate=23976"})
        EXPECT_TRUE(has_line(ksp, line)) << line << "\n" << ksp;

    // Loaded back, the project restores what it holds.
    const auto load = test::run_command(kestrel() + " project --load " + dir + "/p.ksp 2>&1");
    ASSERT_EQ(load.status, 0) << load.out;
    for (const char* line :
         {"files: 1", "iDCT_Algorithm: 4", "YUVRGB_Scale: 0 (TV)", "Field_Operation: 1 (Forced FILM)",
          "Luminance_Filter: on, gamma 10, offset -5", "Clip_Resize: on, 8,8,0,8,0,0"})
        EXPECT_NE(load.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << load.out;
}

// The peak of a WAV file in percent of full scale, as sox measures it.
double sox_peak(const std::string& wav) {
    const auto r =
        test::run_command("sox " + quoted(wav) + " -n stat 2>&1 | grep 'Maximum amplitude' | awk '{print $3}'");
    const auto m =
        test::run_command("sox " + quoted(wav) + " -n stat 2>&1 | grep 'Minimum amplitude' | awk '{print $3}'");
    return 100 * std::max(std::stod(r.out), -std::stod(m.out));
}

TEST(ProjectCommandTest, AudioOptionsChooseTheFilesAndSayWhichWereWritten) {
    test::require_tool("sox");
    const std::string dir = test::temp_dir();
    const std::string tracks = quoted(test::fixture("tracks.vob"));
    struct Case {
        std::string options;
        std::vector<std::string> files;  // the names after the base
        double peak = 0;                 // percent of full scale, when normalized
    };
    const Case cases[] = {
        {"",
         {"AC3 T01 2_0ch 192Kbps DELAY -5ms.ac3", "AC3 T02 3_2ch 448Kbps DELAY -5ms.ac3", "MPA T03 DELAY -10ms.mpa"}},
        {"--audio demux --track 3", {"MPA T03 DELAY -10ms.mpa"}},
        {"--audio off", {}},
        {"--audio wav --track 2 --drc heavy --downmix --src low", {"AC3 T02 3_2ch 448Kbps 44.1KHz.wav"}},
        {"--audio wav --norm 80", {"AC3 T01 2_0ch 192Kbps 48KHz.wav"}, 80},
        {"--audio wav --track 2 --src mid --norm 50", {"AC3 T02 3_2ch 448Kbps 44.1KHz.wav"}, 50},
        // The decision's gain brings the decoding to full scale by itself.
        {"--audio wav --prescale", {"AC3 T01 2_0ch 192Kbps 48KHz.wav"}, 100},
        // The ratio of --norm decides; the decision then switches normalization off.
        {"--audio wav --track 2 --norm 50 --prescale", {"AC3 T02 3_2ch 448Kbps 48KHz.wav"}, 50},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string base = dir + "/p" + std::to_string(n++);
        const auto r = project(tracks + " -o " + base + " " + c.options);
        ASSERT_EQ(r.status, 0) << r.out;
        std::string listed;
        for (const auto& f : c.files) listed += "wrote " + base + " " + f + "\n";
        const std::size_t at = r.out.find(".ksp: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.find('\n', at) + 1), listed);
        if (c.options.find("--prescale") != std::string::npos) {
            EXPECT_EQ(r.out.rfind("pre-scale gain: ", 0), 0u);
        }
        if (c.peak) {
            EXPECT_NEAR(sox_peak(base + " " + c.files[0]), c.peak, 0.05);
        }
    }
}

TEST(ProjectCommandTest, PrescalePrintsTheGainOfTheDecision) {
    const std::string tracks = quoted(test::fixture("tracks.vob"));
    auto gain_of = [](const test::CommandResult& r) {
        EXPECT_EQ(r.out.rfind("pre-scale gain: ", 0), 0u) << r.out;
        return r.out.size() > 16 ? std::atof(r.out.c_str() + 16) : 0.0;
    };
    const auto full = test::run_command(kestrel() + " prescale " + tracks + " 2>&1");
    ASSERT_EQ(full.status, 0) << full.out;
    const double g = gain_of(full);
    EXPECT_GT(g, 1.0);
    const auto half = test::run_command(kestrel() + " prescale " + tracks + " --norm 50 --range 0:140 2>&1");
    ASSERT_EQ(half.status, 0) << half.out;
    EXPECT_NEAR(gain_of(half), g / 2, 0.01);
    // No AC-3 track: nothing measured.
    const auto none = test::run_command(kestrel() + " prescale " + quoted(test::fixture("lpcm.vob")) + " 2>&1");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "pre-scale gain: N.A.\n");
    for (const char* bad : {" --track 0", " --norm 101", " --bogus"}) {
        const auto r = test::run_command(kestrel() + " prescale " + tracks + bad + " 2>&1");
        EXPECT_EQ(r.status, 2) << bad << "\n" << r.out;
    }
}

TEST(ProjectCommandTest, RangeMarksTheIPicturesAtItsSectors) {
    test::require_tool("ffprobe");
    const std::string dir = test::temp_dir();
    const std::string t1 = test::fixture("title_1.VOB");
    const auto r = project(quoted(t1) + " --auto --range 100:250 -o " + dir + "/t");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string ksp = test::read_file(dir + "/t.ksp");
    EXPECT_EQ(ksp.rfind("KestrelMFCProjectFile\n3\n", 0), 0u) << ksp;
    const std::size_t at = ksp.find("\nLocation=");
    ASSERT_NE(at, std::string::npos) << ksp;
    int in_file = -1, out_file = -1;
    unsigned in_sector = 0, out_sector = 0;
    ASSERT_EQ(std::sscanf(ksp.c_str() + at + 1, "Location=%d,%X,%d,%X", &in_file, &in_sector, &out_file, &out_sector),
              4);
    // The marks stand at the key frames at or after the range's sectors of
    // the set (the Location counts sectors within a file): the first GOP
    // line starts at the mark in.
    std::vector<std::int64_t> before = {0};  // bytes of the files before each
    for (const char* f : {"title_1.VOB", "title_2.VOB"})
        before.push_back(before.back() + std::int64_t(std::filesystem::file_size(test::fixture(f))));
    ASSERT_LT(in_file, 3);
    ASSERT_LT(out_file, 3);
    // The first sector of the set that lies in that sector of its file.
    const auto set_sector = [&](int file, std::int64_t sector) { return (before[file] + sector * 2048 + 2047) / 2048; };
    const std::int64_t in_at = set_sector(in_file, in_sector), out_at = set_sector(out_file, out_sector);
    EXPECT_GE(in_at, 100 - 2);
    EXPECT_LT(in_at, 200);
    EXPECT_GE(out_at, 250 - 2);
    EXPECT_LT(out_at, 328);  // the set's 328 sectors
    const std::size_t first_gop = ksp.find("\n\n7 ");
    ASSERT_NE(first_gop, std::string::npos) << ksp;
    int gop_file = -1;
    unsigned gop_sector = 0;
    ASSERT_EQ(std::sscanf(ksp.c_str() + first_gop + 2, "7 %d %X", &gop_file, &gop_sector), 2);
    EXPECT_EQ(gop_file, in_file);
    EXPECT_EQ(gop_sector, in_sector);

    // decode --project gives the pictures of that range with its settings:
    // the same as a decode of the marked range.
    const auto from_project = test::run_command(kestrel() + " decode --project " + dir + "/t.ksp");
    ASSERT_EQ(from_project.status, 0);
    EXPECT_GT(from_project.out.size(), 1000u);
    const auto marked = test::run_command(kestrel() + " decode " + quoted(t1) + " --auto --from " +
                                          std::to_string(in_at) + " --to " + std::to_string(out_at));
    ASSERT_EQ(marked.status, 0);
    // Frame by frame; the two leading B pictures of the open GOP at the mark
    // in are handed over with a forward reference the run never decoded, and
    // that reference is whatever the run before left: they are left out.
    const auto frames = [](const std::string& y4m) {
        std::vector<std::string> f;
        for (std::size_t at = y4m.find("FRAME\n"); at != std::string::npos;) {
            const std::size_t next = y4m.find("FRAME\n", at + 6);
            f.push_back(y4m.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next;
        }
        return f;
    };
    const auto a = frames(marked.out), b = frames(from_project.out);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 10u);
    for (std::size_t i = 2; i < a.size(); ++i) EXPECT_TRUE(a[i] == b[i]) << "frame " << i;
}

TEST(ProjectCommandTest, FailuresSayWhyAndUsageErrorsAreTwo) {
    const std::string dir = test::temp_dir();
    const std::string es = quoted(test::fixture("es_ntsc.m2v"));
    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    mkdir((dir + "/ro").c_str(), 0500);
    test::write_file(dir + "/in.ksp", test::read_file(test::fixture("tiny.m2v")));
    for (const Case& c : {
             Case{"", 2, "Usage: kestrel project"},
             Case{es, 2, "Usage: kestrel project"},
             Case{es + " -o " + dir + "/a --range 9:3", 2, "--range takes FROM:TO"},
             Case{es + " -o " + dir + "/a --range x", 2, "--range takes FROM:TO"},
             Case{es + " -o " + dir + "/a --luma 300:0", 2, "--luma takes"},
             Case{es + " -o " + dir + "/a --clip 3:0:0:0", 2, "--clip takes"},
             Case{es + " -o " + dir + "/a --idct 9", 2, "--idct takes 1 to 5"},
             Case{es + " -o " + dir + "/a --field-op odd", 2, "--field-op takes"},
             Case{es + " -o " + dir + "/a --bogus", 2, "unknown option --bogus"},
             Case{es + " -o " + dir + "/a --audio 1", 2, "--audio takes off, demux, wav or demux-all"},
             Case{es + " -o " + dir + "/a --track 9", 2, "--track takes 1 to 8"},
             Case{es + " -o " + dir + "/a --norm 0", 2, "--norm takes a ratio of 1 to 100"},
             Case{es + " -o " + dir + "/a --src 44", 2, "--src takes off, low, mid, high or ultra"},
             Case{dir + "/none.vob -o " + dir + "/a", 1, "kestrel: " + dir + "/none.vob: No such file or directory"},
             Case{es + " -o " + dir + "/a --range 90000:90010", 1, "starts beyond the end of the input"},
             Case{es + " -o " + dir + "/a --clip 400:400:0:8", 1, "--clip 400:400:0:8 does not fit the picture"},
             Case{es + " -o " + dir + "/" + std::string(300, 'x'), 1, "name too long"},
             Case{dir + "/in.ksp -o " + dir + "/in", 1, "is also an input"},
         }) {
        const auto r = project(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
    // A directory nobody may write into: the project cannot be created.
    if (geteuid() == 0) {
        // Root writes anywhere; a path through a file is refused to anyone.
        test::write_file(dir + "/file", "x");
        const auto r = project(es + " -o " + dir + "/file/p");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("kestrel: " + dir + "/file/p.ksp: cannot create: Not a directory"), std::string::npos)
            << r.out;
    } else {
        const auto r = project(es + " -o " + dir + "/ro/p");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("cannot create: Permission denied"), std::string::npos) << r.out;
    }
    const auto bad_load = test::run_command(kestrel() + " project --load " + es + " 2>&1");
    EXPECT_EQ(bad_load.status, 1) << bad_load.out;
    EXPECT_NE(bad_load.out.find("the project was not loaded"), std::string::npos) << bad_load.out;
}

// On a terminal, standard error shows the progress line and its last state;
// anywhere else, only the summary goes to standard output.
TEST(ProjectCommandTest, ProgressOnlyOnATerminal) {
    test::Terminal tty;
    ASSERT_TRUE(tty.ok());
    const std::string dir = test::temp_dir();
    const std::string run = kestrel() + " project " + quoted(test::fixture("title_1.VOB")) + " --auto -o " + dir + "/p";
    ASSERT_EQ(test::run_command(run + " 2>" + tty.path()).status, 0);
    const std::string shown = tty.read_all();
    EXPECT_NE(shown.find("\r100%  "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" elapsed  "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" remaining  "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" pictures/s"), std::string::npos) << shown;
    EXPECT_EQ(shown.back(), '\n') << shown;

    const auto quiet = test::run_command(run + " 2>" + dir + "/err");
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(test::read_file(dir + "/err"), "");
    EXPECT_EQ(quiet.out.rfind("wrote ", 0), 0u) << quiet.out;
}

// While the end of a run measures or rewrites its WAV the range's share sits
// at 100%: the line says which pass runs and how far it is.
TEST(ProjectCommandTest, TheLineShowsTheNormalizationPass) {
    const struct {
        int scanning;
        std::int64_t done, total;
        const char* shown;
    } cases[] = {{0, 45, 100, "  normalizing 45%"},
                 {1, 1, 3, "  measuring 33%"},
                 {0, 4000000000ll, 5000000000ll, "  normalizing 80%"},
                 {0, 0, 0, "  normalizing 0%"}};
    // kestrel wav's line, whose share is the pass's own, has the words alone.
    for (const auto& c : cases) {
        audio_pass.scanning = c.scanning;
        audio_pass.done = c.done;
        audio_pass.total = c.total;
        audio_pass.active = 1;
        const std::string line = project_progress_line(2.0, false);
        EXPECT_NE(line.find(" pictures/s"), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(c.shown)) << line;
        EXPECT_EQ(cli_audio_pass_text(false), c.scanning ? "  measuring" : "  normalizing");
        // The last state: the pass is over whatever it said.
        EXPECT_TRUE(project_progress_line(2.0, true).ends_with(" pictures/s"));
    }
    reset_audio_pass();
    EXPECT_TRUE(project_progress_line(2.0, false).ends_with(" pictures/s"));
}

// Ctrl-C is the Stop command: the run ends as Stop ends it and leaves every
// file it wrote whole. A set of 250 names for one small VOB makes a run of
// most of a second; the signal comes once the WAV has some seconds in it.
TEST(ProjectCommandTest, CtrlCStopsTheRunAndLeavesItsFilesWhole) {
    test::require_tool("sox");
    test::require_tool("ffprobe");
    const std::string dir = test::temp_dir();
    std::vector<std::string> args = {kestrel(), "project"};
    for (int i = 0; i < 250; ++i) {
        const std::string link = dir + "/t" + std::to_string(1000 + i) + ".vob";
        std::filesystem::create_symlink(test::fixture("tracks.vob"), link);
        args.push_back(link);
    }
    const std::string base = dir + "/out";
    const std::string wav = base + " AC3 T01 2_0ch 192Kbps 44.1KHz.wav";
    for (const char* a : {"-o", base.c_str(), "--audio", "wav", "--src", "ultra", "--norm", "90"}) args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto t0 = std::chrono::steady_clock::now();
    auto wav_bytes = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(wav, ec);
        return ec ? 0 : n;
    };
    while (wav_bytes() < 400000 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(test::read_file(dir + "/err").find("kestrel: project: stopped; " + base + ".ksp ends INTERRUPTED"),
              std::string::npos)
        << test::read_file(dir + "/err");
    const std::string ksp = test::read_file(base + ".ksp");
    EXPECT_NE(ksp.rfind("\nINTERRUPTED"), std::string::npos) << ksp.substr(ksp.size() > 200 ? ksp.size() - 200 : 0);
    // Stopped before the end: fewer GOPs than the whole set's 1000.
    EXPECT_LT(std::count(ksp.begin(), ksp.end(), '\n'), 900);
    // The WAV: its header states what it holds, readers take it without a
    // word, and the end-of-run normalization ran over what was written.
    const std::string bytes = test::read_file(wav);
    ASSERT_GT(bytes.size(), 400000u);
    auto le32 = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
            std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
    };
    EXPECT_EQ(le32(4), bytes.size() - 8);
    EXPECT_EQ(le32(40), bytes.size() - 44);
    EXPECT_EQ(le32(40) % 4, 0u);
    EXPECT_EQ(test::run_command("ffprobe -v warning " + quoted(wav) + " 2>&1").out, "");
    EXPECT_EQ(test::run_command("sox -V2 " + quoted(wav) + " -n 2>&1").out, "");
    EXPECT_NEAR(sox_peak(wav), 90, 0.05);
}

}  // namespace
