#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>

#include "input/bitstream.h"
#include "input/stream_builder.h"

namespace {

using namespace input_test;

// Everything of the reader, the file set and the demultiplexer that later
// reads depend on.
struct ReaderState {
    std::uint64_t window;
    int available;
    std::int64_t rd, packet_end;
    int byte_count;
    std::int64_t sectors_read, video_payload_count, refills_after_end;
    bool exhausted;
    std::int64_t end_sector;
    int end_bytes;
    int current_file;
    std::int64_t file_position;
    int end_of_data;
    std::uint32_t accumulator;
    std::int32_t packet_length, remaining;
    bool operator==(const ReaderState&) const = default;
};

ReaderState reader_state() {
    return {bits.window,
            bits.available,
            bits.rd,
            bits.packet_end,
            bits.byte_count,
            bits.sectors_read,
            bits.video_payload_count,
            bits.refills_after_end,
            bits.exhausted,
            bits.end_sector,
            bits.end_bytes,
            file_set.current,
            tell_file(file_set.current),
            file_set.end_of_data,
            demux.accumulator,
            demux.packet_length,
            demux.remaining};
}

std::ostream& operator<<(std::ostream& os, const ReaderState& s) {
    return os << "{window " << std::hex << s.window << std::dec << " available " << s.available << " rd " << s.rd
              << " packet_end " << s.packet_end << " byte_count " << s.byte_count << " sectors " << s.sectors_read
              << " video " << s.video_payload_count << " refills " << s.refills_after_end << " exhausted "
              << s.exhausted << " end " << s.end_sector << "/" << s.end_bytes << " file " << s.current_file << "@"
              << s.file_position << " eod " << s.end_of_data << " demux " << s.accumulator << "/" << s.packet_length
              << "/" << s.remaining << "}";
}

// The gather by its definition, one byte at a time through the ordinary
// operations: what gather_slices must match.
void reference_gather(SliceGather& g, std::size_t cap) {
    g.bytes.clear();
    g.starts.clear();
    g.terminated = false;
    byte_align();
    while (peek_bits(24) != 0x000001) skip_bits(8);
    for (;;) {
        const std::uint32_t code = peek_bits(32);
        for (int i = 0; i < 4; ++i) g.bytes.push_back(static_cast<std::uint8_t>(code >> (24 - 8 * i)));
        if ((code & 0xFF) == 0 || (code & 0xFF) > 0xAF) {
            g.terminated = true;
            break;
        }
        g.starts.push_back(static_cast<std::uint32_t>(g.bytes.size() - 4));
        for (int i = 0; i < 4; ++i) skip_bits(8);
        bool last_nonzero = true, stopped = false;
        for (;;) {
            if (last_nonzero && g.bytes.size() >= cap) {
                stopped = true;
                break;
            }
            if (peek_bits(24) == 0x000001) break;
            const std::uint32_t b = peek_bits(8);
            g.bytes.push_back(static_cast<std::uint8_t>(b));
            skip_bits(8);
            last_nonzero = b != 0;
        }
        if (stopped) break;
    }
    g.valid = g.bytes.size();
    for (int i = 0; i < 4; ++i) g.bytes.insert(g.bytes.end(), {0x00, 0x00, 0x01, 0xB7});
}

using GatherFunction = void (*)(SliceGather&, std::size_t);

struct GatherStep {
    SliceGather g;
    ReaderState state;
    std::vector<std::uint32_t> read_after;
};

constexpr std::size_t NO_CAP = std::numeric_limits<std::size_t>::max();

Bytes random_bytes(std::size_t n, std::mt19937& rng) {
    Bytes b(n, '\0');
    for (auto& c : b) c = static_cast<char>(rng() & 0xFF);
    return b;
}

// Bytes drawn from a few values, zeros and ones most: prefixes everywhere,
// overlapping ones (00 00 00 01) and runs of zeros, code bytes of slices and
// of other start codes.
Bytes dense_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    const unsigned char alphabet[] = {0, 0, 0, 0, 1, 1, 1, 2, 0x47, 0xAF, 0xB0, 0xB3, 0xFF};
    Bytes b(n, '\0');
    for (auto& c : b) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    return b;
}

