#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "audio/wav.h"
#include "engine/project.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "platform/window.h"

#include "audio/capture.h"
#include "engine/info.h"
#include "input/bitstream.h"
#include "input/demux.h"
#include "input/file_set.h"
#include "support/engine_test.h"

namespace {

class CaptureTest : public test::EngineTest {
protected:
    std::string dir;
    void SetUp() override {
        EngineTest::SetUp();
        dir = test::temp_dir();
    }

    // The demultiplexer's hand-over of one audio packet: `payload` placed at
    // byte `at` of a two-sector input (sector bytes 0x55 around it, the byte
    // after the payload 0xEE), the read pointer on its first byte. Returns
    // what the capture left; checks that the read pointer and that count
    // still end at the payload's end.
    std::int32_t hand_over(TrackKind kind, int track, const std::string& payload, int at = 100, bool ended = false) {
        std::string bytes(2 * SECTOR_SIZE, '\x55');
        bytes.replace(static_cast<std::size_t>(at), payload.size(), payload);
        bytes[static_cast<std::size_t>(at) + payload.size()] = '\xEE';
        const std::string path = dir + "/input.vob";
        test::write_file(path, bytes);
        close_input_files();
        open_file_set(path.c_str(), 0);
        measure_file_set();
        seek_input(0, 0);
        bits.rd = SECTOR_SIZE;
        refill_by_offset();
        bits.rd = at;
        file_set.end_of_data = ended;
        const std::int32_t left = capture_audio_packet(kind, track, static_cast<std::int32_t>(payload.size()));
        EXPECT_GE(left, 0);
        EXPECT_LE(left, static_cast<std::int32_t>(payload.size()));
        bits.rd += left;
        while (bits.rd >= SECTOR_SIZE) refill_by_offset();
        EXPECT_EQ(bits.buffer[bits.rd], 0xEE) << "the payload's end moved";
        return left;
    }
};

// A frame header: sync word, crc1, fscod and frmsizecod, bsid and bsmod,
// acmod in the top bits of the next byte.
std::string ac3_header(int acmod, int frmsizecod) {
    std::string h = "\x0B\x77\x12\x34";
    h += static_cast<char>(frmsizecod & 0x3F);  // fscod 0: 48 kHz
    h += '\x40';                                // bsid 8
    h += static_cast<char>(acmod << 5);
    return h + std::string(20, '\x99');
}

TEST_F(CaptureTest, FirstAc3PacketRecordsKindChannelModeAndBitRate) {
    struct Case {
        const char* name;
        std::string payload;
        int at;
        int facts, acmod, index;
    };
    const Case cases[] = {
        {"sync first", ac3_header(7, 30), 100, 1, 7, 15},
        {"after other bytes", std::string("\x01\x0B\x02", 3) + ac3_header(2, 21), 100, 1, 2, 10},
        {"odd frmsizecod", ac3_header(1, 31), 100, 1, 1, 15},
        {"index beyond the table", ac3_header(6, 50), 100, 1, 6, 25},
        {"header across a sector boundary", std::string(5, '\x01') + ac3_header(3, 36), 2040, 1, 3, 18},
        {"no sync word in the payload", std::string(30, '\x01'), 100, 0, 0, 0},
        {"header cut by the payload's end", std::string(10, '\x01') + ac3_header(7, 30).substr(0, 6), 100, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_track_kinds();
        clear_audio_tracks();
        set_capture_enabled(1);
        hand_over(TRACK_AC3, 2, c.payload, c.at);
        EXPECT_EQ(demux.track_kind[2], TRACK_AC3);
        const Ac3Track& t = audio_capture.ac3[2];
        EXPECT_EQ(t.facts, c.facts);
        EXPECT_EQ(t.acmod, c.acmod);
        EXPECT_EQ(t.bit_rate_index, c.index);
        EXPECT_EQ(t.started, 0);
        for (int other = 0; other < AUDIO_TRACKS; ++other)
            if (other != 2) {
                EXPECT_EQ(demux.track_kind[other], TRACK_NONE);
            }
    }
}

TEST_F(CaptureTest, FactsComeFromTheTracksFirstWholeHeaderAndStay) {
    set_capture_enabled(1);
    hand_over(TRACK_AC3, 0, std::string(40, '\x01'));
    EXPECT_EQ(audio_capture.ac3[0].facts, 0);
    hand_over(TRACK_AC3, 0, ac3_header(7, 30));
    EXPECT_EQ(audio_capture.ac3[0].facts, 1);
    EXPECT_EQ(audio_format_text(0), "DD 3/2 448");
    // Later packets leave them as they are and consume nothing.
    EXPECT_EQ(hand_over(TRACK_AC3, 0, ac3_header(1, 0)), static_cast<std::int32_t>(ac3_header(1, 0).size()));
    EXPECT_EQ(audio_format_text(0), "DD 3/2 448");
}

TEST_F(CaptureTest, TheGateOpensOnceDecodingHasBegunAndForTheFirstKindOnly) {
    const std::string packet = ac3_header(7, 30);
    // Before decoding begins nothing is examined.
    set_capture_enabled(0);
    EXPECT_EQ(hand_over(TRACK_AC3, 1, packet), static_cast<std::int32_t>(packet.size()));
    EXPECT_EQ(demux.track_kind[1], TRACK_NONE);
    EXPECT_EQ(audio_capture.kinds_met[1], 0u);

    set_capture_enabled(1);
    struct Case {
        TrackKind kind;
        int track;
    };
    for (const Case c : {Case{TRACK_LPCM, 1}, Case{TRACK_AC3, 1}, Case{TRACK_DTS, 1}, Case{TRACK_MPEG_AUDIO, 1},
                         Case{TRACK_DTS, 4}, Case{TRACK_MPEG_AUDIO, 7}}) {
        EXPECT_EQ(hand_over(c.kind, c.track, packet), static_cast<std::int32_t>(packet.size()));
    }
    // Track 1 is Linear PCM's: the AC-3 packet with that number is not examined.
    EXPECT_EQ(demux.track_kind[1], TRACK_LPCM);
    EXPECT_EQ(audio_capture.ac3[1].facts, 0);
    EXPECT_EQ(audio_capture.kinds_met[1],
              (1u << TRACK_LPCM) | (1u << TRACK_AC3) | (1u << TRACK_DTS) | (1u << TRACK_MPEG_AUDIO));
    EXPECT_EQ(demux.track_kind[4], TRACK_DTS);
    EXPECT_EQ(demux.track_kind[7], TRACK_MPEG_AUDIO);
    EXPECT_EQ(audio_format_text(1), "Linear PCM");

    // A new run starts with every track unseen.
    clear_audio_tracks();
    EXPECT_EQ(audio_capture.kinds_met[1], 0u);
    EXPECT_EQ(audio_capture.ac3[1].facts, 0);
}

TEST_F(CaptureTest, TrackNumbersOutsideTheTablesAreSkipped) {
    set_capture_enabled(1);
    const std::string packet = ac3_header(7, 30);
    EXPECT_EQ(hand_over(TRACK_AC3, 8, packet), static_cast<std::int32_t>(packet.size()));
    EXPECT_EQ(hand_over(TRACK_AC3, -1, packet), static_cast<std::int32_t>(packet.size()));
}

// The tracks of the fixtures as ffprobe names them, after a run that saves
// nothing.
TEST_F(CaptureTest, RunRecordsTheFixturesTracksAsFfprobeSeesThem) {
    test::require_tool("ffprobe");
    struct Case {
        const char* name;
        unsigned kinds_met;
    };
    const Case cases[] = {
        {"dvd_nav.vob", (1u << TRACK_AC3) | (1u << TRACK_MPEG_AUDIO) | (1u << TRACK_LPCM) | (1u << TRACK_DTS)},
        {"pal.vob", 1u << TRACK_AC3},
        {"title_1.VOB", 1u << TRACK_AC3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_engine();
        const std::string path = test::fixture(c.name);
        const auto probe = test::run_command(
            "ffprobe -v error -select_streams a -show_entries stream=codec_name,channel_layout,bit_rate -of csv=p=0 '" +
            path + "' | grep '^ac3,'");
        open_set(path);
        start_waiting_run(RangeRun::save_project);
        wait();
        EXPECT_EQ(demux.track_kind[0], TRACK_AC3);
        EXPECT_EQ(audio_capture.kinds_met[0], c.kinds_met);
        const Ac3Track& t = audio_capture.ac3[0];
        ASSERT_EQ(t.facts, 1);
        const std::string layout = "ac3," +
            std::string(t.acmod == 2       ? "stereo"
                            : t.acmod == 1 ? "mono"
                                           : "?") +
            "," + std::to_string(ac3_bit_rate_kbps(t.bit_rate_index) * 1000) + "\n";
        EXPECT_EQ(probe.out, layout);
        for (int other = 1; other < AUDIO_TRACKS; ++other) EXPECT_EQ(demux.track_kind[other], TRACK_NONE);
    }
}

// The files of a saving run, packet by packet: the run's project file open
// and its saving flag set, as a Save Project run has them.
class CaptureFilesTest : public CaptureTest {
protected:
    std::string base;
    void SetUp() override {
        CaptureTest::SetUp();
        base = dir + "/p";
        ASSERT_TRUE(open_project_file(base, PROJECT_VARIANT_CURRENT));
        run.project_saving = 1;
        set_capture_enabled(1);
        platform::clear_recorded_message_boxes();
    }
    void TearDown() override {
        close_audio_files();
        run.project_saving = 0;
        CaptureTest::TearDown();
    }
    static std::uint32_t le32(const std::string& b, std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
};

TEST_F(CaptureFilesTest, Ac3DemuxFilesStartAtTheSyncWordWhereverItLies) {
    settings.Output_Method = 3;
    // A first packet without a sync word writes nothing; the next packet is
    // the first one looked at again.
    hand_over(TRACK_AC3, 0, std::string(40, '\x01'));
    EXPECT_TRUE(audio_capture.files.empty());
    EXPECT_EQ(audio_capture.ac3[0].started, 0);
    // The sync word across the sector boundary, its header in the next
    // sector: the file holds the frame from its sync word on, nothing before.
    const std::string frame = ac3_header(7, 30);
    EXPECT_EQ(hand_over(TRACK_AC3, 0, "\x01\x02\x03" + frame, SECTOR_SIZE - 4), 0);
    ASSERT_EQ(audio_capture.files.size(), 1u);
    EXPECT_EQ(audio_capture.files[0], base + " AC3 T01 3_2ch 448Kbps DELAY 0ms.ac3");
    // A later packet is appended whole.
    hand_over(TRACK_AC3, 0, "later");
    close_audio_files();
    EXPECT_EQ(test::read_file(audio_capture.files[0]), frame + "later");
}

TEST_F(CaptureFilesTest, DelaysBecomeSilenceOrDroppedBytes) {
    settings.Output_Method = 2;
    std::uint8_t header[6] = {0, 0, 0, 0, 0x01, 0x80};  // 16-bit stereo 48 kHz
    std::memcpy(demux.lpcm_header, header, 6);
    struct Case {
        std::uint32_t audio_pts, video_pts;
        int src;
        bool end_of_data;
        const char* name;
        std::size_t silence;  // zero bytes first
        std::size_t data;     // of the payload bytes, those after the dropped ones
    };
    const Case cases[] = {
        {91000, 90000, 0, false, "LPCM T01 48KHz.wav", 2112, 64},
        {91000, 90000, 1, false, "LPCM T01 44.1KHz.wav", 1940, 64},
        // Only what is written counts: the end of the data stops the silence.
        {91000, 90000, 0, true, "LPCM T01 48KHz.wav", 0, 0},
        // 1000 ticks early: 2112 bytes dropped, across packets.
        {89000, 90000, 0, false, "LPCM T01 48KHz.wav", 0, 64 * 40 - 2112},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_audio_tracks();
        clear_track_kinds();
        demux.audio_pts = c.audio_pts;
        demux.video_pts = c.video_pts;
        settings.SRC_Precision = c.src;
        std::string payload;
        for (int i = 0; i < 32; ++i) payload += static_cast<char>(0x10 + i);
        payload += payload;
        for (int packet = 0; packet < (c.data > 64 ? 40 : 1); ++packet)
            hand_over(TRACK_LPCM, 0, payload, 100, c.end_of_data);
        if (c.end_of_data) {
            EXPECT_EQ(audio_capture.wav.silence_total, 0);
        }
        ASSERT_EQ(audio_capture.files.size(), 1u);
        EXPECT_EQ(audio_capture.files[0], base + " " + c.name);
        close_audio_files();
        file_set.end_of_data = 0;
        const std::string wav = test::read_file(audio_capture.files[0]);
        if (c.src) {
            // Converted: the silence, then the duration of the data.
            EXPECT_EQ(wav.size(), 44 + c.silence + 64 * 147 / 160 / 4 * 4);
        } else {
            ASSERT_EQ(wav.size(), 44 + c.silence + c.data);
            EXPECT_EQ(wav.substr(44, c.silence), std::string(c.silence, '\0'));
            if (c.data) {
                // Big-endian samples swapped; a drop keeps whole frames.
                const std::size_t from = (64 * 40 - c.data) % 64;
                EXPECT_EQ(static_cast<std::uint8_t>(wav[44 + c.silence]), 0x11 + from);
                EXPECT_EQ(static_cast<std::uint8_t>(wav[45 + c.silence]), 0x10 + from);
            }
        }
        EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    }
}

TEST_F(CaptureFilesTest, WavFilesCarryTheirStreamsRate) {
    settings.Output_Method = 2;
    struct Case {
        int fscod;
        int src;
        const char* name;
        std::uint32_t rate;
    };
    // Only 48 kHz is converted to 44.1 kHz; other rates are written as they are.
    const Case cases[] = {
        {0, 0, "AC3 T01 3_2ch 448Kbps 48KHz.wav", 48000},   {0, 3, "AC3 T01 3_2ch 448Kbps 44.1KHz.wav", 44100},
        {1, 0, "AC3 T01 3_2ch 448Kbps 44.1KHz.wav", 44100}, {1, 3, "AC3 T01 3_2ch 448Kbps 44.1KHz.wav", 44100},
        {2, 3, "AC3 T01 3_2ch 448Kbps 32KHz.wav", 32000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_audio_tracks();
        clear_track_kinds();
        settings.SRC_Precision = c.src;
        std::string frame = ac3_header(7, 30);
        frame[4] = static_cast<char>((c.fscod << 6) | 30);
        hand_over(TRACK_AC3, 0, frame);
        ASSERT_EQ(audio_capture.files.size(), 1u);
        EXPECT_EQ(audio_capture.files[0], base + " " + c.name);
        EXPECT_EQ(audio_capture.wav.convert, c.fscod == 0 && c.src != 0);
        close_audio_files();
        const std::string wav = test::read_file(audio_capture.files[0]);
        ASSERT_GE(wav.size(), 44u);
        EXPECT_EQ(le32(wav, 24), c.rate);
        EXPECT_EQ(le32(wav, 28), c.rate * 4);
    }
}

TEST_F(CaptureFilesTest, LinearPcmOfOtherFormatsIsWrittenAsItsSixteenBitStereo) {
    settings.Output_Method = 2;
    struct Case {
        std::uint8_t format;  // quantization, rate, channels - 1
        std::string payload;
        const char* name;
        std::string pcm;  // little-endian stereo
        std::uint32_t rate;
    };
    const Case cases[] = {
        // 24-bit mono: two samples' upper 16 bits, then their low bytes.
        {0x80, std::string("\x12\x34\x56\x78\xAA\xBB", 6), "LPCM T01 48KHz.wav",
         std::string("\x34\x12\x34\x12\x78\x56\x78\x56", 8), 48000},
        // 20-bit stereo at 96 kHz: four upper halves, then two bytes of nibbles.
        {0x51, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\xAB\xCD", 10), "LPCM T01 96KHz.wav",
         std::string("\x02\x01\x04\x03\x06\x05\x08\x07", 8), 96000},
        // 16-bit with three channels: the first two.
        {0x02, std::string("\x01\x02\x03\x04\x05\x06", 6), "LPCM T01 48KHz.wav", std::string("\x02\x01\x04\x03", 4),
         48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_audio_tracks();
        clear_track_kinds();
        settings.SRC_Precision = 0;
        std::uint8_t header[6] = {0, 0, 0, 0, c.format, 0x80};
        std::memcpy(demux.lpcm_header, header, 6);
        // Split in two packets in the middle of a group.
        hand_over(TRACK_LPCM, 0, c.payload.substr(0, 3));
        hand_over(TRACK_LPCM, 0, c.payload.substr(3));
        ASSERT_EQ(audio_capture.files.size(), 1u);
        EXPECT_EQ(audio_capture.files[0], base + " " + c.name);
        close_audio_files();
        const std::string wav = test::read_file(audio_capture.files[0]);
        EXPECT_EQ(wav.substr(44), c.pcm);
        EXPECT_EQ(le32(wav, 24), c.rate);
    }
}

}  // namespace
