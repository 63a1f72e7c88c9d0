// The WAV writer: the header bytes at creation, after the switch to 44.1 kHz
// and after patching; positions left for the caller; files that peers read;
// failures reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "audio/wav_support.h"
#include "platform/file.h"
#include "support/engine_test.h"

namespace {

std::string le32(std::uint32_t v) {
    return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}

// The canonical header written out field by field.
std::string header(std::uint32_t rate, std::uint32_t data_size, std::uint32_t riff_size) {
    return "RIFF" + le32(riff_size) + "WAVE" + "fmt " + le32(16) + std::string("\x01\x00\x02\x00", 4) + le32(rate) +
        le32(rate * 4) + std::string("\x04\x00\x10\x00", 4) + "data" + le32(data_size);
}

class WavTest : public ::testing::Test {
protected:
    std::string path = test::temp_dir() + "/out.wav";
};

TEST_F(WavTest, HeaderAtCreationAndAfterPatching) {
    const struct {
        std::int64_t size;
        std::uint32_t data_field, riff_field;
    } cases[] = {
        {0, 0, 36},
        {192000, 192000, 0x2EE24},
        {6, 6, 42},
        {-4, 0, 36},  // a wrapped count
        {0xFFFFFFFFll - 36, 0xFFFFFFDB, 0xFFFFFFFF},
        {5000000000ll, 0xFFFFFFDB, 0xFFFFFFFF},  // beyond what the fields hold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(wav_write_header(f));
        EXPECT_EQ(std::ftell(f), 44);
        std::fflush(f);
        EXPECT_EQ(test::read_file(path), header(48000, 0, 0));
        const std::string data = c.size == 6 ? "abcdef" : "";
        std::fwrite(data.data(), 1, data.size(), f);
        ASSERT_TRUE(wav_fix_sizes(f, c.size));
        EXPECT_EQ(std::ftell(f), 8);
        std::fclose(f);
        EXPECT_EQ(test::read_file(path), header(48000, c.data_field, c.riff_field) + data);
    }
}

TEST_F(WavTest, SwitchTo44kKeepsTheDataPosition) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(wav_write_header(f));
    const std::string first(1000, '\x55'), second(24, '\x66');
    std::fwrite(first.data(), 1, first.size(), f);
    ASSERT_TRUE(wav_set_44k(f));
    EXPECT_EQ(std::ftell(f), 1044);
    std::fwrite(second.data(), 1, second.size(), f);
    ASSERT_TRUE(wav_fix_sizes(f, 1024));
    std::fclose(f);
    EXPECT_EQ(test::read_file(path), header(44100, 1024, 1060) + first + second);
}

// ffprobe reads what we write: rate, channels, sample format and duration.
TEST_F(WavTest, PeersReadTheFile) {
    test::require_tool("ffprobe");
    for (const bool at_44k : {false, true}) {
        SCOPED_TRACE(at_44k ? "44.1 kHz" : "48 kHz");
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(wav_write_header(f));
        if (at_44k) {
            ASSERT_TRUE(wav_set_44k(f));
        }
        const std::vector<std::int16_t> pcm(2 * 44100, 1000);
        std::fwrite(pcm.data(), 2, pcm.size(), f);
        ASSERT_TRUE(wav_fix_sizes(f, static_cast<std::int64_t>(pcm.size() * 2)));
        std::fclose(f);
        const auto r = test::run_command(
            "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,"
            "duration_ts -of csv=p=0 '" +
            path + "'");
        EXPECT_EQ(r.out, at_44k ? "pcm_s16le,44100,2,44100\n" : "pcm_s16le,48000,2,44100\n");
    }
}

// The header states what the file holds, in whole frames, and the file ends
// there: a stated size beyond the bytes written shrinks to them, bytes
// beyond the stated size are cut off.
TEST_F(WavTest, FinishStatesExactlyWhatTheFileHolds) {
    const struct {
        std::int64_t written, stated, data;
    } cases[] = {
        {1000, 1000, 1000}, {1000, 800, 800}, {1000, 2000, 1000}, {1002, 1002, 1000},
        {1000, 801, 800},   {0, 100, 0},      {100, -5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + " written, " + std::to_string(c.stated) + " stated");
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(wav_write_header(f));
        const std::string data(static_cast<std::size_t>(c.written), '\x11');
        std::fwrite(data.data(), 1, data.size(), f);
        const WavEnd end = wav_finish(f, c.stated);
        EXPECT_TRUE(end.ok);
        EXPECT_FALSE(end.capped);
        EXPECT_EQ(end.data_size, c.data);
        std::fclose(f);
        const std::string file = test::read_file(path);
        EXPECT_EQ(file,
                  header(48000, static_cast<std::uint32_t>(c.data), static_cast<std::uint32_t>(c.data + 36)) +
                      data.substr(0, static_cast<std::size_t>(c.data)));
    }
}

// Past what the 32-bit sizes can state the data ends at the largest whole
// frame count that fits (a sparse file: nothing is really written).
TEST_F(WavTest, FinishCutsDataBeyondWhatRiffCanState) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(wav_write_header(f));
    ASSERT_EQ(fseeko(f, 44 + 5000000000ll - 1, SEEK_SET), 0);
    std::fputc(0, f);
    const WavEnd end = wav_finish(f, 5000000000ll);
    EXPECT_TRUE(end.ok);
    EXPECT_TRUE(end.capped);
    EXPECT_EQ(end.data_size, 4294967256ll);
    EXPECT_EQ(platform::file_length(f), 44 + 4294967256ll);
    std::fclose(f);
    std::FILE* r = std::fopen(path.c_str(), "rb");
    std::string head(44, '\0');
    ASSERT_EQ(std::fread(head.data(), 1, 44, r), 44u);
    std::fclose(r);
    EXPECT_EQ(head, header(48000, 0xFFFFFFD8u, 0xFFFFFFFCu));
}

// The rate of the stream goes into the header, with its bytes per second.
TEST_F(WavTest, AnyRateCanBeSet) {
    for (const std::uint32_t rate : {32000u, 44100u, 48000u}) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(wav_write_header(f));
        ASSERT_TRUE(wav_set_rate(f, rate));
        EXPECT_EQ(std::ftell(f), 44);
        EXPECT_TRUE(wav_finish(f, 0).ok);
        std::fclose(f);
        EXPECT_EQ(test::read_file(path), header(rate, 0, 36));
    }
}

TEST_F(WavTest, FailuresAreReported) {
    EXPECT_FALSE(wav_write_header(nullptr));
    EXPECT_FALSE(wav_set_44k(nullptr));
    EXPECT_FALSE(wav_fix_sizes(nullptr, 0));
    EXPECT_FALSE(wav_finish(nullptr, 0).ok);
    test::write_file(path, std::string(44, '\0'));
    std::FILE* f = std::fopen(path.c_str(), "rb");  // open, but not for writing
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(wav_write_header(f));
    EXPECT_FALSE(wav_set_44k(f));
    EXPECT_FALSE(wav_fix_sizes(f, 100));
    EXPECT_FALSE(wav_finish(f, 100).ok);
    std::fclose(f);
}

}  // namespace
