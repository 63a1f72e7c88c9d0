#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>

#include "input/bitstream.h"
#include "input/stream_builder.h"

namespace {

using namespace input_test;

class BitReaderTest : public ReaderFixture {};

// The stream seen one bit at a time: the reference the window is checked against.
struct ReferenceBits {
    const Bytes& data;
    std::size_t pos = 0;  // in bits
    std::uint32_t peek(int n) const {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const std::size_t p = pos + static_cast<std::size_t>(i);
            v = (v << 1) | ((static_cast<std::uint8_t>(data[p / 8]) >> (7 - p % 8)) & 1u);
        }
        return v;
    }
};

TEST_F(BitReaderTest, ReadOf32BitsWithAWholeWordLeftTakesThatWord) {
    start_reader(bytes({0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}) + Bytes(64, '\x55'),
                 0);
    ASSERT_EQ(bits.bits_left(), 32);
    EXPECT_EQ(read_bits(32), 0xDEADBEEFu);
    EXPECT_EQ(bits.bits_left(), 32);
    EXPECT_EQ(read_bits(32), 0x01234567u);
    EXPECT_EQ(bits.bits_left(), 32);
    EXPECT_EQ(peek_bits(32), 0x89ABCDEFu);
}

TEST_F(BitReaderTest, ByteAlignMovesToTheNextByteBoundaryOnly) {
    const Bytes data = random_bytes(256, 7);
    // Bits consumed before the alignment; 0 and 32 leave 32 bits of a word,
    // 27 leaves 5.
    for (int consumed : {0, 27, 32, 1, 8, 13, 24, 31, 33, 60, 64}) {
        SCOPED_TRACE("consumed " + std::to_string(consumed));
        reset_engine_state();
        start_reader(data, 0);
        for (int left = consumed; left > 0; left -= 16) skip_bits(left < 16 ? left : 16);
        const int bits_left_before = bits.bits_left();
        byte_align();
        const int aligned = (consumed + 7) / 8;
        if (bits_left_before == 32 || bits_left_before == 5) {
            EXPECT_EQ(bits.bits_left(), 32) << "from " << bits_left_before << " bits left";
        }
        EXPECT_EQ(bits.bits_left() % 8, 0);
        ReferenceBits ref{data, static_cast<std::size_t>(aligned) * 8};
        EXPECT_EQ(peek_bits(32), ref.peek(32));
    }
}

// Every operation against the one-bit-at-a-time reference over several
// sectors, so requests straddle both the word boundary and the sector refills.
TEST_F(BitReaderTest, RandomRequestsMatchAReferenceReader) {
    const Bytes data = random_bytes(5 * SECTOR_SIZE + 777, 2024);
    start_reader(data, 0);
    ReferenceBits ref{data};
    std::mt19937 rng(99);
    const std::size_t limit = (data.size() - 16) * 8;
    int ops = 0;
    while (ref.pos + 64 < limit) {
        const int n = 1 + static_cast<int>(rng() % 32);
        const int op = static_cast<int>(rng() % 10);
        SCOPED_TRACE("op " + std::to_string(ops) + " kind " + std::to_string(op) + " n " + std::to_string(n) +
                     " at bit " + std::to_string(ref.pos));
        if (op < 3) {
            ASSERT_EQ(peek_bits(n), ref.peek(n));
        } else if (op < 7) {
            ASSERT_EQ(read_bits(n), ref.peek(n));
            ref.pos += static_cast<std::size_t>(n);
        } else if (op < 9) {
            skip_bits(n);
            ref.pos += static_cast<std::size_t>(n);
        } else {
            byte_align();
            ref.pos = (ref.pos + 7) / 8 * 8;
        }
        ASSERT_GE(bits.bits_left(), 1);
        ASSERT_LE(bits.bits_left(), 32);
        ++ops;
    }
    EXPECT_GT(ops, 2000);
}

