#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "support/engine_test.h"

namespace {

std::string kestrel() { return test::binary("kestrel"); }

std::uint32_t le32(const std::string& s, int at) {
    return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
        static_cast<std::uint8_t>(s[at + 2]) << 16 |
        static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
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
    ASSERT_EQ(
        test::run_command(kestrel() + " ac3dec '" + in + "' " + dir + "/b.wav --src high --downmix --drc heavy").status,
        0);
    const std::string b = test::read_file(dir + "/b.wav");
    EXPECT_EQ(le32(b, 24), 44100u);
    EXPECT_EQ(le32(b, 28), 176400u);
    EXPECT_EQ(le32(b, 40), b.size() - 44);
    EXPECT_EQ((b.size() - 44) % 4, 0u);
}

// Converted, the file keeps the input's duration to the frame (147/160 of
// its frames) and no tail after it; a 44.1 or 32 kHz stream is written at its
// own rate, converted or not. sox and ffprobe agree.
TEST(Ac3decCommandTest, ConversionKeepsTheDurationAndOtherRatesTheirOwn) {
    test::require_tool("sox");
    const std::string dir = test::temp_dir();
    const struct {
        const char* fixture;
        std::uint32_t rate;
    } cases[] = {{"audio/3_2_lfe_48k.ac3", 48000}, {"audio/stereo_44k.ac3", 44100}, {"audio/stereo_32k.ac3", 32000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string in = test::fixture(c.fixture);
        ASSERT_EQ(test::run_command(kestrel() + " ac3dec '" + in + "' " + dir + "/plain.wav").status, 0);
        const auto r = test::run_command(kestrel() + " ac3dec '" + in + "' " + dir + "/src.wav --src ultra 2>&1");
        ASSERT_EQ(r.status, 0);
        const std::string plain = test::read_file(dir + "/plain.wav"), src = test::read_file(dir + "/src.wav");
        EXPECT_EQ(le32(plain, 24), c.rate);
        EXPECT_EQ(le32(plain, 28), c.rate * 4);
        const std::int64_t frames = (plain.size() - 44) / 4;
        if (c.rate == 48000) {
            EXPECT_EQ(le32(src, 24), 44100u);
            EXPECT_EQ(static_cast<std::int64_t>(src.size() - 44) / 4, frames * 147 / 160);
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(src, plain);
            EXPECT_NE(r.out.find("not converted"), std::string::npos) << r.out;
        }
        for (const std::string& f : {dir + "/plain.wav", dir + "/src.wav"}) {
            const std::string bytes = test::read_file(f);
            EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);
            EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
            EXPECT_EQ(test::run_command("sox -V2 '" + f + "' -n 2>&1").out, "");
            EXPECT_EQ(test::run_command("ffprobe -v warning '" + f + "' 2>&1").out, "");
        }
    }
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
    // One flipped bit in the middle: that frame becomes silence in its
    // place, the rest decode, the WAV is as long as the intact one's.
    std::string bytes = test::read_file(test::fixture("audio/stereo_cpl_48k.ac3"));
    const std::string clean = dir + "/clean.ac3", damaged = dir + "/damaged.ac3";
    test::write_file(clean, bytes);
    bytes[bytes.size() / 2 + 100] ^= 0x10;  // inside a frame, not on a sync word
    test::write_file(damaged, bytes);
    ASSERT_EQ(test::run_command(kestrel() + " ac3dec " + clean + " " + dir + "/c.wav").status, 0);
    const auto r = test::run_command(kestrel() + " ac3dec " + damaged + " " + dir + "/d.wav 2>&1");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("1 damaged frames, 1 of them kept in place as silence"), std::string::npos) << r.out;
    const std::string c_wav = test::read_file(dir + "/c.wav"), d_wav = test::read_file(dir + "/d.wav");
    ASSERT_EQ(d_wav.size(), c_wav.size());
    const std::size_t frame = 768, at = 44 + (bytes.size() / 2 + 100) / frame * 6144;
    EXPECT_EQ(d_wav.compare(0, at, c_wav, 0, at), 0) << "the frames before it";
    EXPECT_EQ(d_wav.substr(at, 6144), std::string(6144, '\0')) << "the damaged frame's place";
}