// Pictures of slices of random bytes, some long, with runs of zeros (some
// longer than a sector; ending in a prefix or in other bytes); start codes
// are then laid over every sector end, beginning 0 to 4 bytes before it. No
// start code at the end.
Bytes slice_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const int kind = static_cast<int>(rng() % 10);
        if (kind == 0) {
            b += start_code(rng() % 2 ? 0x00 : 0xB3) + random_bytes(rng() % 12, rng);
        } else if (kind < 4) {
            const std::size_t zeros = kind == 3 ? 100 + rng() % 4000 : 1 + rng() % 40;
            b += Bytes(zeros, '\0') + (rng() % 2 ? bytes({1, 1 + static_cast<int>(rng() % 0xAF)}) : bytes({0x80}));
        } else {
            b += start_code(1 + static_cast<int>(rng() % 0xAF)) +
                random_bytes(rng() % 8 == 0 ? 2000 + rng() % 5000 : rng() % 300, rng);
        }
    }
    b.resize(n);
    for (std::size_t end = SECTOR_SIZE, i = 0; end + 4 < n; end += SECTOR_SIZE, ++i)
        b.replace(end - i % 5, 4, start_code(i % 3 ? static_cast<int>(1 + i % 0xAF) : 0xB8));
    return b;
}

// A program stream carrying `video`: video packets of random sizes with
// audio, padding and pack headers between them, some packs filled to a
// sector, some video packets running over a sector's end.
Bytes program_stream_of(const Bytes& video, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes s;
    for (std::size_t at = 0; at < video.size();) {
        const std::size_t n = std::min<std::size_t>(video.size() - at, 1 + rng() % 1900);
        Bytes pack = pack_header();
        if (rng() % 3 == 0) pack += private1(0x80, payload(1 + rng() % 300, static_cast<int>(at)), 90000);
        pack += video_pes(video.substr(at, n), rng() % 2 ? std::optional<std::uint64_t>(at) : std::nullopt);
        if (rng() % 4 == 0) pack += pes(0xC0, payload(1 + rng() % 200, 3));
        if (rng() % 4 == 0) pack += padding(static_cast<int>(rng() % 100));
        s += rng() % 2 ? pad_to_sector(pack) : pack;
        at += n;
    }
    return pad_to_sector(s);
}

