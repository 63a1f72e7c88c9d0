// The audio a Save Project run writes beside its project: the demux files
// against ffmpeg's stream copies, the WAV files against ffmpeg's decoding,
// every WAV read by sox and ffprobe, the routes' edge cases, a file that
// cannot be created and damaged packets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "engine/project.h"
#include "engine/settings.h"
#include "input/demux.h"
#include "platform/window.h"
#include "support/engine_test.h"

namespace {

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::vector<std::int16_t> samples_of(const std::string& bytes, std::size_t from) {
    std::vector<std::int16_t> s((bytes.size() - std::min(from, bytes.size())) / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[from + 2 * i]) |
                                         (static_cast<std::uint8_t>(bytes[from + 2 * i + 1]) << 8));
    return s;
}

std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) |
        static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8 |
        static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 16 |
        static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

// The first PTS (90 kHz ticks) ffprobe reports for a stream.
std::int64_t first_pts(const std::string& path, const std::string& stream) {
    const auto r = test::run_command("ffprobe -v error -select_streams " + stream +
                                     " -show_entries packet=pts -of csv=p=0 '" + path + "' | head -n1");
    return std::stoll(r.out);
}

std::int64_t video_start(const std::string& path) {
    const auto r = test::run_command(
        "ffprobe -v error -select_streams v:0 -show_entries stream=start_pts -of csv=p=0 '" + path + "'");
    return std::stoll(r.out);
}

// A WAV file as sox and ffprobe see it: no warning from either, the sizes
// of its header those of its length.
void expect_readable_wav(const std::string& path, int rate) {
    SCOPED_TRACE(path);
    const std::string bytes = test::read_file(path);
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);
    EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(le32(bytes, 24), static_cast<std::uint32_t>(rate));
    EXPECT_EQ((bytes.size() - 44) % 4, 0u);
    const auto sox = test::run_command("sox -V2 '" + path + "' -n stat 2>&1 | grep -i warn");
    EXPECT_EQ(sox.out, "");
    // ffprobe cannot look into the data of an empty file for an S/PDIF
    // stream and says so: that is no fault of the file.
    const auto probe = test::run_command("ffprobe -v warning '" + path + "' 2>&1" +
                                         (bytes.size() == 44 ? " | grep -v 'Cannot check for SPDIF'" : ""));
    EXPECT_EQ(probe.out, "");
}

class CaptureRunTest : public test::EngineTest {
protected:
    std::string dir;
    void SetUp() override {
        EngineTest::SetUp();
        test::require_tool("ffmpeg");
        test::require_tool("ffprobe");
        test::require_tool("sox");
        dir = test::temp_dir();
        platform::clear_recorded_message_boxes();
    }

    // A Save Project run over the whole set; the audio files it created.
    std::vector<std::string> save(const std::string& input, const std::string& base, int method, int track,
                                  int src = 0) {
        fresh_engine();
        settings.Output_Method = method;
        settings.Track_Number = track;
        settings.SRC_Precision = src;
        settings.DR_Control = 0;
        open_set(input);
        EXPECT_TRUE(open_project_file(base, PROJECT_VARIANT_CURRENT));
        start_waiting_run(RangeRun::save_project);
        wait();
        return audio_capture.files;
    }

    std::string ffmpeg(const std::string& args, const std::string& out) {
        const auto r = test::run_command("ffmpeg -nostdin -v error -y " + args + " '" + out + "' 2>&1");
        EXPECT_EQ(r.out, "") << args;
        return test::read_file(out);
    }
};

