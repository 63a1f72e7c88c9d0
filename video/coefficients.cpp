#include "video/coefficients.h"

#include "video/decode_status.h"
#include "video/headers.h"
#include "video/slice_bits.h"
#include "video/vlc.h"

const std::uint8_t scan_tables[2][64] = {
    {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
     41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
     30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63},
    {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
     4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
     52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63},
};

MatrixGeneration matrix_generation;

namespace {

inline const DctEntry* lookup(std::uint32_t c, bool first, bool table_one) {
    if (c >= 16384 && !table_one) return first ? &vlc.first[(c >> 12) - 4] : &vlc.next[(c >> 12) - 4];
    if (c >= 1024) return table_one ? &vlc.table0a[(c >> 8) - 4] : &vlc.table0[(c >> 8) - 4];
    if (c >= 512) return table_one ? &vlc.table1a[(c >> 6) - 8] : &vlc.table1[(c >> 6) - 8];
    if (c >= 256) return &vlc.table2[(c >> 4) - 16];
    if (c >= 128) return &vlc.table3[(c >> 3) - 16];
    if (c >= 64) return &vlc.table4[(c >> 2) - 16];
    if (c >= 32) return &vlc.table5[(c >> 1) - 16];
    if (c >= 16) return &vlc.table6[c - 16];
    return nullptr;
}

// The codes with their sign bit, looked up in two steps by fixed-width
// peeks. The first step takes the next FIRST_BITS bits and knows every code
// of up to FIRST_BITS - 1 bits; the longer codes all begin with seven zeros,
// and the second step takes the 10 bits after those. An entry has the run
// plus one (how far the scan index moves), the length of code and sign, the
// level with its sign, and what the quantisation adds to a negative product
// before its shift so that the shift rounds toward zero. End of block,
// escapes and codes that match nothing move the index by 65 or more, so
// that one test of the index catches them together with a run past the
// block's end.
struct FastCode {
    std::uint8_t step;    // run + 1; FAST_END: end of block; FAST_OTHER: see the length
    std::uint8_t length;  // code and sign; with FAST_OTHER, 0: the second step or the long path
    std::int8_t level;    // signed
    std::uint8_t bias;    // 0, or for a negative level 2^shift - 1
};
constexpr std::uint8_t FAST_END = 65;
constexpr std::uint8_t FAST_OTHER = 66;
constexpr int FIRST_BITS = 11;
constexpr int SECOND_BITS = 10;

// The shift of the quantisation's product: intra levels times the weight
// over 16, non-intra factors 2 level + 1 times the weight over 32.
constexpr int quantiser_shift(bool intra) { return intra ? 4 : 5; }

struct FastTables {
    // [0] Table B-14 after the first coefficient, [1] Table B-15, [2] Table
    // B-14 with 2 level + 1 in place of the level: the factor of the weight
    // in a non-intra block, one step less for each of its coefficients
    // (levels up to 40 there: 81 fits).
    FastCode first[3][1 << FIRST_BITS];
    FastCode second[3][1 << SECOND_BITS];  // after seven zeros
    // The first coefficient of a non-intra block: table [2] with "1s" (run
    // 0, level 1) in place of every code that begins with a 1, so that it is
    // one look-up like the others, not a branch on its first bit.
    FastCode first_non_intra[1 << FIRST_BITS];
    FastTables() {
        for (int table = 0; table < 3; ++table) {
            const bool factored = table == 2;
            for (std::uint32_t v = 0; v < (1u << FIRST_BITS); ++v)
                first[table][v] = entry(lookup(v << (16 - FIRST_BITS), false, table == 1), v, FIRST_BITS, factored);
            for (std::uint32_t v = 0; v < (1u << SECOND_BITS); ++v)
                second[table][v] = entry(lookup(v >> 1, false, table == 1), v, 17, factored);
        }
        for (std::uint32_t v = 0; v < (1u << FIRST_BITS); ++v) {
            const bool negative = (v >> (FIRST_BITS - 2)) & 1;
            first_non_intra[v] = v >> (FIRST_BITS - 1)
                ? FastCode{1, 2, static_cast<std::int8_t>(negative ? -3 : 3),
                           static_cast<std::uint8_t>(negative ? (1 << quantiser_shift(false)) - 1 : 0)}
                : first[2][v];
        }
    }
    // The entry for peeked bits v of which `bits` are known (the last bits
    // of a peek that wide).
    static FastCode entry(const DctEntry* e, std::uint32_t v, int bits, bool factored) {
        if (!e || e->length == 0 || e->run == DCT_ESCAPE || e->length + 1 > bits) return FastCode{FAST_OTHER, 0, 0, 0};
        if (e->run == DCT_EOB) return FastCode{FAST_END, e->length, 0, 0};
        const bool negative = (v >> (bits - e->length - 1)) & 1;
        const int level = factored ? 2 * e->level + 1 : e->level;
        const int bias = negative ? (1 << quantiser_shift(!factored)) - 1 : 0;
        return FastCode{static_cast<std::uint8_t>(e->run + 1), static_cast<std::uint8_t>(e->length + 1),
                        static_cast<std::int8_t>(negative ? -level : level), static_cast<std::uint8_t>(bias)};
    }
};

// Two codes in one look-up of the same FIRST_BITS bits: where the second
// code is also known from them, an entry gives both coefficients; where it
// is not, the first one twice (written twice to the same place). Each entry
// is tested by the places both codes move, so that codes the pairs do not
// cover (a lone end of block, a coefficient followed by end of block,
// escapes, the second step) and runs past the block's end leave the fast
// path together; the single-code tables then decode one code exactly as
// they would without the pairs.
struct PairCode {
    std::uint8_t total;  // run + 1 of both; 65 or more: not the fast path
    std::uint8_t step;   // run + 1 of the first
    std::int8_t level;   // of the first, signed
    std::uint8_t bias;
    std::int8_t level2;  // of the second (the first's again for one code)
    std::uint8_t bias2;
    std::uint8_t length;  // of both codes with their signs
    std::uint8_t kind;
};
constexpr std::uint8_t PAIR_CODES = 0;      // one or two coefficients
constexpr std::uint8_t PAIR_THEN_END = 1;   // one coefficient, then end of block
constexpr std::uint8_t PAIR_END = 2;        // end of block
constexpr std::uint8_t PAIR_ESCAPE = 3;     // an escape
constexpr std::uint8_t PAIR_OTHER = 4;      // the single-code tables decide

// [0] to [2] as the single-code tables; [3] the first code of a non-intra
// block where it begins with a 1 ("1s"), after [2]: the first code's look-up
// takes [2] for peeks below 1024 and [3] above, one region for both.
struct PairTables {
    PairCode code[3 << FIRST_BITS | 1 << (FIRST_BITS - 1)];
    const PairCode* table(int t) const { return code + (t << FIRST_BITS); }
    explicit PairTables(const FastTables& fast) {
        for (int t = 0; t < 3; ++t)
            for (std::uint32_t v = 0; v < (1u << FIRST_BITS); ++v)
                code[(t << FIRST_BITS) + v] = make(fast.first[t][v], v, t == 1, t == 2);
        for (std::uint32_t u = 1u << (FIRST_BITS - 1); u < (1u << FIRST_BITS); ++u)
            code[(3 << FIRST_BITS) + u - (1u << (FIRST_BITS - 1))] = make(fast.first_non_intra[u], u, false, true);
    }
    static PairCode make(const FastCode& a, std::uint32_t v, bool table_one, bool factored) {
        if (a.step >= FAST_END) {
            const bool escape = (v >> (FIRST_BITS - 6)) == 1;
            return PairCode{FAST_OTHER, 0, 0, 0, 0, 0, a.length,
                            a.step == FAST_END ? PAIR_END : escape ? PAIR_ESCAPE : PAIR_OTHER};
        }
        const std::uint32_t rest = (v << a.length) & ((1u << FIRST_BITS) - 1);
        const int known = FIRST_BITS - a.length;
        const FastCode b =
            FastTables::entry(lookup(rest << (16 - FIRST_BITS), false, table_one), rest, FIRST_BITS, factored);
        const bool fits = b.length != 0 && b.length <= known;
        if (fits && b.step == FAST_END)
            return PairCode{FAST_OTHER, a.step, a.level, a.bias, 0, 0,
                            static_cast<std::uint8_t>(a.length + b.length), PAIR_THEN_END};
        if (fits && b.step < FAST_END)
            return PairCode{static_cast<std::uint8_t>(a.step + b.step), a.step, a.level, a.bias, b.level, b.bias,
                            static_cast<std::uint8_t>(a.length + b.length), PAIR_CODES};
        return PairCode{a.step, a.step, a.level, a.bias, a.level, a.bias, a.length, PAIR_CODES};
    }
};

// The scan with a place in front: the scan index counts the places passed,
// and the coefficient just decoded is at scan[index - 1].
struct ShiftedScans {
    std::uint8_t order[2][65];
    ShiftedScans() {
        for (int s = 0; s < 2; ++s) {
            order[s][0] = 0;
            for (int k = 0; k < 64; ++k) order[s][k + 1] = scan_tables[s][k];
        }
    }
};

// Built on first use, from the code tables: all behind one guard.
struct CodeTables {
    FastTables fast;
    PairTables pairs{fast};
    ShiftedScans scans;
};
const CodeTables& code_tables() {
    static const CodeTables tables;
    return tables;
}

inline const std::int32_t* scaled_matrix(ScaledMatrices& scaled, int slot, const int* matrix, int scale) {
    ScaledMatrix& m = scaled.slot[slot];
    if (m.matrix != matrix || m.scale != scale || m.version != matrix_generation.version) {
        for (int k = 0; k < 64; ++k) m.value[k] = matrix[k] * scale;
        m.matrix = matrix;
        m.scale = scale;
        m.version = matrix_generation.version;
    }
    return m.value;
}

template <class W>
__attribute__((always_inline)) inline int decode_dc_difference(W& w, int component) {
    const std::uint32_t p5 = w.peek(5);
    const VlcEntry& e = component == 0 ? (p5 < 31 ? vlc.dc_size_luma[p5 << 4] : vlc.dc_size_luma[w.peek(9)])
                                       : (p5 < 31 ? vlc.dc_size_chroma[p5 << 5] : vlc.dc_size_chroma[w.peek(10)]);
    const int size = e.value;
    // The size's code and the difference in one skip (at most 21 bits: the
    // window has them). Without branches on the size, which varies from
    // block to block: a size of 0 reads nothing and gives 0 both ways.
    const std::uint32_t mask = (1u << size) - 1;
    const std::uint64_t after = w.window << e.length;
    const int v = static_cast<int>(static_cast<std::uint32_t>((after >> 1) >> (63 - size)) & mask);
    w.skip(e.length + size);
    const int high = (v << 1) >> size;  // the first bit read, 0 for size 0
    return high ? v : v - static_cast<int>(mask);
}

}  // namespace