::testing::AssertionResult same_gather(const SliceGather& a, const SliceGather& b) {
    if (a.valid != b.valid || a.terminated != b.terminated)
        return ::testing::AssertionFailure()
            << "valid " << a.valid << " / " << b.valid << ", terminated " << a.terminated << " / " << b.terminated;
    if (a.starts != b.starts) return ::testing::AssertionFailure() << "slice starts differ";
    if (a.bytes != b.bytes) {
        const auto d = std::mismatch(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
        return ::testing::AssertionFailure() << "bytes differ from offset " << (d.first - a.bytes.begin()) << " (sizes "
                                             << a.bytes.size() << " / " << b.bytes.size() << ")";
    }
    return ::testing::AssertionSuccess();
}

class GatherTest : public ReaderFixture {
protected:
    // Gathers over the whole input, caps drawn at random, a few bits read
    // before each gather (so that it starts off a byte boundary too) and
    // after it; on to the sequence-end codes after the end of the input.
    std::vector<GatherStep> gather_through(GatherFunction gather, const Bytes& data, int program_stream, unsigned seed,
                                           std::size_t max_cap) {
        reset_engine_state();
        start_reader(data, program_stream);
        std::mt19937 rng(seed);
        std::vector<GatherStep> steps;
        SliceGather g;
        for (int step = 0; step < 20000; ++step) {
            GatherStep s;
            if (rng() % 3 == 0) s.read_after.push_back(read_bits(1 + static_cast<int>(rng() % 12)));
            const std::size_t cap = rng() % 4 == 0 ? NO_CAP : rng() % (max_cap + 1);
            gather(g, cap);
            s.g = g;
            s.state = reader_state();
            for (int i = 0; i < 3; ++i) s.read_after.push_back(read_bits(1 + static_cast<int>(rng() % 32)));
            steps.push_back(std::move(s));
            if (bits.exhausted) break;
        }
        GatherStep last;
        for (int i = 0; i < 100; ++i) last.read_after.push_back(read_bits(8));
        last.state = reader_state();
        steps.push_back(std::move(last));
        return steps;
    }

    void expect_gathers_match_reference(const Bytes& data, int program_stream, unsigned seed, std::size_t max_cap) {
        std::vector<GatherStep> fast, slow;
        run_with_watchdog([&] { fast = gather_through(gather_slices, data, program_stream, seed, max_cap); },
                          "gather_slices");
        slow = gather_through(reference_gather, data, program_stream, seed, max_cap);
        ASSERT_EQ(fast.size(), slow.size());
        ASSERT_TRUE(fast.back().state.exhausted) << "the gathers reached the sequence-end codes";
        for (std::size_t i = 0; i < fast.size(); ++i) {
            SCOPED_TRACE("gather " + std::to_string(i));
            ASSERT_TRUE(same_gather(fast[i].g, slow[i].g));
            ASSERT_EQ(fast[i].state, slow[i].state);
            ASSERT_EQ(fast[i].read_after, slow[i].read_after);
        }
    }
};

TEST_F(GatherTest, CopiesSlicesUpToTheFirstOtherStartCode) {
    // A byte, then a prefix after a run of zeros; a slice whose data ends in
    // a zero before an overlapping prefix; a slice; a sequence header code.
    const Bytes data = bytes({0xAA, 0x00, 0x00, 0x00, 0x01, 0x05, 0x11, 0x22, 0x00, 0x00, 0x00, 0x01, 0x07, 0x33, 0x00,
                              0x00, 0x01, 0xB3, 0x44}) +
        Bytes(200, '\x55');
    const std::vector<std::uint8_t> copied = {0x00, 0x00, 0x01, 0x05, 0x11, 0x22, 0x00, 0x00,
                                              0x00, 0x01, 0x07, 0x33, 0x00, 0x00, 0x01, 0xB3};
    struct Case {
        std::size_t cap;
        std::size_t valid;
        std::vector<std::uint32_t> starts;
        bool terminated;
        std::uint32_t next_word;  // what the reader delivers afterwards
    };
    const Case cases[] = {
        {NO_CAP, 16, {0, 7}, true, 0x000001B3},
        {16, 16, {0, 7}, true, 0x000001B3},
        {0, 4, {0}, false, 0x11220000},  // right after the first slice start code
        {5, 5, {0}, false, 0x22000000},
        {6, 6, {0}, false, 0x00000001},
        // The zero after 22 is no stop point; the next one is right after the
        // start code that follows.
        {7, 11, {0, 7}, false, 0x33000001},
        {12, 12, {0, 7}, false, 0x000001B3},
    };
    SliceGather g;
    for (const Case& c : cases) {
        SCOPED_TRACE("cap " + std::to_string(c.cap));
        reset_engine_state();
        start_reader(data, 0);
        gather_slices(g, c.cap);
        EXPECT_EQ(g.valid, c.valid);
        EXPECT_EQ(g.starts, c.starts);
        EXPECT_EQ(g.terminated, c.terminated);
        std::vector<std::uint8_t> expected(copied.begin(), copied.begin() + static_cast<std::ptrdiff_t>(c.valid));
        for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {0x00, 0x00, 0x01, 0xB7});
        EXPECT_EQ(g.bytes, expected);
        EXPECT_EQ(read_bits(32), c.next_word);
    }

    // A picture without slices: only the start code that ends it, left unread.
    reset_engine_state();
    start_reader(bytes({0x12, 0x00, 0x00, 0x01, 0x00, 0x34}) + Bytes(100, '\x55'), 0);
    skip_bits(3);
    const std::uint8_t* storage = g.bytes.data();
    gather_slices(g, NO_CAP);
    EXPECT_EQ(g.valid, 4u);
    EXPECT_TRUE(g.starts.empty());
    EXPECT_TRUE(g.terminated);
    EXPECT_EQ(g.bytes.size(), 4 + GATHER_PADDING);
    EXPECT_EQ(g.bytes.data(), storage) << "the storage is kept";
    EXPECT_EQ(read_bits(32), 0x00000100u);
    EXPECT_EQ(read_bits(8), 0x34u);
}