TEST_F(CaptureRunTest, DemuxedTracksAreFfmpegsStreamCopiesAndNameTheirDelay) {
    struct Case {
        const char* fixture;
        const char* stream;  // ffmpeg's audio stream
        const char* format;
        const char* name;  // without the delay
        int track;
    };
    const Case cases[] = {
        {"dvd_nav.vob", "a:0", "ac3", "AC3 T01 2_0ch 192Kbps", 0},
        {"tracks.vob", "a:0", "ac3", "AC3 T01 2_0ch 192Kbps", 0},
        {"tracks.vob", "a:1", "ac3", "AC3 T02 3_2ch 448Kbps", 1},
        {"tracks.vob", "a:4", "mp2", "MPA T03", 2},
        {"dts.vob", "a:0", "dts", "DTS T01", 0},
    };
    std::string last;
    std::vector<std::string> files;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.name);
        const std::string in = test::fixture(c.fixture);
        const std::string base = dir + "/" + std::string(c.fixture).substr(0, 4);
        if (last != c.fixture) files = save(in, base, 3, 0);
        last = c.fixture;
        const std::int64_t delay = (first_pts(in, c.stream) - video_start(in)) / 90;
        const std::string want = base + " " + c.name + " DELAY " + std::to_string(delay) + "ms." +
            (std::string(c.format) == "mp2" ? "mpa" : c.format);
        ASSERT_NE(std::find(files.begin(), files.end(), want), files.end()) << "wrote:\n"
                                                                            << ::testing::PrintToString(files);
        const std::string ours = test::read_file(want);
        const std::string theirs =
            ffmpeg("-i '" + in + "' -map 0:" + std::string(c.stream) + " -c copy -f " + c.format, dir + "/copy");
        ASSERT_GE(ours.size(), 1000u);
        // Ours starts at one of ffmpeg's frames (the first, for these
        // fixtures) and both end with the stream.
        EXPECT_EQ(ours, theirs);
    }
    // The last fixture has one track; the others' files are counted in the
    // routes' test below.
    EXPECT_EQ(files.size(), 1u);
    EXPECT_EQ(demux.track_kind[0], TRACK_DTS);
}

// The AC-3 WAV against ffmpeg's decoding, both without range control.
double snr_db(const std::vector<std::int16_t>& ours, const std::vector<std::int16_t>& theirs, std::size_t shift) {
    double signal = 0, noise = 0;
    const std::size_t n = std::min(ours.size(), theirs.size() - std::min(shift, theirs.size()));
    for (std::size_t i = 0; i < n; ++i) {
        const double a = ours[i], b = theirs[i + shift];
        signal += b * b;
        noise += (a - b) * (a - b);
    }
    return noise == 0 ? 200 : 10 * std::log10(signal / noise);
}

TEST_F(CaptureRunTest, WavFilesHoldTheTracksAudioFromTheFirstShownPicture) {
    const std::string tracks = test::fixture("tracks.vob"), lpcm = test::fixture("lpcm.vob");
    struct Case {
        const std::string* fixture;
        int track, src;
        const char* name;
        const char* stream;
        bool exact;  // Linear PCM: bit for bit
        const char* mix = "-ac 2";
    };
    const Case cases[] = {
        {&tracks, 0, 0, "AC3 T01 2_0ch 192Kbps 48KHz.wav", "a:0", false},
        {&lpcm, 0, 0, "LPCM T01 48KHz.wav", "a:0", true},
        // 24-bit mono: its upper 16 bits on both sides.
        {&lpcm, 1, 0, "LPCM T02 48KHz.wav", "a:1", true, "-af 'pan=stereo|c0=c0|c1=c0'"},
        {&tracks, 0, 1, "AC3 T01 2_0ch 192Kbps 44.1KHz.wav", nullptr, false},
        {&lpcm, 0, 2, "LPCM T01 44.1KHz.wav", nullptr, false},
    };
    std::map<std::string, std::int64_t> frames_48k;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = dir + "/w";
        const auto files = save(*c.fixture, base, 2, c.track, c.src);
        ASSERT_EQ(files, std::vector<std::string>{base + " " + c.name});
        expect_readable_wav(files[0], c.src ? 44100 : 48000);
        // Converted, the file keeps the duration of the track's 48 kHz data,
        // its last part (converted once the data had ended) included.
        const std::int64_t frames = static_cast<std::int64_t>(test::read_file(files[0]).size() - 44) / 4;
        const std::string key = *c.fixture + char('0' + c.track);
        if (c.src) EXPECT_EQ(frames, frames_48k[key] * 147 / 160);
        else frames_48k[key] = frames;
        if (!c.stream) continue;
        const std::string wav = test::read_file(files[0]);
        const std::string ref =
            ffmpeg("-drc_scale 0 -i '" + *c.fixture + "' -map 0:" + c.stream + " " + c.mix + " -c:a pcm_s16le -f s16le",
                   dir + "/ref.raw");
        // The WAV starts with the first shown picture: ffmpeg's decoding from
        // the track's first sample, less the delay.
        const std::int64_t delay = (first_pts(*c.fixture, c.stream) - video_start(*c.fixture)) / 90;
        ASSERT_LE(delay, 0);
        const std::size_t shift = static_cast<std::size_t>(-delay * 96);  // samples, both channels
        const auto ours = samples_of(wav, 44), theirs = samples_of(ref, 0);
        ASSERT_GT(ours.size(), 48000u);
        if (c.exact) {
            const std::size_t n = std::min(ours.size(), theirs.size() - shift);
            EXPECT_TRUE(
                std::equal(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(n), theirs.begin() + shift));
        } else {
            EXPECT_GE(snr_db(ours, theirs, shift), 60.0);
        }
    }
}