namespace {

// The long path: codes the two table steps do not know, which match
// nothing (escapes are decoded in the loop). Out of line and by value, so
// that the loop's state stays in registers; run -1 with the status set
// when no code matches.
struct LongCode {
    int run, level, sign;
};

template <bool TABLE_ONE, class W>
__attribute__((noinline)) LongCode decode_long_code(W& w) {
    const DctEntry* e = lookup(w.peek(16), false, TABLE_ONE);
    if (!e || e->length == 0 || e->run >= DCT_EOB) {
        // End of block and escape have short codes: only no match comes here.
        return LongCode{-1, 0, 0};
    }
    // The code and its sign bit in one read.
    const std::uint32_t v = w.read(e->length + 1);
    return LongCode{e->run, e->level, -static_cast<int>(v & 1)};
}

// Where the coefficients go: straight into the block, inverse scanned and
// quantised. A level with its sign times the weight, plus the bias of a
// negative one, shifted: the magnitude's product shifted and the sign put
// back, in fewer steps ((15 - a) >> 4 is -(a >> 4) for a >= 0).
struct BlockOutput {
    std::int16_t* block;
    void dc(int value) { block[0] = static_cast<std::int16_t>(value); }
    // Intra: the level; else its factor 2 level + 1.
    template <bool INTRA>
    void coefficient(int j, int level, int bias, const std::int32_t* weight) {
        block[j] = static_cast<std::int16_t>((level * weight[j] + bias) >> quantiser_shift(INTRA));
    }
};

// A level and its sign (0 or -1) as the loop carries them.
template <bool INTRA>
inline void signed_level(int level, int sign, int& value, int& bias) {
    value = sign ? -level : level;
    bias = sign & ((1 << quantiser_shift(INTRA)) - 1);
}

// One loop for each kind of block, so that the choices made once per block
// are not made again for every coefficient. Returns the scan index past the
// last coefficient, 0 on an error.
template <bool INTRA, bool TABLE_ONE, class W, class Output>
__attribute__((always_inline)) inline int decode_coefficients(W& w, Output& out, int component, int* dc_pred,
                                                              const std::int32_t* weight, const FastTables& fast,
                                                              const PairTables& pairs, const std::uint8_t* scan,
                                                              int& status) {
    // The places passed in the scan, as wide as an address: no widening for
    // each look-up.
    std::ptrdiff_t i;
    const int table = INTRA ? (TABLE_ONE ? 1 : 0) : 2;
    const PairCode* pair = pairs.table(table);
    const FastCode* first = fast.first[table];
    const FastCode* second = fast.second[table];
    const PairCode* p;
    if (INTRA) {
        *dc_pred += decode_dc_difference(w, component);
        out.dc(*dc_pred << (3 - video.intra_dc_precision));
        i = 1;
    } else {
        i = 0;
        // The first coefficient of a non-intra block has a code of its own,
        // "1s" for run 0 and level 1; its other codes are those of the rest.
        // Peeks from 1024 on (a first bit 1) take the region after table [2].
        // What the pairs do not cover is decoded as in the rest: a first bit
        // 1 leaves only a coefficient and end of block there.
        const std::uint32_t v = static_cast<std::uint32_t>(w.window >> (64 - FIRST_BITS));
        p = &pair[v + (v & (1u << (FIRST_BITS - 1)))];
        if (p->total > 64) goto other;
        out.template coefficient<false>(scan[p->step], p->level, p->bias, weight);
        out.template coefficient<false>(scan[p->total], p->level2, p->bias2, weight);
        i = p->total;
        w.skip(p->length);
    }
    for (;;) {
        p = &pair[w.window >> (64 - FIRST_BITS)];
        if (i + p->total <= 64) [[likely]] {
            out.template coefficient<INTRA>(scan[i + p->step], p->level, p->bias, weight);
            i += p->total;
            out.template coefficient<INTRA>(scan[i], p->level2, p->bias2, weight);
            w.skip(p->length);
            continue;
        }
    other:
        // The ends of a block first, the more common one first.
        if (p->kind == PAIR_END) {
            w.skip(p->length);
            return static_cast<int>(i);
        }
        if (p->kind == PAIR_THEN_END && i + p->step <= 64) {
            i += p->step;
            out.template coefficient<INTRA>(scan[i], p->level, p->bias, weight);
            w.skip(p->length);
            return static_cast<int>(i);
        }
        int level, bias;
        if (p->kind == PAIR_ESCAPE) {
            // Six bits of code, six of run, twelve of level.
            const std::uint32_t v = w.peek(24) & 0x3FFFF;
            w.skip(24);
            i += static_cast<int>(v >> 12) + 1;
            const int field = static_cast<int>(v & 0xFFF);
            const int sign = field >= 2048 ? -1 : 0;
            int magnitude = sign ? 4096 - field : field;
            if (!INTRA) magnitude = 2 * magnitude + 1;
            signed_level<INTRA>(magnitude, sign, level, bias);
            if (i > 64) {
                status = STATUS_BAD_COEFFICIENT;
                return 0;
            }
            out.template coefficient<INTRA>(scan[i], level, bias, weight);
            continue;
        }
        // One code by the single-code tables.
        const FastCode* f = &first[w.window >> (64 - FIRST_BITS)];
        if (i + f->step <= 64) {
            i += f->step;
            level = f->level;
            bias = f->bias;
            w.skip(f->length);
        } else {
            if (f->step == FAST_END) {
                w.skip(f->length);
                return static_cast<int>(i);
            }
            const FastCode* g = f->length == 0 && (w.window >> 57) == 0
                ? &second[(w.window >> (64 - 17)) & ((1u << SECOND_BITS) - 1)]
                : f;
            if (g->step < FAST_END) {
                i += g->step;
                // A run past the last coefficient is a damaged block:
                // nothing is written outside it.
                w.skip(g->length);
                if (i > 64) {
                    status = STATUS_BAD_COEFFICIENT;
                    return 0;
                }
                level = g->level;
                bias = g->bias;
            } else if (g->step == FAST_END) {
                w.skip(g->length);
                return static_cast<int>(i);
            } else {
                // Through a copy, so that the window itself can stay in
                // registers.
                W t = w;
                const LongCode c = decode_long_code<TABLE_ONE>(t);
                w = t;
                if (c.run < 0) {
                    status = STATUS_BAD_COEFFICIENT;
                    return 0;
                }
                i += c.run + 1;
                signed_level<INTRA>(INTRA ? c.level : 2 * c.level + 1, c.sign, level, bias);
                if (i > 64) {
                    status = STATUS_BAD_COEFFICIENT;
                    return 0;
                }
            }
        }
        out.template coefficient<INTRA>(scan[i], level, bias, weight);
    }
}

// The bits of a byte in reverse order.
struct ReversedBytes {
    std::uint8_t of[256];
    constexpr ReversedBytes() : of{} {
        for (int v = 0; v < 256; ++v)
            for (int b = 0; b < 8; ++b)
                if (v & (1 << b)) of[v] = static_cast<std::uint8_t>(of[v] | (0x80 >> b));
    }
};
constexpr ReversedBytes reversed_bytes;

// The coded blocks of one macroblock with the window held in registers
// throughout, and the choices made once for them all. ONE_WEIGHT: the
// chrominance blocks have the luminance weights (always so for 4:2:0).
template <bool INTRA, bool TABLE_ONE, bool ONE_WEIGHT, class R>
bool decode_blocks(R& r, std::uint8_t* ends, std::int16_t (*blocks)[64], int pattern, int block_count, int* dc_pred,
                   const std::int32_t* luma_weight, const std::int32_t* chroma_weight, int& status) {
    const CodeTables& tables = code_tables();
    const FastTables& fast = tables.fast;
    const PairTables& pairs = tables.pairs;
    const std::uint8_t* scan = tables.scans.order[video.alternate_scan & 1];
    typename R::Window w(r);
    // The coded blocks in order: the pattern reversed, so that block comp
    // is bit comp, and its set bits from the bottom, one turn each, so that
    // the branches do not follow the pattern.
    const std::uint32_t p = static_cast<std::uint32_t>(pattern);
    const std::uint32_t coded =
        ((std::uint32_t(reversed_bytes.of[p & 255]) << 8) | reversed_bytes.of[(p >> 8) & 255]) >> (16 - block_count);
    static constexpr std::uint8_t component_of[12] = {0, 0, 0, 0, 1, 2, 1, 2, 1, 2, 1, 2};
    for (std::uint32_t rest = coded; rest; rest &= rest - 1) {
        const int comp = __builtin_ctz(rest);
        const int cc = INTRA || !ONE_WEIGHT ? component_of[comp] : 0;
        const std::int32_t* weight = ONE_WEIGHT || !cc ? luma_weight : chroma_weight;
        BlockOutput out{blocks[comp]};
        const int end =
            decode_coefficients<INTRA, TABLE_ONE>(w, out, cc, &dc_pred[cc], weight, fast, pairs, scan, status);
        ends[comp] = static_cast<std::uint8_t>(end);
        if (!end) {
            w.store(r);
            return false;
        }
    }
    w.store(r);
    return true;
}

}  // namespace

