#include <gtest/gtest.h>

#include <string>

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
    std::int32_t hand_over(TrackKind kind, int track, const std::string& payload, int at = 100) {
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

}  // namespace