// What only looks like AC-3 in places is refused, and nothing is written:
// a VOB (whose packets carry an AC-3 track), an audio-only VOB, PCM, noise.
TEST(Ac3decCommandTest, InputsThatAreNoAc3TrackAreRefused) {
    test::require_tool("ffmpeg");
    const std::string dir = test::temp_dir();
    ASSERT_EQ(
        test::run_command("ffmpeg -v error -y -f lavfi -i sine=d=3 -c:a ac3 -b:a 96k -f dvd " + dir + "/audio_only.vob")
            .status,
        0);
    // A WAV of a tone, and noise with the sync word planted here and there.
    std::string wav =
        "RIFF\x24\x71\x02\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x80\xbb\x00\x00"
        "\x00\xee\x02\x00\x04\x00\x10\x00data\x00\x71\x02\x00";
    for (int i = 0; i < 40000; ++i) {
        const int v = static_cast<int>(12000 * std::sin(i * 0.07));
        for (int ch = 0; ch < 2; ++ch) wav += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
    }
    test::write_file(dir + "/tone.wav", wav);
    std::mt19937 rng(7);
    std::string noise(200000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    for (std::size_t at = 1000; at + 2 < noise.size(); at += 7919) noise.replace(at, 2, "\x0b\x77");
    test::write_file(dir + "/noise.bin", noise);
    test::write_file(dir + "/empty.ac3", "");
    test::write_file(dir + "/kept.wav", "an earlier run's audio");

    for (const std::string& in : {test::fixture("dvd_nav.vob"), test::fixture("title_2.VOB"), dir + "/audio_only.vob",
                                  dir + "/tone.wav", dir + "/noise.bin", dir + "/empty.ac3"}) {
        SCOPED_TRACE(in);
        for (const char* out : {"new.wav", "kept.wav"}) {
            const auto r = test::run_command(kestrel() + " ac3dec '" + in + "' " + dir + "/" + out + " 2>&1; echo $?");
            EXPECT_EQ(r.out, "kestrel: " + in + ": not an AC-3 stream\n1\n");
            EXPECT_FALSE(std::filesystem::exists(dir + "/new.wav"));
            EXPECT_EQ(test::read_file(dir + "/kept.wav"), "an earlier run's audio");
        }
    }
}

// Tracks as they come: cut inside a frame at either end, sync words and
// frame bodies damaged. The frames that are whole decode.
TEST(Ac3decCommandTest, CutAndDamagedTracksStillDecode) {
    const std::string dir = test::temp_dir();
    const std::string track = test::read_file(test::fixture("audio/stereo_cpl_48k.ac3"));
    const std::size_t frame = 768;  // 192 kbit/s at 48 kHz
    ASSERT_EQ(track.size() % frame, 0u);
    const std::size_t frames = track.size() / frame;
    std::string damaged = track;
    for (std::size_t k : {3u, 11u, 20u}) damaged[k * frame] ^= 0x5A;  // sync words
    damaged[7 * frame + 300] ^= 0x10;                                 // inside a frame
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t frames_out;
    } cases[] = {
        {"whole", track, frames},
        {"begins and ends inside a frame", track.substr(500, track.size() - 500 - 300), frames - 2},
        {"begins with a frame's last bytes only", track.substr(frame - 7), frames - 1},
        // A frame whose sync word is damaged is not found; the damaged
        // frame keeps its place as silence.
        {"three sync words and a frame damaged", damaged, frames - 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(dir + "/in.ac3", c.bytes);
        const auto r =
            test::run_command(kestrel() + " ac3dec " + dir + "/in.ac3 " + dir + "/out.wav 2>/dev/null; echo $?");
        EXPECT_EQ(r.out, "0\n");
        EXPECT_EQ(test::read_file(dir + "/out.wav").size(), 44 + c.frames_out * 6144);
    }
}

}  // namespace
