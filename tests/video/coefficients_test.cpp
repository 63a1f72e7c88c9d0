/*
 * Builds random macroblocks out of the decoder's own code tables and runs decode_macroblock_blocks
 * and reference_block over the same bytes. codes_of collects the codes through entry_of,
 * write_block strings them into blocks with a Writer, and check decodes the result both ways and
 * compares. Both sides read the shared vlc tables and the global video state, so the tests are
 * about how entries are picked and chained, not about the values in them. The matrices must be set
 * before check, which sets the remaining video fields from its Case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "video/coefficients.h"
#include "video/decode_status.h"
#include "video/headers.h"
#include "video/slice_bits.h"
#include "video/vlc.h"

// The table-driven coefficient decoder against a decoder that takes one code
// at a time by the 16-bit ranges of the code tables, on random blocks: every
// coefficient, every end index, and on damaged blocks the status and the
// reader position.
namespace {

// The entry for the next 16 bits c, by the ranges of the code tables.
const DctEntry* entry_of(std::uint32_t c, bool first, bool table_one) {
    // Each range drops the low bits its table does not need and subtracts a base, so that its
    // lowest c lands on index 0: c = 0x6000 gives 6 - 4 = 2 here. The flag `first` matters in this
    // range alone, where a non-intra block's first coefficient has its own table.
    if (c >= 16384 && !table_one) return first ? &vlc.first[(c >> 12) - 4] : &vlc.next[(c >> 12) - 4];
    if (c >= 1024) return table_one ? &vlc.table0a[(c >> 8) - 4] : &vlc.table0[(c >> 8) - 4];
    if (c >= 512) return table_one ? &vlc.table1a[(c >> 6) - 8] : &vlc.table1[(c >> 6) - 8];
    if (c >= 256) return &vlc.table2[(c >> 4) - 16];
    if (c >= 128) return &vlc.table3[(c >> 3) - 16];
    if (c >= 64) return &vlc.table4[(c >> 2) - 16];
    if (c >= 32) return &vlc.table5[(c >> 1) - 16];
    if (c >= 16) return &vlc.table6[c - 16];
    // Below 16 the top twelve bits are all zero, and no code starts like that.
    return nullptr;
}

// MSB-first bits over bytes, past their end the reader's sequence-end codes.
struct Bits {
    std::vector<std::uint8_t> bytes;
    std::uint64_t pos = 0;
    int bit(std::uint64_t p) const {
        const std::uint64_t byte = p >> 3;
        // Only whole 32-bit words count as data. Of 10 bytes the last two are replaced as well, so
        // from bit 64 on the reader sees 00 00 01 B7 over and over.
        const std::size_t whole = bytes.size() & ~std::size_t{3};
        static const std::uint8_t end_code[4] = {0x00, 0x00, 0x01, 0xB7};
        const std::uint8_t b = byte < whole ? bytes[byte] : end_code[byte & 3];
        return (b >> (7 - (p & 7))) & 1;
    }
    std::uint32_t peek(int n) const {
        std::uint32_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 1) | static_cast<std::uint32_t>(bit(pos + k));
        return v;
    }
    std::uint32_t read(int n) {
        const std::uint32_t v = peek(n);
        pos += static_cast<std::uint64_t>(n);
        return v;
    }
};

// Packs bits from the top of each byte; the unused low bits of the last byte stay 0. Writing 0110
// and then 1 leaves 0x68.
struct Writer {
    std::vector<std::uint8_t> bytes;
    std::uint64_t bits = 0;
    void put(std::uint32_t v, int n) {
        for (int k = n - 1; k >= 0; --k) {
            if ((bits & 7) == 0) bytes.push_back(0);
            bytes.back() |= static_cast<std::uint8_t>(((v >> k) & 1) << (7 - (bits & 7)));
            ++bits;
        }
    }
};

// bits is right-aligned. The list also holds marker entries, whose run is DCT_EOB or above;
// write_block passes over them when it draws.
struct Code {
    std::uint32_t bits;
    int length;  // without the sign
    int run, level;
};

// Every code of a table, found by its entries: the first-coefficient codes,
// the others, Table B-15.
std::vector<Code> codes_of(bool first, bool table_one) {
    std::map<std::pair<int, std::uint32_t>, Code> found;
    // All windows that begin with the same code give the same key, so a 2-bit code met in 16384
    // windows is kept once. The map also sorts by length and bits, which gives the random picks a
    // fixed list to index.
    for (std::uint32_t c = 16; c < 65536; ++c) {
        const DctEntry* e = entry_of(c, first, table_one);
        if (!e || e->length == 0) continue;
        const std::uint32_t bits = c >> (16 - e->length);
        found[{e->length, bits}] = Code{bits, e->length, e->run, e->level};
    }
    std::vector<Code> list;
    for (const auto& [key, code] : found) list.push_back(code);
    return list;
}

// quantiser_scale is the factor itself, not the 5-bit code of a slice header.
struct Case {
    bool intra, table_one;
    int alternate_scan, dc_precision, quantiser_scale;
    int block_count;  // 6: 4:2:0, chrominance with the luminance matrices; 8: 4:2:2, with its own
};

// Y, Cb or Cr for each block of a macroblock.
int component_of(int comp) { return comp < 4 ? 0 : 1 + ((comp - 4) & 1); }

// One block by the code-by-code reading; false where the decoder fails.
bool reference_block(Bits& b, const Case& k, int component, int& dc_pred, const int* matrix, std::int16_t* block,
                     int& end) {
    const std::uint8_t* scan = scan_tables[k.alternate_scan];
    int i = 0;
    if (k.intra) {
        const VlcEntry& e = component == 0 ? vlc.dc_size_luma[b.peek(9)] : vlc.dc_size_chroma[b.peek(10)];
        b.pos += e.length;
        const int size = e.value;
        int diff = 0;
        if (size) {
            const int v = static_cast<int>(b.read(size));
            // A leading 0 bit marks a negative difference: with size 3, bits 101 give 5 and bits
            // 010 give 2 - 8 + 1 = -5.
            diff = (v >> (size - 1)) ? v : v - (1 << size) + 1;
        }
        dc_pred += diff;
        // The predictor stays in coded precision, and only the stored value is scaled: by 8 at
        // dc_precision 0, by 1 at 3.
        block[0] = static_cast<std::int16_t>(dc_pred << (3 - k.dc_precision));
        i = 1;
    }
    // The DC value already took the first place of an intra block, so its next code comes from the
    // ordinary table.
    bool first = !k.intra;
    end = i;
    for (;;) {
        const std::uint32_t c = b.peek(16);
        const DctEntry* e = entry_of(c, first, k.intra && k.table_one);
        first = false;
        if (!e || e->length == 0) return false;
        b.pos += e->length;
        int level, sign;
        if (e->run == DCT_EOB) return true;
        if (e->run == DCT_ESCAPE) {
            // An escape carries its sign in the 12-bit two's complement level instead of a
            // separate bit: 4095 becomes level 1 with the sign set.
            i += static_cast<int>(b.read(6));
            const int v = static_cast<int>(b.read(12));
            sign = v >= 2048;
            level = sign ? 4096 - v : v;
        } else {
            i += e->run;
            level = e->level;
            sign = static_cast<int>(b.read(1));
        }
        // This must come before scan is indexed, as a run can lead past its 64 entries. The
        // failing code has been consumed by now, sign included, and the real reader has to stop at
        // the same bit.
        if (i > 63) return false;
        const int j = scan[i];
        // The sign is applied after the shift, so results round towards zero. Level 3, matrix 17
        // and scale 2 give 102 >> 4 = 6 for intra and 238 >> 5 = 7 for non-intra. Large products
        // are not clamped but narrowed to 16 bits, and the decoder must match that too.
        const int q = k.intra ? (level * matrix[j] * k.quantiser_scale) >> 4
                              : ((2 * level + 1) * matrix[j] * k.quantiser_scale) >> 5;
        block[j] = static_cast<std::int16_t>(sign ? -q : q);
        // end is one past the last coded scan position; an intra block with nothing but its DC
        // value keeps 1.
        end = ++i;
    }
}

class CoefficientDecodingTest : public ::testing::Test {
protected:
    // The seed is fixed and each test gets a fresh fixture, so a test draws the same numbers
    // whether it runs alone or after the other.
    std::mt19937 rng{20261221};
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    void set_matrices() {
        for (int n = 0; n < 64; ++n) {
            video.intra_quantiser_matrix[n] = uniform(1, 255);
            video.non_intra_quantiser_matrix[n] = uniform(1, 255);
            video.chroma_intra_quantiser_matrix[n] = uniform(1, 255);
            video.chroma_non_intra_quantiser_matrix[n] = uniform(1, 255);
        }
        // check keeps one static ScaledMatrices over all its calls, even across tests, so a change
        // of the matrices has to be announced.
        invalidate_scaled_matrices();
    }

    // A block's codes: mostly short ones, so that the codes come in every
    // pairing, with escapes and long codes among them; now and then a run
    // that passes the block's end.
    void write_block(Writer& w, const Case& k, int component, const std::vector<Code>& first_codes,
                     const std::vector<Code>& codes) {
        if (k.intra) {
            const int size = uniform(0, 11);
            const VlcEntry* table = component ? vlc.dc_size_chroma : vlc.dc_size_luma;
            const int bits = component ? 10 : 9;
            // Searches the lookup table backwards for a code of this size: the first matching
            // index, cut to the code's length. Luminance size 0 is first met at x = 256 with
            // length 3, and 256 >> 6 gives 100 in binary.
            for (std::uint32_t x = 0; x < (1u << bits); ++x)
                if (table[x].length && table[x].value == size) {
                    w.put(x >> (bits - table[x].length), table[x].length);
                    break;
                }
            if (size) w.put(static_cast<std::uint32_t>(uniform(0, (1 << size) - 1)), size);
        }
        int i = k.intra ? 1 : 0;
        const int count = uniform(0, 3) == 0 ? uniform(0, 40) : uniform(0, 6);
        // A non-intra block gets at least one code even when count is 0: at its start the bits 10
        // would read as a coefficient with its sign, not as end of block.
        for (int n = 0; n < count || (!k.intra && i == 0); ++n) {
            const std::vector<Code>& list = i == 0 && !k.intra ? first_codes : codes;
            const int pick = uniform(0, 99);
            if (pick < 4) {
                w.put(1, 6);  // escape
                const int run = uniform(0, 50) == 0 ? uniform(0, 63) : uniform(0, 3);
                w.put(static_cast<std::uint32_t>(run), 6);
                // This includes the levels 0 and -2048, which the standard forbids; the decoder
                // has to treat them as reference_block does.
                w.put(static_cast<std::uint32_t>(uniform(0, 4095)), 12);
                i += run + 1;
            } else {
                // Short codes (by length) most of the time.
                Code c;
                // Draws again until the code fits: no marker, at most 6 bits when pick is below
                // 80, and mostly no run far past the end. Position 60 with run 5 is still let
                // through, which makes i 66 and the block damaged.
                do {
                    c = list[static_cast<std::size_t>(uniform(0, static_cast<int>(list.size()) - 1))];
                } while (c.run >= DCT_EOB || (pick < 80 && c.length > 6) || (uniform(0, 30) && i + c.run > 70));
                w.put(c.bits, c.length);
                w.put(static_cast<std::uint32_t>(uniform(0, 1)), 1);
                i += c.run + 1;
            }
            // i is one past the last coefficient, so 64 is a full block and still valid.
            if (i > 64) return;  // damaged: the rest does not matter
        }
        // End of block.
        if (k.intra && k.table_one) {
            // The end-of-block code is 0110 in Table B-15 and 10 in the other table.
            w.put(0x6, 4);
        } else {
            w.put(0x2, 2);
        }
    }

    // Decodes a macroblock both ways and compares everything the caller sees.
    void check(const Case& k, const std::vector<std::uint8_t>& bytes, int pattern) {
        video.intra_vlc_format = k.table_one;
        video.alternate_scan = k.alternate_scan;
        video.intra_dc_precision = k.dc_precision;
        video.chroma_format = k.block_count == 8 ? 2 : 1;
        const int count = k.block_count;

        alignas(64) static std::int16_t blocks[8][64];
        // Both sides start from zeros, so a coefficient written to a wrong place shows up in the
        // comparison.
        std::memset(blocks, 0, sizeof blocks);
        std::uint8_t ends[12] = {};
        // Three different start values, so that a predictor taken from the wrong component is
        // noticed. want_dc must start with the same ones.
        int dc_pred[3] = {5, -7, 100};
        int status = 0;
        static ScaledMatrices scaled;
        MemoryBits r;
        r.start(bytes.data(), bytes.size(), 0);
        const bool ok = decode_macroblock_blocks(r, ends, blocks, pattern, count, k.intra, dc_pred, k.quantiser_scale,
                                                 scaled, status);

        std::int16_t want[8][64] = {};
        int want_ends[8] = {};
        int want_dc[3] = {5, -7, 100};
        Bits b{bytes};
        bool want_ok = true;
        for (int comp = 0; comp < count && want_ok; ++comp) {
            // The highest of the count bits belongs to block 0: with six blocks, bit 32 is block 0
            // and bit 1 is block 5.
            if (!(pattern & (1 << (count - 1 - comp)))) continue;
            const int cc = component_of(comp);
            const bool chroma = cc && count == 8;
            const int* matrix = k.intra ? (chroma ? video.chroma_intra_quantiser_matrix : video.intra_quantiser_matrix)
                                        : (chroma ? video.chroma_non_intra_quantiser_matrix
                                                  : video.non_intra_quantiser_matrix);
            want_ok = reference_block(b, k, cc, want_dc[cc], matrix, want[comp], want_ends[comp]);
        }
        ASSERT_EQ(ok, want_ok);
        // Past the data the reader's position says nothing: its window then
        // holds sequence-end codes.
        if (b.pos + 64 <= 8 * (bytes.size() & ~std::size_t{3})) {
            EXPECT_EQ(r.position(), b.pos);
        }
        // After a failure the blocks may be half filled, so the status and the position are all
        // that is compared.
        if (!ok) {
            EXPECT_EQ(status, STATUS_BAD_COEFFICIENT);
            return;
        }
        EXPECT_EQ(status, 0);
        for (int comp = 0; comp < count; ++comp) {
            if (!(pattern & (1 << (count - 1 - comp)))) continue;
            ASSERT_EQ(ends[comp], want_ends[comp]) << "block " << comp;
            for (int n = 0; n < 64; ++n) ASSERT_EQ(blocks[comp][n], want[comp][n]) << "block " << comp << " at " << n;
        }
        if (k.intra) {
            for (int c = 0; c < 3; ++c) EXPECT_EQ(dc_pred[c], want_dc[c]);
        }
    }

    // The table-one flag is set only together with intra, since reference_block ignores it
    // otherwise. The last two cases are the 4:2:2 ones.
    const Case cases[8] = {
        {false, false, 0, 0, 2, 6},  {false, false, 1, 0, 62, 6}, {true, false, 0, 0, 8, 6},
        {true, false, 1, 3, 112, 6}, {true, true, 0, 1, 1, 6},    {true, true, 1, 2, 30, 6},
        {false, false, 0, 0, 16, 8}, {true, false, 0, 1, 24, 8},
    };
};

TEST_F(CoefficientDecodingTest, RandomBlocksDecodeAsCodeByCode) {
    const std::vector<Code> first = codes_of(true, false), next = codes_of(false, false), b15 = codes_of(false, true);
    set_matrices();
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "intra " << k.intra << " table one " << k.table_one << " scan "
                                          << k.alternate_scan);
        for (int round = 0; round < 3000; ++round) {
            Writer w;
            const int all = (1 << k.block_count) - 1;
            // An intra macroblock codes all its blocks; a non-intra one has at least one bit set.
            const int pattern = k.intra ? all : uniform(1, all);
            // Blocks are written in the order check reads them. If write_block leaves one damaged,
            // decoding stops there and the later blocks are just bits that follow.
            for (int comp = 0; comp < k.block_count; ++comp)
                if (pattern & (1 << (k.block_count - 1 - comp)))
                    write_block(w, k, component_of(comp), first, k.intra && k.table_one ? b15 : next);
            // What follows the macroblock: random bits, whole words of them
            // or not.
            const int tail = uniform(8, 17);
            for (int n = 0; n < tail; ++n) w.put(static_cast<std::uint32_t>(uniform(0, 255)), 8);
            check(k, w.bytes, pattern);
            // An ASSERT inside check returns from check alone, so the loop has to stop itself.
            if (HasFatalFailure()) return;
        }
    }
}

// Damaged input: valid codes, then random bits up to any end. Wherever the
// decoding fails, it fails where and as the code-by-code decoding does.
TEST_F(CoefficientDecodingTest, DamagedBlocksFailAsCodeByCode) {
    const std::vector<Code> first = codes_of(true, false), next = codes_of(false, false), b15 = codes_of(false, true);
    set_matrices();
    for (const Case& k : cases) {
        for (int round = 0; round < 3000; ++round) {
            Writer w;
            // Half of the rounds put a valid block in front, so the failure can also come later.
            // Component 0 fits both kinds: an intra macroblock starts with luminance, and a
            // non-intra block has no DC code that depends on the component.
            if (uniform(0, 1)) write_block(w, k, 0, first, k.intra && k.table_one ? b15 : next);
            // A tail of 1 to 3 bytes on its own holds no whole word, so the decoding then runs on
            // sequence-end codes from the first bit.
            const int tail = uniform(1, 40);
            for (int n = 0; n < tail; ++n) w.put(static_cast<std::uint32_t>(uniform(0, 255)), 8);
            const int all = (1 << k.block_count) - 1;
            check(k, w.bytes, k.intra ? all : uniform(1, all));
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
