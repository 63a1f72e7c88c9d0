#include <gtest/gtest.h>

#include <functional>

#include "engine/worker.h"
#include "input/demux.h"
#include "input/stream_builder.h"

namespace {

using namespace input_test;

class DemuxTest : public ReaderFixture {
protected:
    // The payload the read pointer and the packet end enclose after a return,
    // while it lies inside the buffer.
    static Bytes enclosed_payload() {
        if (bits.packet_end > SECTOR_SIZE || bits.rd < 0 || bits.rd > bits.packet_end) {
            ADD_FAILURE() << "payload not inside the buffer: rd " << bits.rd << " end " << bits.packet_end;
            return Bytes();
        }
        return Bytes(reinterpret_cast<const char*>(bits.buffer) + bits.rd,
                     static_cast<std::size_t>(bits.packet_end - bits.rd));
    }
};

// A video packet that must never be returned: landing on it means a packet in
// front of it was not skipped by its length.
const Bytes decoy = video_pes(Bytes(40, '\x66'));

struct PacketCase {
    const char* name;
    Bytes stream;  // the video packet to find is the first whose payload is `found`
    Bytes found;
    std::function<void()> check = [] {};
};

void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class DemuxFindsVideoTest : public DemuxTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(DemuxFindsVideoTest, ReturnsOnTheFirstPayloadByteOfTheVideoPacket) {
    const PacketCase& c = GetParam();
    use_bytes(pad_to_sector(c.stream), 1);
    next_video_packet();
    EXPECT_EQ(demux.accumulator, 0x1E0u);
    EXPECT_EQ(bits.packet_end - bits.rd, static_cast<std::int64_t>(c.found.size()));
    EXPECT_EQ(enclosed_payload(), c.found);
    EXPECT_EQ(bits.video_payload_count, static_cast<std::int64_t>(c.found.size()));
    c.check();
}

const Bytes P = payload(300, 1);

// Bodies that hold the decoy, so only a skip by the packet length passes it.
Bytes with_decoy(int id) { return raw_packet(id, bytes({0x81, 0x00, 0x00}) + decoy); }

INSTANTIATE_TEST_SUITE_P(
    DemuxPacks, DemuxFindsVideoTest,
    ::testing::Values(
        // The payload is L - 3 - h bytes: h counts the stuffing after the PTS.
        PacketCase{"PackSystemHeaderPaddingVideo",
                   pack_header() + system_header() + padding(37) + video_pes(P, 90000, 3), P},
        PacketCase{"VideoWithoutPts", pack_header() + video_pes(P), P},
        // Eight bytes are skipped after a pack code: exactly an MPEG-1 pack
        // header, so the packet right behind one is not missed.
        PacketCase{"Mpeg1PackHeader",
                   start_code(0xBA) + bytes({0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x83}) + video_pes(P), P},
        PacketCase{
            "Mpeg2PackWithStuffing",
            start_code(0xBA) + bytes({0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xFB, 0xFF, 0xFF, 0xFF}) + video_pes(P), P},
        // MPEG-1 form header (first byte not 10xxxxxx) with a decoy inside: dropped whole.
        PacketCase{"Mpeg1FormVideoDropped",
                   pack_header() + raw_packet(0xE0, bytes({0x0F}) + decoy) +
                       raw_packet(0xE0, bytes({0x40, 0x01}) + decoy) + video_pes(P),
                   P},
        PacketCase{"OtherStreamsSkippedByLength",
                   pack_header() + with_decoy(0xC8) + with_decoy(0xDF) + with_decoy(0xE1) + with_decoy(0xEF) +
                       with_decoy(0xBC) + with_decoy(0xBE) + with_decoy(0xF0) + with_decoy(0xFF) + with_decoy(0xBB) +
                       video_pes(P),
                   P},
        // Codes below the pack code are passed over with nothing skipped: the
        // video packet right behind them is found.
        PacketCase{"StrayStartCodesSkipNothing",
                   pack_header() + start_code(0xB3) + start_code(0x00) + start_code(0xB9) + video_pes(P), P},
        PacketCase{"GarbageBetweenPackets", pack_header() + bytes({0x00, 0x12, 0x00, 0x00, 0x00, 0x34}) + video_pes(P),
                   P},
        PacketCase{"MpegAudioStreamsSkippedWithTheirPts",
                   pack_header() + pes(0xC0, decoy, 1111) + pes(0xC7, decoy, 2222) + video_pes(P), P,
                   [] { EXPECT_EQ(demux.audio_pts, 2222u); }},
        // An MPEG-1 form audio header is skipped whole and gives no PTS.
        PacketCase{"Mpeg1FormAudioSkipped",
                   pack_header() + pes(0xC1, Bytes(), 3333) +
                       raw_packet(0xC2, bytes({0x0F, 0x21, 0, 1, 0, 1}) + decoy) + video_pes(P),
                   P, [] { EXPECT_EQ(demux.audio_pts, 3333u); }},
        PacketCase{"SubpictureSkippedButItsPtsKept", pack_header() + private1(0x20, decoy, 4444) + video_pes(P), P,
                   [] {
                       EXPECT_EQ(demux.audio_pts, 4444u);
                       EXPECT_EQ(demux.substream, 0);
                       for (int k : demux.track_kind) EXPECT_EQ(k, TRACK_NONE);
                   }},
        PacketCase{"Ac3DtsLpcmPayloadsSkipped",
                   pack_header() + private1(0x81, bytes({1, 0, 1}) + decoy, 5555) +
                       private1(0x8A, bytes({1, 0, 1}) + decoy) +
                       private1(0xA3, bytes({1, 0, 1, 0, 0, 0}) + decoy, 6666) + video_pes(P),
                   P,
                   [] {
                       EXPECT_EQ(demux.audio_pts, 6666u);
                       EXPECT_EQ(demux.substream, 3);
                   }},
        PacketCase{"SecondNavPacketGivesVobAndCell",
                   pack_header() + nav_packet(1, 2, 300) + nav_packet(0x1234, 0x0102, 400) + video_pes(P), P,
                   [] {
                       EXPECT_EQ(demux.vob_number, 0x1234u);
                       EXPECT_EQ(demux.cell_number, 0x0102u);
                   }},
        PacketCase{"LoneNavPacketGivesNothing", pack_header() + nav_packet(7, 8) + video_pes(P), P,
                   [] {
                       EXPECT_EQ(demux.vob_number, 0u);
                       EXPECT_EQ(demux.cell_number, 0u);
                   }},
        // The count restarts at every pack header, and a third packet is not read.
        PacketCase{"NavCountRestartsAtPackHeader",
                   pack_header() + nav_packet(7, 8, 100) + pack_header() + nav_packet(9, 10, 100) + video_pes(P), P,
                   [] { EXPECT_EQ(demux.vob_number, 0u); }},
        PacketCase{
            "ThirdNavPacketIgnored",
            pack_header() + nav_packet(1, 1, 100) + nav_packet(2, 3, 100) + nav_packet(4, 5, 100) + video_pes(P), P,
            [] {
                EXPECT_EQ(demux.vob_number, 2u);
                EXPECT_EQ(demux.cell_number, 3u);
            }}),
    [](const ::testing::TestParamInfo<PacketCase>& info) { return std::string(info.param.name); });

struct PtsCase {
    const char* name;
    std::uint64_t pts;
    int leading_b;
    float rate;
    int capture_enabled;
    std::uint32_t expected;
};

void PrintTo(const PtsCase& c, std::ostream* os) { *os << c.name; }

class DemuxVideoPtsTest : public DemuxTest, public ::testing::WithParamInterface<PtsCase> {};

TEST_P(DemuxVideoPtsTest, StoresTheCorrectedPts) {
    const PtsCase& c = GetParam();
    demux.video_pts = 777;
    set_video_timing(c.rate, c.leading_b);
    set_capture_enabled(c.capture_enabled);
    use_bytes(pad_to_sector(pack_header() + video_pes(P, c.pts, 2)), 1);
    next_video_packet();
    EXPECT_EQ(demux.video_pts, c.expected);
    EXPECT_EQ(enclosed_payload(), P) << "the PTS and the stuffing are not payload";
}

INSTANTIATE_TEST_SUITE_P(
    DemuxPts, DemuxVideoPtsTest,
    ::testing::Values(PtsCase{"TwoLeadingBAtNtscRate", 100000, 2, 29.97f, 0, 93994},
                      PtsCase{"NoRateNoCorrection", 100000, 2, 0.0f, 0, 100000},
                      PtsCase{"NoLeadingB", 100000, 0, 25.0f, 0, 100000},
                      // Forced FILM: 0.8 x 29.97; -180000 / 23.976 truncates to -7507.
                      PtsCase{"ForcedFilmRate", 100000, 2, 29.97f * 0.8f, 0, 92493},
                      PtsCase{"CorrectionWrapsModulo32Bits", 1000, 2, 29.97f, 0, 1000u - 6006u},
                      PtsCase{"Bit32Dropped", (std::uint64_t(1) << 32) | 0x2345678u, 0, 0.0f, 0, 0x2345678u},
                      PtsCase{"AllBitsBelow32Kept", 0xFFFFFFFFu, 0, 0.0f, 0, 0xFFFFFFFFu},
                      PtsCase{"NotTakenWhileCapturing", 100000, 2, 29.97f, 1, 777},
                      // 100000 leading B pictures of a damaged stream: -9e9 is beyond an int.
                      PtsCase{"ManyLeadingBCountedIn64Bits", 100000, 100000, 25.0f, 0, 3935067328u}),
    [](const ::testing::TestParamInfo<PtsCase>& info) { return std::string(info.param.name); });

TEST_F(DemuxTest, AudioPtsKeepsBit32Dropped) {
    use_bytes(pad_to_sector(pack_header() + private1(0x80, bytes({1, 0, 1}) + P, (std::uint64_t(1) << 32) | 42) +
                            video_pes(P)),
              1);
    next_video_packet();
    EXPECT_EQ(demux.audio_pts, 42u);
}

// A video packet that runs on into the next sector: the packet end lies beyond
// the buffer on return, and every refill moves both offsets back by a sector so
// that the reader takes exactly the payload bytes.
TEST_F(DemuxTest, VideoPacketStraddlingTwoSectors) {
    const Bytes first = payload(3000, 2);
    const Bytes second = payload(500, 3);
    const Bytes stream = pad_to_sector(pack_header() + nav_packet(1, 1, 200) + video_pes(first, 5000) + pack_header() +
                                       video_pes(second));

    use_bytes(stream, 1);
    next_video_packet();
    const std::int64_t rd = bits.rd;
    EXPECT_GT(bits.packet_end, SECTOR_SIZE);
    EXPECT_EQ(bits.packet_end - rd, static_cast<std::int64_t>(first.size()));
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(bits.buffer) + rd, static_cast<std::size_t>(SECTOR_SIZE - rd)),
              first.substr(0, static_cast<std::size_t>(SECTOR_SIZE - rd)));

    reset_engine_state();
    use_bytes(stream, 1);
    init_bitstream();
    // Beyond the consumed bytes the window holds bits_left / 8 + 4 more.
    std::int64_t refills = 0;
    std::int64_t previous_end = bits.packet_end;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const std::size_t ahead = static_cast<std::size_t>(bits.bits_left() / 8 + 4);
        if (i + ahead < first.size()) {
            ASSERT_EQ(bits.packet_end - bits.rd, static_cast<std::int64_t>(first.size() - i - ahead)) << "byte " << i;
            if (bits.packet_end != previous_end) {
                EXPECT_EQ(bits.packet_end, previous_end - SECTOR_SIZE);
                ++refills;
                previous_end = bits.packet_end;
            }
        }
        ASSERT_EQ(read_bits(8), static_cast<std::uint8_t>(first[i])) << "byte " << i;
    }
    EXPECT_EQ(refills, 1);
    EXPECT_EQ(read_bytes(second.size()), second);
}

