// Damaged packet and header lengths: the demultiplexer must end, keep the
// read pointer on the data, and lose no more than the damaged packet.
#include <gtest/gtest.h>

#include <random>

#include "input/demux.h"
#include "input/stream_builder.h"

namespace {

using namespace input_test;

// Feeds program streams with wrong or truncated lengths to the demultiplexer along two paths. One
// calls next_video_packet directly until bits.exhausted is set; the other goes through
// init_bitstream and next_start_code until file_set.end_of_data is set. Both run the same list of
// streams under a watchdog and check the read position in bits afterwards. A separate test covers
// packets whose flags announce a PTS that their header has no room for, checking the video payload
// bounds and the PTS fields of demux.
class DemuxDamageTest : public ReaderFixture {};

struct DamageCase {
    // Becomes the suffix of the test name, so it must be unique in the list and made of letters,
    // digits or underscores only.
    const char* name;
    Bytes stream;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DamageCase; without it a failure would dump the raw bytes of the struct.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DemuxDamagedStreamTest : public DemuxDamageTest, public ::testing::WithParamInterface<DamageCase> {};

// The intact payload placed behind the damage in many of the streams.
const Bytes V = payload(200, 8);

// Every return: the read pointer on the data (never before the buffer, at
// most a header's length beyond it) and a payload of at most one packet.
TEST_P(DemuxDamagedStreamTest, EveryReturnLeavesAPayloadInsideTheData) {
    use_bytes(GetParam().stream, 1);
    struct Seen {
        std::int64_t rd, end;
    };
    std::vector<Seen> seen;
    run_with_watchdog(
        [&] {
            // The watchdog covers a single call that does not return; the limit of 64 covers calls
            // that return without ever reaching the end. The return that sets exhausted is
            // recorded too, so it must meet the same bounds.
            for (int i = 0; i < 64 && !bits.exhausted; ++i) {
                next_video_packet();
                seen.push_back({bits.rd, bits.packet_end});
            }
        },
        "next_video_packet");
    EXPECT_TRUE(bits.exhausted) << "64 returns on a stream of a few sectors";
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("return " + std::to_string(i));
        EXPECT_GE(seen[i].rd, 0);
        // The header data length is a single byte, hence the 255.
        EXPECT_LE(seen[i].rd, SECTOR_SIZE + 255);
        EXPECT_GT(seen[i].end - seen[i].rd, 0);
        // The largest value a 16-bit packet length can hold.
        EXPECT_LE(seen[i].end - seen[i].rd, 65535);
    }
}

// The same stream under the reader, as the header search uses it: it ends at
// the end of the data.
TEST_P(DemuxDamagedStreamTest, StartCodeSearchThroughTheReaderEnds) {
    use_bytes(GetParam().stream, 1);
    run_with_watchdog(
        [] {
            init_bitstream();
            for (long i = 0; i < 10'000'000 && !file_set.end_of_data; ++i) {
                next_start_code();
                // Steps off the prefix just found; otherwise the next search would stop at the
                // same place again.
                skip_bits(8);
                // Leaves at once on a negative position, so that the check below reports it
                // instead of the loop reading on from before the buffer.
                if (bits.rd < 0) return;
            }
        },
        "the start-code search");
    EXPECT_EQ(file_set.end_of_data, 1);
    EXPECT_GE(bits.rd, 0);
    EXPECT_LE(bits.rd, SECTOR_SIZE);
}

// The arguments of pes_as_given are taken as they are, so lengths can contradict each other. In
// the first case the packet length is 10 but the header data length is 200: with the 3 fixed bytes
// the header would end 193 bytes beyond its packet.
INSTANTIATE_TEST_SUITE_P(
    DemuxDamage, DemuxDamagedStreamTest,
    ::testing::Values(
        DamageCase{"HeaderLongerThanVideoPacket",
                   pad_to_sector(pack_header() + pes_as_given(0xE0, 10, 0x81, 0x80, 200, pts_bytes(1) + payload(5, 1)) +
                                 video_pes(V))},
        DamageCase{"HeaderLongerThanAudioPackets",
                   pad_to_sector(pack_header() + pes_as_given(0xBD, 6, 0x81, 0x80, 250, pts_bytes(1) + bytes({0x80})) +
                                 pes_as_given(0xC0, 4, 0x81, 0x00, 255, payload(20, 2)) + video_pes(V))},
        DamageCase{"PtsFlagWithShortHeader",
                   pad_to_sector(pack_header() + pes_as_given(0xE0, 3 + 2 + 50, 0x81, 0x80, 2, payload(52, 3)) +
                                 pes_as_given(0xBD, 4 + 1 + 30, 0x81, 0xC0, 1, bytes({0x44, 0x80}) + payload(30, 4)) +
                                 pes_as_given(0xC3, 3 + 0 + 20, 0x81, 0x80, 0, payload(20, 5)) + video_pes(V))},
        DamageCase{"ZeroPacketLengths",
                   pad_to_sector(pack_header() + raw_packet(0xE0, Bytes()) + raw_packet(0xBD, Bytes()) +
                                 raw_packet(0xC0, Bytes()) + raw_packet(0xBF, Bytes()) + padding(0) + video_pes(V) +
                                 start_code(0xE0) + be16(0) + bytes({0x81, 0x80, 0x05}))},
        DamageCase{"MaximalLengthsPastTheEnd",
                   pad_to_sector(pack_header() + pes_as_given(0xE0, 0xFFFF, 0x81, 0x80, 0xFF, payload(100, 6))) +
                       pack_header() + start_code(0xBE) + be16(0xFFFF)},
        DamageCase{"TruncatedInsideAVideoPacket", pack_header() + video_pes(V) + video_pes(payload(2000, 7)).substr(0, 120)},
        DamageCase{"TruncatedInsideAHeader", pack_header() + video_pes(V) + start_code(0xE0) + be16(40) + bytes({0x81})},
        DamageCase{"PackCodeThenGarbage", start_code(0xBA) + random_bytes(3 * SECTOR_SIZE + 500, 5)},
        DamageCase{"GarbageWithManyStartCodes",
                   [] {
                       Bytes s = pack_header();
                       std::mt19937 rng(17);
                       while (s.size() < 4 * SECTOR_SIZE) {
                           // Codes 0xB0 to 0xFF, so pack, padding, audio and video codes all turn
                           // up, with random bytes where their lengths belong.
                           s += start_code(0xB0 + static_cast<int>(rng() % 0x50));
                           s += random_bytes(rng() % 40, static_cast<unsigned>(s.size()));
                       }
                       return s;
                   }()},
        DamageCase{"NoVideoAtAll",
                   pad_to_sector(pack_header() + nav_packet(1, 1, 100) + nav_packet(1, 2, 100) +
                                 private1(0x80, payload(900, 9), 300)) +
                       pad_to_sector(pack_header() + pes(0xC0, payload(1500, 10), 400)) +
                       pad_to_sector(pack_header() + padding(2000))},
        DamageCase{"EmptyFile", Bytes()}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// A header too short for the PTS its flags announce holds no PTS: reading one
// would eat into the payload, or past the end of an audio packet into the
// packet behind it.
TEST_F(DemuxDamageTest, PtsFlagWithShortHeaderReadsNoPts) {
    // A PTS takes five bytes, so 0 to 4 are all the lengths that are too short.
    for (int h = 0; h < 5; ++h) {
        SCOPED_TRACE("header data length " + std::to_string(h));
        reset_engine_state();
        const Bytes audio_body = Bytes(static_cast<std::size_t>(h), '\xFF') + bytes({0x80, 1, 0, 1}) + payload(60, 1);
        const Bytes stream = pack_header() +
            pes_as_given(0xBD, 3 + static_cast<int>(audio_body.size()), 0x81, 0x80, h, audio_body) +
            pes_as_given(0xC0, 3 + h + 40, 0x81, 0x80, h, Bytes(static_cast<std::size_t>(h), '\xFF') + payload(40, 2)) +
            pes_as_given(0xE0, 3 + h + 300, 0x81, 0x80, h,
                         Bytes(static_cast<std::size_t>(h), '\xFF') + V + payload(100, 3));
        // Distinct marker values, set after the reset; they must survive both audio packets and
        // the video packet, which the single call below passes through.
        demux.audio_pts = 5;
        demux.video_pts = 6;
        use_bytes(pad_to_sector(stream), 1);
        next_video_packet();
        // The packet length is 3 + h + 300, so 300 bytes remain for every h once the fixed bytes
        // and the h header bytes are gone. With h = 2, taking a five-byte PTS would eat 3 bytes of
        // V.
        EXPECT_EQ(bits.packet_end - bits.rd, static_cast<std::int64_t>(V.size() + 100));
        EXPECT_EQ(Bytes(reinterpret_cast<const char*>(bits.buffer) + bits.rd, V.size()), V);
        EXPECT_EQ(demux.audio_pts, 5u);
        EXPECT_EQ(demux.video_pts, 6u);
    }
}

}  // namespace