// The gather against the byte-at-a-time reference: same copies and the same
// reader state after every gather, and the same reads after it, over whole
// inputs and on to the sequence-end codes after their end.
TEST_F(GatherTest, MatchesTheOneByteAtATimeReference) {
    struct Case {
        const char* name;
        Bytes data;
        int program_stream;
        std::size_t max_cap;
    };
    const Case cases[] = {
        {"dense prefixes", dense_bytes(5 * SECTOR_SIZE + 333, 1), 0, 300},
        {"slices over sector ends", slice_bytes(12 * SECTOR_SIZE + 100, 2), 0, 12000},
        {"slices, small caps", slice_bytes(6 * SECTOR_SIZE, 3), 0, 200},
        {"program stream, dense prefixes", program_stream_of(dense_bytes(4 * SECTOR_SIZE, 4), 5), 1, 300},
        {"program stream, slices", program_stream_of(slice_bytes(14 * SECTOR_SIZE, 6), 7), 1, 12000},
        {"no start code after the first", bytes({0, 0, 1, 9}) + payload(3 * SECTOR_SIZE + 5, 8), 0, 5000},
        {"program stream, no start code after the first",
         program_stream_of(bytes({0, 0, 1, 9}) + payload(3 * SECTOR_SIZE, 9), 10), 1, 5000},
        {"elementary stream file", test::read_file(test::fixture("es_ntsc.m2v")), 0, 20000},
        {"DVD program stream file", test::read_file(test::fixture("dvd_nav.vob")), 1, 20000},
    };
    for (const Case& c : cases) {
        for (unsigned seed : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            expect_gathers_match_reference(c.data, c.program_stream, seed, c.max_cap);
        }
    }
}