void invalidate_scaled_matrices() { ++matrix_generation.version; }

template <class R>
bool decode_macroblock_blocks(R& r, std::uint8_t* ends, std::int16_t (*blocks)[64], int pattern, int block_count,
                              int intra, int* dc_pred, int quantiser_scale, ScaledMatrices& scaled, int& status) {
    // 4:2:0 chrominance has the luminance matrices.
    const bool chroma_matrices = video.chroma_format != 1;
    const int qs = quantiser_scale;
    if (intra) {
        const std::int32_t* luma = scaled_matrix(scaled, 0, video.intra_quantiser_matrix, qs);
        const std::int32_t* chroma =
            chroma_matrices ? scaled_matrix(scaled, 1, video.chroma_intra_quantiser_matrix, qs) : luma;
        if (video.intra_vlc_format)
            return decode_blocks<true, true, false>(r, ends, blocks, pattern, block_count, dc_pred, luma, chroma,
                                                    status);
        return decode_blocks<true, false, false>(r, ends, blocks, pattern, block_count, dc_pred, luma, chroma,
                                                 status);
    }
    const std::int32_t* luma = scaled_matrix(scaled, 2, video.non_intra_quantiser_matrix, qs);
    if (!chroma_matrices)
        return decode_blocks<false, false, true>(r, ends, blocks, pattern, block_count, dc_pred, luma, luma, status);
    const std::int32_t* chroma = scaled_matrix(scaled, 3, video.chroma_non_intra_quantiser_matrix, qs);
    return decode_blocks<false, false, false>(r, ends, blocks, pattern, block_count, dc_pred, luma, chroma, status);
}

template bool decode_macroblock_blocks<MemoryBits>(MemoryBits&, std::uint8_t*, std::int16_t (*)[64], int, int, int,
                                                   int*, int, ScaledMatrices&, int&);