TEST_F(CaptureRunTest, RoutesWriteOnlyWhatTheirSettingsAsk) {
    const std::string tracks = test::fixture("tracks.vob");
    struct Case {
        const char* what;
        int method, track;
        bool saving;
        std::vector<std::string> names;  // after the base and a space, up to " DELAY"
    };
    const Case cases[] = {
        // Indices 0 and 1 are the AC-3 tracks': the first two MPEG audio
        // tracks, which share them, are never written.
        {"Demux All Tracks", 3, 0, true, {"AC3 T01 2_0ch 192Kbps", "AC3 T02 3_2ch 448Kbps", "MPA T03"}},
        {"Demux with Track 3", 1, 2, true, {"MPA T03"}},
        {"Demux with Track 2", 1, 1, true, {"AC3 T02 3_2ch 448Kbps"}},
        {"Decode to WAV of a track with no packet", 2, 5, true, {}},
        {"Disable", 0, 0, true, {}},
        {"a run that saves nothing", 3, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = dir + "/r";
        std::vector<std::string> files;
        if (c.saving) {
            files = save(tracks, base, c.method, c.track);
        } else {
            fresh_engine();
            settings.Output_Method = c.method;
            open_set(tracks);
            start_waiting_run(RangeRun::save_project);  // with no project file open
            wait();
            files = audio_capture.files;
        }
        ASSERT_EQ(files.size(), c.names.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(files[i].rfind(base + " " + c.names[i] + " DELAY ", 0), 0u) << files[i];
        // Every track was examined: the kinds and the AC-3 facts are there.
        EXPECT_EQ(demux.track_kind[0], TRACK_AC3);
        EXPECT_EQ(demux.track_kind[1], TRACK_AC3);
        EXPECT_EQ(demux.track_kind[2], TRACK_MPEG_AUDIO);
        EXPECT_EQ(audio_capture.ac3[1].acmod, 7);
    }
}

TEST_F(CaptureRunTest, AFileThatCannotBeCreatedIsSaidAndTheRestIsWritten) {
    const std::string tracks = test::fixture("tracks.vob");
    const auto first = save(tracks, dir + "/c", 3, 0);
    ASSERT_EQ(first.size(), 3u);
    const std::string t2 = test::read_file(first[1]), t3 = test::read_file(first[2]);
    std::remove(first[0].c_str());
    ASSERT_EQ(mkdir(first[0].c_str(), 0755), 0);  // a directory where the file would go
    platform::clear_recorded_message_boxes();
    const auto second = save(tracks, dir + "/c", 3, 0);
    EXPECT_EQ(second, (std::vector<std::string>{first[1], first[2]}));
    EXPECT_EQ(test::read_file(first[1]), t2);
    EXPECT_EQ(test::read_file(first[2]), t3);
    const auto boxes = platform::recorded_message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find(base_name(first[0])), std::string::npos) << boxes[0].text;
    EXPECT_NE(test::read_file(dir + "/c.ksp").find("FINISHED"), std::string::npos);
}

TEST_F(CaptureRunTest, TheEndAtA500thPictureInAGopLeavesTheWavWhole) {
    // One GOP of 525 pictures with an AC-3 track.
    const std::string in = dir + "/long.vob";
    const auto made = test::run_command(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 21 -map 0:v -map 1:a -c:v mpeg2video -g 600 -bf 0 -q:v 20 "
        "-sc_threshold 1000000000 -c:a ac3 -b:a 96k -ac 2 -f dvd '" +
        in + "' 2>&1");
    ASSERT_EQ(made.out, "");
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The save run ends the process.
        save(in, dir + "/long", 2, 0);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string wav = dir + "/long AC3 T01 2_0ch 96Kbps 48KHz.wav";
    expect_readable_wav(wav, 48000);
    EXPECT_GT(test::read_file(wav).size(), 48000u * 4 * 10);  // the audio of the pictures before the end
}

// The start of each PES packet of private stream 1 with a substream number.
std::vector<std::size_t> substream_packets(const std::string& b, unsigned substream) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i + 9 < b.size(); ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1 || static_cast<std::uint8_t>(b[i + 3]) != 0xBD) continue;
        const std::size_t h = static_cast<std::uint8_t>(b[i + 8]);
        if (i + 9 + h < b.size() && static_cast<std::uint8_t>(b[i + 9 + h]) == substream) at.push_back(i);
    }
    return at;
}