// Elementary stream: every byte read from the files is video, one sector at a time.
// The start-code search moves on by three bytes where it can; it must still
// stop at every prefix a byte-by-byte search stops at, overlapping runs of
// zeros and prefixes straddling words and sectors included.
TEST_F(BitReaderTest, StartCodeSearchStopsAtEveryPrefix) {
    std::mt19937 rng(77);
    Bytes data(3 * SECTOR_SIZE + 333, '\0');
    const unsigned char alphabet[] = {0, 0, 0, 1, 1, 2, 0xFF, 0xB3};
    for (auto& c : data) c = static_cast<char>(alphabet[rng() % 8]);
    std::vector<std::size_t> expected;
    for (std::size_t p = 0; p + 3 < data.size() - 16; ++p)
        if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) expected.push_back(p);
    ASSERT_GT(expected.size(), 200u);
    start_reader(data, 0);
    std::size_t consumed = 0;  // bytes
    for (std::size_t k = 0; k < expected.size(); ++k) {
        next_start_code();
        const ReferenceBits ref{data, expected[k] * 8};
        ASSERT_EQ(peek_bits(32), ref.peek(32)) << "prefix " << k << " at byte " << expected[k];
        // Where the reader stands, from the bytes it fetched and still holds.
        consumed = static_cast<std::size_t>(bits.sectors_read - 1) * SECTOR_SIZE + static_cast<std::size_t>(bits.rd) -
            static_cast<std::size_t>(bits.available / 8);
        ASSERT_EQ(consumed, expected[k]) << "prefix " << k;
        skip_bits(8);
    }
}

TEST_F(BitReaderTest, ElementaryStreamCountsWholeSectorsAsVideoPayload) {
    const Bytes data = random_bytes(6 * SECTOR_SIZE, 3);
    start_reader(data, 0);
    EXPECT_EQ(bits.video_payload_count, SECTOR_SIZE);
    std::size_t consumed = 0;
    for (std::size_t target : {std::size_t(100), std::size_t(2036), std::size_t(2040), std::size_t(2044),
                               std::size_t(4088), std::size_t(4092), std::size_t(5 * SECTOR_SIZE)}) {
        while (consumed < target) {
            skip_bits(32);
            consumed += 4;
        }
        SCOPED_TRACE("consumed " + std::to_string(consumed));
        const std::int64_t sectors = tell_file(0) / SECTOR_SIZE;
        EXPECT_EQ(tell_file(0) % SECTOR_SIZE, 0);
        EXPECT_EQ(bits.video_payload_count, SECTOR_SIZE * sectors);
        // The window (two words) lies inside the sectors read.
        EXPECT_GE(sectors * SECTOR_SIZE, static_cast<std::int64_t>(consumed + 8));
        EXPECT_LT(sectors * SECTOR_SIZE, static_cast<std::int64_t>(consumed + 8 + SECTOR_SIZE));
    }
}

// A set whose last file ends inside a sector: the end of the data is flagged,
// and past it the reader delivers sequence-end codes, never bytes reread from
// the last file.
TEST_F(BitReaderTest, PastTheEndOfTheDataOnlySequenceEndCodesAreDelivered) {
    const std::string dir = test::temp_dir();
    const Bytes first = random_bytes(SECTOR_SIZE, 11);
    const Bytes last = random_bytes(3000, 12);
    test::write_file(dir + "/a_1.m2v", first);
    test::write_file(dir + "/a_2.m2v", last);
    use_files({dir + "/a_1.m2v", dir + "/a_2.m2v"}, 0);
    init_bitstream();
    EXPECT_EQ(read_bytes(SECTOR_SIZE), first);
    EXPECT_EQ(file_set.current, 1);
    EXPECT_EQ(file_set.end_of_data, 0);
    EXPECT_EQ(file_set.file_base, SECTOR_SIZE);
    EXPECT_EQ(read_bytes(last.size()), last);
    EXPECT_EQ(file_set.end_of_data, 1);
    EXPECT_EQ(file_set.current, 1);
    EXPECT_EQ(bits.byte_count, 3000 - SECTOR_SIZE) << "the byte count stays what the read delivered";
    Bytes end_codes;
    while (end_codes.size() < SECTOR_SIZE - (3000 - SECTOR_SIZE) + SECTOR_SIZE) end_codes += Bytes("\0\0\1\xB7", 4);
    EXPECT_EQ(read_bytes(end_codes.size()), end_codes) << "the rest of the sector, and the sector after it";
}