// On real muxers' output (dvdauthor nav packs and four audio kinds, mplex, a
// title cut into three files) the video payloads read through the reader are
// byte for byte the elementary stream ffmpeg demuxes.
TEST_F(DemuxTest, VideoPayloadMatchesFfmpegDemux) {
    test::require_tool("ffmpeg");
    const std::vector<std::vector<std::string>> sets = {
        {"dvd_nav.vob"}, {"pal.vob"}, {"pulldown.vob"}, {"title_1.VOB", "title_2.VOB", "title_3.VOB"}};
    for (const auto& set : sets) {
        SCOPED_TRACE(set[0]);
        reset_engine_state();
        const std::string dir = test::temp_dir();
        std::vector<std::string> paths;
        Bytes whole;
        for (const auto& name : set) {
            paths.push_back(test::fixture(name));
            whole += test::read_file(paths.back());
        }
        test::write_file(dir + "/whole.vob", whole);
        const auto r =
            test::run_command("ffmpeg -v error -y -i '" + dir + "/whole.vob' -map 0:v:0 -c:v copy -f mpeg2video '" +
                              dir + "/video.m2v' && echo ok");
        ASSERT_EQ(r.out, "ok\n");
        const Bytes expected = test::read_file(dir + "/video.m2v");
        ASSERT_GT(expected.size(), 100000u);

        use_files(paths, 1);
        init_bitstream();
        const Bytes got = read_bytes(expected.size());
        std::size_t first_difference = 0;
        while (first_difference < got.size() && got[first_difference] == expected[first_difference]) ++first_difference;
        EXPECT_EQ(first_difference, expected.size()) << "payload differs from byte " << first_difference;
    }
}

}  // namespace