// One bad byte inside an AC-3 frame of the decoded track: that frame's
// place in the WAV is silence, the WAV as long as the intact one's and the
// same up to that frame.
TEST_F(CaptureRunTest, ADamagedAc3FrameKeepsItsPlaceInTheWav) {
    const std::string input = test::read_file(test::fixture("tracks.vob"));
    const auto intact = save(test::fixture("tracks.vob"), dir + "/i", 2, 0);
    ASSERT_EQ(intact.size(), 1u);
    const std::string intact_wav = test::read_file(intact[0]);

    const auto packets = substream_packets(input, 0x80);
    ASSERT_GT(packets.size(), 4u);
    const std::size_t p = packets[3];
    const std::size_t h = static_cast<std::uint8_t>(input[p + 8]);
    std::size_t at = p + 9 + h + 4 + 200;
    auto sync_byte = [](char c) { return c == '\x0B' || c == '\x77'; };
    while (sync_byte(input[at - 1]) || sync_byte(input[at]) || sync_byte(input[at + 1]) ||
           sync_byte(static_cast<char>(input[at] ^ 0x10)))
        ++at;
    std::string damaged = input;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    const std::string path = dir + "/damaged.vob";
    test::write_file(path, damaged);
    const auto files = save(path, dir + "/d", 2, 0);
    ASSERT_EQ(files.size(), 1u);
    expect_readable_wav(files[0], 48000);
    const std::string wav = test::read_file(files[0]);
    ASSERT_EQ(wav.size(), intact_wav.size());
    std::size_t d = 0;
    while (d < wav.size() && wav[d] == intact_wav[d]) ++d;
    ASSERT_LT(d, wav.size()) << "the damage was not seen";
    const std::size_t z = wav.find(std::string(6144, '\0'), d > 44 + 6144 ? d - 6144 : 44);
    EXPECT_LE(z, d) << "no frame of silence where the WAVs part";
}

TEST_F(CaptureRunTest, DamagedAudioPacketsLeaveTheIntactTracksFilesAlone) {
    const std::string input = test::read_file(test::fixture("tracks.vob"));
    const auto intact = save(test::fixture("tracks.vob"), dir + "/i", 3, 0);
    ASSERT_EQ(intact.size(), 3u);

    // Track 1's payloads turned to sync words and noise.
    std::string damaged = input;
    std::uint32_t seed = 7;
    for (std::size_t p : substream_packets(input, 0x80)) {
        const std::size_t L = (static_cast<std::uint8_t>(input[p + 4]) << 8) | static_cast<std::uint8_t>(input[p + 5]);
        const std::size_t h = static_cast<std::uint8_t>(input[p + 8]);
        for (std::size_t i = p + 9 + h + 4; i < p + 6 + L; ++i) {
            seed = seed * 1664525u + 1013904223u;
            damaged[i] = (seed >> 24) < 16 ? '\x0B' : (seed >> 24) < 32 ? '\x77' : static_cast<char>(seed >> 16);
        }
    }
    const std::string path = dir + "/damaged.vob";
    test::write_file(path, damaged);
    for (int method : {3, 2}) {
        SCOPED_TRACE(method);
        const auto files = save(path, dir + "/d", method, 0);
        if (method == 3) {
            ASSERT_EQ(files.size(), 3u);
            EXPECT_EQ(test::read_file(files[1]), test::read_file(intact[1]));
            EXPECT_EQ(test::read_file(files[2]), test::read_file(intact[2]));
        } else {
            for (const auto& f : files) expect_readable_wav(f, 48000);
        }
    }

    // A Linear PCM packet whose length says 0xFFFF: the WAV is still a WAV.
    const std::string lpcm = test::read_file(test::fixture("lpcm.vob"));
    std::string long_packet = lpcm;
    const auto packets = substream_packets(lpcm, 0xA0);
    ASSERT_GT(packets.size(), 3u);
    long_packet[packets[2] + 4] = '\xFF';
    long_packet[packets[2] + 5] = '\xFF';
    test::write_file(path, long_packet);
    const auto files = save(path, dir + "/l", 2, 0);
    ASSERT_EQ(files.size(), 1u);
    expect_readable_wav(files[0], 48000);
}

}  // namespace