// Files shorter than the rest of a sector: the sector goes on with the next
// file, so the set still reads as the concatenation of its files.
TEST_F(BitReaderTest, ShortFilesKeepTheSetOrder) {
    const std::string dir = test::temp_dir();
    const Bytes parts[] = {random_bytes(2000, 21), random_bytes(10, 22), Bytes(), random_bytes(5000, 23)};
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        paths.push_back(dir + "/part_" + std::to_string(i + 1) + ".m2v");
        test::write_file(paths.back(), parts[i]);
    }
    use_files(paths, 0);
    init_bitstream();
    EXPECT_EQ(read_bytes(2010 + 3000), parts[0] + parts[1] + parts[3].substr(0, 3000));
    EXPECT_EQ(file_set.current, 3);
    EXPECT_EQ(file_set.file_base, 2010);
    EXPECT_EQ(file_set.end_of_data, 0);
    EXPECT_EQ(read_bytes(2000), parts[3].substr(3000));
    EXPECT_EQ(file_set.end_of_data, 1);
}

// A last file shorter than the sector cannot complete it even from its start;
// what is missing must not be the bytes a previous sector (or set) left in the
// buffer.
TEST_F(BitReaderTest, NoLeftoverBytesStandInForData) {
    std::memset(bits.buffer, 0xAB, sizeof bits.buffer);
    const Bytes data(100, '\x11');
    start_reader(data, 0);
    const Bytes sector = read_bytes(SECTOR_SIZE);
    EXPECT_EQ(file_set.end_of_data, 1);
    EXPECT_EQ(sector.substr(0, 104), data + Bytes("\0\0\1\xB7", 4)) << "the file, then sequence-end codes";
    EXPECT_EQ(sector.find('\xAB'), Bytes::npos);
}

// Past the end the reader delivers sequence-end codes, so a search for a start
// code ends even in data that holds none, and it ends there.
TEST_F(BitReaderTest, StartCodeSearchEndsOnInputWithoutStartCodes) {
    for (int program_stream : {0, 1}) {
        SCOPED_TRACE(program_stream ? "program stream" : "elementary stream");
        reset_engine_state();
        const Bytes data =
            program_stream ? pad_to_sector(pack_header() + video_pes(payload(1500, 1))) : payload(5000, 2);
        use_bytes(data, program_stream);
        run_with_watchdog(
            [] {
                init_bitstream();
                next_start_code();
            },
            "next_start_code");
        EXPECT_EQ(file_set.end_of_data, 1);
        EXPECT_TRUE(at_end_of_input());
        EXPECT_EQ(peek_bits(32), 0x000001B7u);
    }
}

// Program stream: a start code whose bytes are spread over two video packets
// (with audio, padding and a pack header in between, in the next sector) is
// seen as if the payloads were contiguous.
TEST_F(BitReaderTest, StartCodeSplitOverTwoVideoPacketsIsFound) {
    const Bytes code = start_code(0xB3);
    for (int split = 1; split <= 3; ++split) {
        SCOPED_TRACE("split after " + std::to_string(split) + " bytes");
        reset_engine_state();
        const Bytes head = payload(700 + split, split);
        const Bytes tail = payload(900, split + 5);
        const Bytes stream = pad_to_sector(pack_header() + video_pes(head + code.substr(0, split), 1000) +
                                           private1(0x80, payload(300, 9), 2000)) +
            pad_to_sector(pack_header() + padding(17) + video_pes(code.substr(split) + tail, 4000)) +
            pad_to_sector(pack_header() + video_pes(payload(200, 4)));
        start_reader(stream, 1);
        EXPECT_EQ(read_bytes(100), head.substr(0, 100));
        next_start_code();
        EXPECT_EQ(peek_bits(32), 0x000001B3u);
        EXPECT_EQ(read_bits(32), 0x000001B3u);
        EXPECT_EQ(read_bytes(tail.size()), tail);
        EXPECT_EQ(bits.video_payload_count, static_cast<std::int64_t>(head.size() + code.size() + tail.size() + 200));
    }
}

}  // namespace
