#include <gtest/gtest.h>

#include "support/engine_test.h"

namespace {

std::string kestrel() { return test::binary("kestrel"); }

std::uint32_t le32(const std::string& s, int at) {
    return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
           static_cast<std::uint8_t>(s[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

TEST(Ac3decCommandTest, WritesAWavFileAtEitherRate) {
    const std::string dir = test::temp_dir();
    const std::string in = test::fixture("audio/3_2_lfe_48k.ac3");
    ASSERT_EQ(test::run_command(kestrel() + " ac3dec '" + in + "' " + dir + "/a.wav --drc off").status, 0);
    const std::string a = test::read_file(dir + "/a.wav");
    ASSERT_GT(a.size(), 44u);
    EXPECT_EQ(a.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(a, 24), 48000u);
    EXPECT_EQ(le32(a, 40), a.size() - 44);
    EXPECT_EQ(le32(a, 4), a.size() - 8);
    EXPECT_EQ((a.size() - 44) % 6144, 0u);  // whole frames of 1536 stereo samples
    ASSERT_EQ(test::run_command(kestrel() + " ac3dec '" + in + "' " + dir + "/b.wav --src high --downmix --drc heavy").status, 0);
    const std::string b = test::read_file(dir + "/b.wav");
    EXPECT_EQ(le32(b, 24), 44100u);
    EXPECT_EQ(le32(b, 28), 176400u);
    EXPECT_EQ(le32(b, 40), b.size() - 44);
    EXPECT_EQ((b.size() - 44) % 4, 0u);
}

TEST(Ac3decCommandTest, ErrorsAndDamage) {
    const std::string dir = test::temp_dir();
    struct Case {
        std::string args;
        int status;
    } cases[] = {
        {"ac3dec", 2},
        {"ac3dec only_one.ac3", 2},
        {"ac3dec a.ac3 b.wav --drc loud", 2},
        {"ac3dec a.ac3 b.wav --src fast", 2},
        {"ac3dec /no/such.ac3 " + dir + "/x.wav", 1},
        {"ac3dec '" + test::fixture("README.md") + "' " + dir + "/y.wav", 1},
        {"ac3dec '" + test::fixture("audio/mono_48k.ac3") + "' /no/such/dir/z.wav", 1},
        {"ac3dec '" + test::fixture("audio/mono_48k.ac3") + "' /dev/full", 1},
        {"ac3dec '" + test::fixture("audio/3_2_lfe_48k.ac3") + "' /dev/full --src high", 1},
        {"ac3dec --help", 0},
    };
    for (const auto& c : cases) {
        const auto r = test::run_command(kestrel() + " " + c.args + " >/dev/null 2>&1; echo $?");
        EXPECT_EQ(std::stoi(r.out), c.status) << c.args;
    }
    // One flipped bit in the middle: that frame is left out, the rest decode.
    std::string bytes = test::read_file(test::fixture("audio/stereo_cpl_48k.ac3"));
    const std::string clean = dir + "/clean.ac3", damaged = dir + "/damaged.ac3";
    test::write_file(clean, bytes);
    bytes[bytes.size() / 2 + 100] ^= 0x10;  // inside a frame, not on a sync word
    test::write_file(damaged, bytes);
    ASSERT_EQ(test::run_command(kestrel() + " ac3dec " + clean + " " + dir + "/c.wav").status, 0);
    const auto r = test::run_command(kestrel() + " ac3dec " + damaged + " " + dir + "/d.wav 2>&1");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("damaged frame"), std::string::npos) << r.out;
    const std::size_t c_size = test::read_file(dir + "/c.wav").size(), d_size = test::read_file(dir + "/d.wav").size();
    EXPECT_EQ(c_size - d_size, 6144u);
}

}  // namespace
