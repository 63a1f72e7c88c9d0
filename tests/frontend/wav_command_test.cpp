// kestrel wav, run as the binary: Process WAV through the queue dialog.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "audio/wav_support.h"
#include "support/engine_test.h"

namespace {

// Shell command word for the binary. It is concatenated unquoted into each command line, while
// paths that contain spaces go through quoted().
std::string kestrel() { return test::binary("kestrel"); }
// Single quotes keep a path with spaces as one shell argument; s must not itself contain a single
// quote, which would end the quoting early.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A 16-bit PCM WAV with a tone of the given amplitude (stereo), or silence-free
// bytes (mono, to be refused).
std::string tone(int rate, int channels, int frames, double amplitude) {
    // The test:: prefix picks the support generator, whose arguments come in another order
    // (frames, amplitude, rate).
    if (channels == 2) return test::wav_of(test::tone(frames, amplitude, rate), rate);
    // One channel of 16-bit samples takes 2 bytes a frame, hence 2 * frames; amplitude is ignored
    // here.
    return test::riff(test::chunk("fmt ", test::fmt_body(rate, 1)) +
                      test::chunk("data", std::string(2 * frames, '\x01')));
}

TEST(WavCommandTest, DelayFromTheNameConversionAndNormalization) {
    test::require_tool("sox");
    const std::string dir = test::temp_dir();
    const std::string in = dir + "/track DELAY -40ms.wav";
    // One second at a peak of 8000 / 32768, about 0.24, so the peak near 0.9 checked below can
    // only come from normalization.
    test::write_file(in, tone(48000, 2, 48000, 8000));
    const auto r =
        test::run_command(kestrel() + " wav " + quoted(in) + " -o " + dir + "/out --src high --norm 90 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    // With one input and no directory of that name, -o is a base to which the output rate and the
    // delay are appended.
    const std::string out = dir + "/out 44.1KHz DELAY -40ms compensated.wav";
    EXPECT_NE(r.out.find("wrote " + out + ": delay -40 ms (from the name)"), std::string::npos) << r.out;
    ASSERT_TRUE(std::filesystem::exists(out)) << r.out;
    // sox prints its stat report on standard error, so without 2>&1 the searches below would find
    // nothing.
    const auto stat = test::run_command("sox " + quoted(out) + " -n stat 2>&1");
    // The -40 ms delay cuts 40 ms from the 1 s input, leaving 0.96 s; the change of rate keeps the
    // duration.
    EXPECT_NE(stat.out.find("Length (seconds):      0.960000"), std::string::npos) << stat.out;
    // Matching only the leading digits accepts a peak from 0.890000 to 0.899999, just under the 90
    // percent asked for.
    EXPECT_NE(stat.out.find("Maximum amplitude:     0.89"), std::string::npos) << stat.out;
}

TEST(WavCommandTest, SeveralInputsGoIntoADirectoryWithTheGivenDelay) {
    const std::string dir = test::temp_dir();
    test::write_file(dir + "/a.wav", tone(48000, 2, 4800, 1000));
    test::write_file(dir + "/b.WAV", tone(44100, 2, 4410, 1000));
    // The directory must exist before the run: several inputs with an -o that is no directory are
    // a usage error, as RefusedInputsAndUsage checks.
    std::filesystem::create_directory(dir + "/out");
    const auto r =
        test::run_command(kestrel() + " wav " + dir + "/a.wav " + dir + "/b.WAV -o " + dir + "/out --delay 10 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    // 10 ms of silence at each output rate: 1920 bytes at 48 kHz, 1764 at 44.1.
    const std::string a = test::read_file(dir + "/out/a 48KHz DELAY 10ms compensated.wav");
    const std::string b = test::read_file(dir + "/out/b 44.1KHz DELAY 10ms compensated.wav");
    // The 44-byte header, the silence, then 4 bytes per stereo frame: 44 + 1920 + 19200 = 21164.
    // Without --src each file keeps its own rate.
    EXPECT_EQ(a.size(), 44u + 1920u + 4800u * 4u);
    EXPECT_EQ(b.size(), 44u + 1764u + 4410u * 4u);
    EXPECT_NE(r.out.find("delay 10 ms (given)"), std::string::npos) << r.out;
}

TEST(WavCommandTest, RefusedInputsAndUsage) {
    const std::string dir = test::temp_dir();
    test::write_file(dir + "/mono.wav", tone(48000, 1, 480, 1000));
    test::write_file(dir + "/a.wav", tone(48000, 2, 480, 1000));
    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    // Status 1 stands for an input that cannot be processed, 2 for a wrong command line.
    for (const Case& c : {
             Case{dir + "/mono.wav -o " + dir + "/m", 1,
                  "kestrel: wav: Support 16-bit 48KHz or 44.1KHz Stereo Linear PCM Only!"},
             Case{dir + "/a.wav " + dir + "/a.wav -o " + dir + "/x", 2, "with several inputs, -o names a directory"},
             Case{dir + "/a.wav", 2, "Usage: kestrel wav"},
             Case{dir + "/a.wav -o " + dir + "/x --norm 0", 2, "--norm takes a ratio of 1 to 100"},
             Case{dir + "/a.wav -o " + dir + "/x --src fast", 2, "--src takes"},
             Case{dir + "/none.wav -o " + dir + "/x", 1, "No such file or directory"},
         }) {
        const auto r = test::run_command(kestrel() + " wav " + c.args + " 2>&1");
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
    // The name the mono input would have given, with 0 ms as its name holds no delay: a refusal
    // must leave no output behind.
    EXPECT_FALSE(std::filesystem::exists(dir + "/m 48KHz DELAY 0ms compensated.wav"));
}

}  // namespace