// A watched gathering, for a reader of the copy on another thread: each
// piece told as copied lies in the copy as it ends, the storage moves only
// after `moving` was told, and the gathering itself is that of an unwatched
// one (the same copies and reader states).
TEST_F(GatherTest, TellsItsWatchWhatIsCopiedAndBeforeItsStorageMoves) {
    struct Watcher {
        const SliceGather* g = nullptr;
        const std::uint8_t* storage = nullptr;  // where the copy was when last told
        std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> told;  // the bytes, as told
        bool announced = false;
        int moves = 0, unannounced = 0;
        void look() {
            if (g->bytes.data() != storage && !announced) ++unannounced;
            storage = g->bytes.data();
            announced = false;
        }
    };
    const struct {
        const char* name;
        Bytes data;
        int program_stream;
    } cases[] = {
        {"slices over sector ends", slice_bytes(12 * SECTOR_SIZE + 100, 2), 0},
        {"program stream, slices", program_stream_of(slice_bytes(14 * SECTOR_SIZE, 6), 7), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GatherStep> plain;
        reset_engine_state();
        start_reader(c.data, c.program_stream);
        for (SliceGather g; !bits.exhausted && plain.size() < 5000;) {
            gather_slices(g, NO_CAP);
            plain.push_back(GatherStep{g, reader_state(), {}});
            skip_bits(32);
        }
        reset_engine_state();
        start_reader(c.data, c.program_stream);
        SliceGather g;
        Watcher w;
        w.g = &g;
        g.watch.data = &w;
        g.watch.progress = [](void* data, std::size_t copied) {
            Watcher& w = *static_cast<Watcher*>(data);
            w.look();
            w.told.emplace_back(copied, std::vector<std::uint8_t>(w.g->bytes.begin(),
                                                                  w.g->bytes.begin() + static_cast<std::ptrdiff_t>(copied)));
        };
        g.watch.moving = [](void* data) {
            Watcher& w = *static_cast<Watcher*>(data);
            ++w.moves;
            w.told.clear();  // nothing read before stays
            w.announced = true;
        };
        int pieces = 0;
        for (const GatherStep& expected : plain) {
            w.told.clear();
            w.storage = g.bytes.data();
            w.announced = false;
            gather_slices(g, NO_CAP);
            w.look();
            ASSERT_EQ(w.unannounced, 0) << "the storage moved untold";
            ASSERT_TRUE(g.bytes == expected.g.bytes && g.starts == expected.g.starts && g.valid == expected.g.valid);
            ASSERT_EQ(reader_state(), expected.state);
            std::size_t last = 0;
            for (const auto& [copied, piece] : w.told) {
                ASSERT_GE(copied, last);
                ASSERT_LE(copied, g.valid);
                ASSERT_TRUE(std::equal(piece.begin(), piece.end(), g.bytes.begin())) << "a piece told changed";
                last = copied;
                ++pieces;
            }
            skip_bits(32);
        }
        EXPECT_GT(pieces, 0);
        EXPECT_GT(w.moves, 0);
    }
}

// The start-code search against the byte-by-byte search it stands for: the
// same reader state at every start code (refills, packet changes and the
// demultiplexer's work on the way included) and the same reads after it.
class StartCodeSearchTest : public ReaderFixture {
protected:
    using Search = void (*)();

    static void byte_by_byte() {
        byte_align();
        while (peek_bits(24) != 0x000001) skip_bits(8);
    }
    // Past slice start codes: stopping at each and beginning again after it,
    // until the input has ended.
    static void byte_by_byte_past_slices() {
        for (;;) {
            byte_by_byte();
            if (file_set.end_of_data || !is_slice_code(peek_bits(32) & 0xFF)) return;
            skip_bits(32);
        }
    }

    // Searches over the whole input and on to the sequence-end codes after
    // it, a few bits read before each search (so that it starts off a byte
    // boundary too) and after it.
    std::vector<std::pair<ReaderState, std::vector<std::uint32_t>>> search_through(Search search, const Bytes& data,
                                                                                   int program_stream, unsigned seed) {
        reset_engine_state();
        start_reader(data, program_stream);
        std::mt19937 rng(seed);
        std::vector<std::pair<ReaderState, std::vector<std::uint32_t>>> steps;
        for (int step = 0; step < 40000 && !bits.exhausted; ++step) {
            std::vector<std::uint32_t> reads;
            if (rng() % 3 == 0) reads.push_back(read_bits(1 + static_cast<int>(rng() % 12)));
            search();
            ReaderState state = reader_state();
            reads.push_back(demux.audio_pts);
            reads.push_back(read_bits(32));
            if (rng() % 2) reads.push_back(read_bits(1 + static_cast<int>(rng() % 32)));
            steps.emplace_back(state, std::move(reads));
        }
        steps.emplace_back(reader_state(), std::vector<std::uint32_t>{});
        return steps;
    }
};

TEST_F(StartCodeSearchTest, StopsWhereTheByteByByteSearchStops) {
    struct Case {
        const char* name;
        Bytes data;
        int program_stream;
    };
    const Case cases[] = {
        {"dense prefixes", dense_bytes(5 * SECTOR_SIZE + 333, 11), 0},
        {"slices over sector ends", slice_bytes(12 * SECTOR_SIZE + 100, 12), 0},
        {"program stream, dense prefixes", program_stream_of(dense_bytes(4 * SECTOR_SIZE, 13), 14), 1},
        {"program stream, slices", program_stream_of(slice_bytes(14 * SECTOR_SIZE, 15), 16), 1},
        {"no start code after the first", bytes({0, 0, 1, 9}) + payload(3 * SECTOR_SIZE + 5, 17), 0},
        {"program stream, no start code after the first",
         program_stream_of(bytes({0, 0, 1, 9}) + payload(3 * SECTOR_SIZE, 18), 19), 1},
        {"elementary stream file", test::read_file(test::fixture("es_ntsc.m2v")), 0},
        {"DVD program stream file", test::read_file(test::fixture("dvd_nav.vob")), 1},
    };
    for (const Case& c : cases) {
        for (unsigned seed : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            for (const bool past_slices : {false, true}) {
                SCOPED_TRACE(past_slices ? "past slices" : "to any start code");
                std::vector<std::pair<ReaderState, std::vector<std::uint32_t>>> fast, slow;
                run_with_watchdog(
                    [&] {
                        fast = search_through(past_slices ? next_start_code_past_slices : next_start_code, c.data,
                                              c.program_stream, seed);
                    },
                    "next_start_code");
                slow = search_through(past_slices ? byte_by_byte_past_slices : byte_by_byte, c.data, c.program_stream,
                                      seed);
                ASSERT_EQ(fast.size(), slow.size());
                ASSERT_TRUE(fast.back().first.exhausted) << "the searches reached the sequence-end codes";
                for (std::size_t i = 0; i < fast.size(); ++i) {
                    ASSERT_EQ(fast[i].first, slow[i].first) << "search " << i;
                    ASSERT_EQ(fast[i].second, slow[i].second) << "search " << i;
                }
            }
        }
    }
}

}  // namespace
