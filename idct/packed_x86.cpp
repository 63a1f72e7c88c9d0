// The AP-922 fixed-point transform with x86 packed-integer instructions:
// 64-bit MMX (unpacks for the row shuffles), MMX with the SSE integer
// extensions (word shuffles), SSE2 (all eight columns at once) and AVX2 (the
// row pass two rows at a time; only the fused forms). The
// arithmetic is that of packed_idct_c, which the tests hold them to.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "idct/idct.h"
#include "idct/packed_tables.h"

using namespace packed_idct;

// x86-64 always has MMX, SSE and SSE2; a 32-bit build enables them per
// function, and the caller picks only what the processor has.
#if defined(__i386__)
#define KESTREL_TARGET(features) __attribute__((target(features)))
#else
#define KESTREL_TARGET(features)
#endif

namespace {

struct RowGroups {
    alignas(16) std::int16_t narrow[4][32];
    alignas(16) std::int16_t wide[4][32];
};

constexpr RowGroups make_row_groups() {
    RowGroups t{};
    for (int p = 0; p < 4; ++p) {
        const auto n = row_groups(p), w = row_groups_wide(p);
        for (int i = 0; i < 32; ++i) {
            t.narrow[p][i] = n[i];
            t.wide[p][i] = w[i];
        }
    }
    return t;
}

constexpr RowGroups groups = make_row_groups();

struct Rounders {
    alignas(16) std::int32_t r[8][4];
};

constexpr Rounders make_rounders() {
    Rounders t{};
    for (int r = 0; r < 8; ++r)
        for (int i = 0; i < 4; ++i) t.r[r][i] = row_rounder[r];
    return t;
}

constexpr Rounders rounders = make_rounders();

// ---- 64-bit MMX ----------------------------------------------------------

// The two halves of a row's results: (y0 y1), (y2 y3) from the sums and
// (y7 y6), (y5 y4) from the differences, all still 32-bit.
KESTREL_TARGET("mmx")
inline void row_sums_mmx(__m64 x02, __m64 x46, __m64 x13, __m64 x57, const std::int16_t* table, const std::int32_t* rnd,
                         __m64& y01, __m64& y23, __m64& y76, __m64& y54) {
    const __m64* g = reinterpret_cast<const __m64*>(table);
    const __m64 r = *reinterpret_cast<const __m64*>(rnd);
    const __m64 a01 = _mm_add_pi32(_mm_add_pi32(_mm_madd_pi16(x02, g[0]), _mm_madd_pi16(x46, g[1])), r);
    const __m64 a23 = _mm_add_pi32(_mm_add_pi32(_mm_madd_pi16(x02, g[2]), _mm_madd_pi16(x46, g[3])), r);
    const __m64 b01 = _mm_add_pi32(_mm_madd_pi16(x13, g[4]), _mm_madd_pi16(x57, g[5]));
    const __m64 b23 = _mm_add_pi32(_mm_madd_pi16(x13, g[6]), _mm_madd_pi16(x57, g[7]));
    y01 = _mm_srai_pi32(_mm_add_pi32(a01, b01), row_shift);
    y23 = _mm_srai_pi32(_mm_add_pi32(a23, b23), row_shift);
    y76 = _mm_srai_pi32(_mm_sub_pi32(a01, b01), row_shift);
    y54 = _mm_srai_pi32(_mm_sub_pi32(a23, b23), row_shift);
}

KESTREL_TARGET("mmx")
inline void row_mmx(std::int16_t* row, int r) {
    __m64* p = reinterpret_cast<__m64*>(row);
    const __m64 lo = p[0], hi = p[1];
    const __m64 t = _mm_unpacklo_pi16(lo, hi);   // x0 x4 x1 x5
    const __m64 s = _mm_unpackhi_pi16(lo, hi);   // x2 x6 x3 x7
    const __m64 even = _mm_unpacklo_pi16(t, s);  // x0 x2 x4 x6
    const __m64 odd = _mm_unpackhi_pi16(t, s);   // x1 x3 x5 x7
    __m64 y01, y23, y76, y54;
    row_sums_mmx(_mm_unpacklo_pi32(even, even), _mm_unpackhi_pi32(even, even), _mm_unpacklo_pi32(odd, odd),
                 _mm_unpackhi_pi32(odd, odd), groups.narrow[row_pair[r]], rounders.r[r], y01, y23, y76, y54);
    // Swap the 32-bit halves so that the differences pack in natural order.
    const __m64 y45 = _mm_unpacklo_pi32(_mm_unpackhi_pi32(y54, y54), y54);
    const __m64 y67 = _mm_unpacklo_pi32(_mm_unpackhi_pi32(y76, y76), y76);
    p[0] = _mm_packs_pi32(y01, y23);
    p[1] = _mm_packs_pi32(y45, y67);
}

KESTREL_TARGET("sse")
inline void row_sse_mmx(std::int16_t* row, int r) {
    __m64* p = reinterpret_cast<__m64*>(row);
    const __m64 lo = p[0], hi = p[1];
    __m64 y01, y23, y76, y54;
    row_sums_mmx(_mm_shuffle_pi16(lo, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_pi16(hi, _MM_SHUFFLE(2, 0, 2, 0)),
                 _mm_shuffle_pi16(lo, _MM_SHUFFLE(3, 1, 3, 1)), _mm_shuffle_pi16(hi, _MM_SHUFFLE(3, 1, 3, 1)),
                 groups.narrow[row_pair[r]], rounders.r[r], y01, y23, y76, y54);
    p[0] = _mm_packs_pi32(y01, y23);
    p[1] = _mm_shuffle_pi16(_mm_packs_pi32(y54, y76), _MM_SHUFFLE(2, 3, 0, 1));  // y5 y4 y7 y6 -> y4 ... y7
}

// Four columns, starting at c; rows 8 words apart.
KESTREL_TARGET("mmx")
inline void columns_mmx(std::int16_t* c) {
    __m64* p = reinterpret_cast<__m64*>(c);  // p[2 * k]: row k
    const __m64 t1 = _mm_set1_pi16(tan1), t2 = _mm_set1_pi16(tan2);
    const __m64 t3 = _mm_set1_pi16(tan3_minus_1), c4 = _mm_set1_pi16(cos4);
    const __m64 x0 = p[0], x1 = p[2], x2 = p[4], x3 = p[6], x4 = p[8], x5 = p[10], x6 = p[12], x7 = p[14];

    const __m64 tp17 = _mm_adds_pi16(x1, _mm_mulhi_pi16(x7, t1));
    const __m64 tm17 = _mm_subs_pi16(_mm_mulhi_pi16(x1, t1), x7);
    const __m64 tp35 = _mm_adds_pi16(x3, _mm_adds_pi16(_mm_mulhi_pi16(x5, t3), x5));
    const __m64 tm35 = _mm_subs_pi16(_mm_adds_pi16(_mm_mulhi_pi16(x3, t3), x3), x5);

    const __m64 b0 = _mm_adds_pi16(tp17, tp35);
    const __m64 b3 = _mm_subs_pi16(tm17, tm35);
    const __m64 u = _mm_subs_pi16(tp17, tp35);
    const __m64 v = _mm_adds_pi16(tm17, tm35);
    __m64 b1 = _mm_mulhi_pi16(_mm_adds_pi16(u, v), c4);
    b1 = _mm_adds_pi16(b1, b1);
    __m64 b2 = _mm_mulhi_pi16(_mm_subs_pi16(u, v), c4);
    b2 = _mm_adds_pi16(b2, b2);

    const __m64 tp26 = _mm_adds_pi16(x2, _mm_mulhi_pi16(x6, t2));
    const __m64 tm26 = _mm_subs_pi16(_mm_mulhi_pi16(x2, t2), x6);
    const __m64 tp04 = _mm_adds_pi16(x0, x4);
    const __m64 tm04 = _mm_subs_pi16(x0, x4);

    const __m64 a0 = _mm_adds_pi16(tp04, tp26);
    const __m64 a3 = _mm_subs_pi16(tp04, tp26);
    const __m64 a1 = _mm_adds_pi16(tm04, tm26);
    const __m64 a2 = _mm_subs_pi16(tm04, tm26);

    p[0] = _mm_srai_pi16(_mm_adds_pi16(a0, b0), column_shift);
    p[2] = _mm_srai_pi16(_mm_adds_pi16(a1, b1), column_shift);
    p[4] = _mm_srai_pi16(_mm_adds_pi16(a2, b2), column_shift);
    p[6] = _mm_srai_pi16(_mm_adds_pi16(a3, b3), column_shift);
    p[8] = _mm_srai_pi16(_mm_subs_pi16(a3, b3), column_shift);
    p[10] = _mm_srai_pi16(_mm_subs_pi16(a2, b2), column_shift);
    p[12] = _mm_srai_pi16(_mm_subs_pi16(a1, b1), column_shift);
    p[14] = _mm_srai_pi16(_mm_subs_pi16(a0, b0), column_shift);
}

// ---- SSE2 ----------------------------------------------------------------

// One row, in a register.
KESTREL_TARGET("sse2")
inline __m128i row_sse2(__m128i x, int r) {
    const __m128i* g = reinterpret_cast<const __m128i*>(groups.wide[row_pair[r]]);
    // x0 x2 x1 x3 x4 x6 x5 x7: each 32-bit lane one coefficient pair.
    const __m128i t = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0)), _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i x02 = _mm_shuffle_epi32(t, _MM_SHUFFLE(0, 0, 0, 0));
    const __m128i x13 = _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128i x46 = _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 2, 2, 2));
    const __m128i x57 = _mm_shuffle_epi32(t, _MM_SHUFFLE(3, 3, 3, 3));
    const __m128i rnd = _mm_load_si128(reinterpret_cast<const __m128i*>(rounders.r[r]));
    const __m128i a = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(x02, g[0]), _mm_madd_epi16(x46, g[1])), rnd);
    const __m128i b = _mm_add_epi32(_mm_madd_epi16(x13, g[2]), _mm_madd_epi16(x57, g[3]));
    const __m128i y0123 = _mm_srai_epi32(_mm_add_epi32(a, b), row_shift);
    const __m128i y7654 = _mm_srai_epi32(_mm_sub_epi32(a, b), row_shift);
    return _mm_packs_epi32(y0123, _mm_shuffle_epi32(y7654, _MM_SHUFFLE(0, 1, 2, 3)));
}

// The row pass over a block's rows in registers. Most rows of a coded block
// are all zero; their row transform is the row's rounder shifted down, the
// same value in every place.
KESTREL_TARGET("sse2")
inline void rows_sse2_skipping_zeros(__m128i* x) {
    const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(x[r], zero)) == 0xFFFF) x[r] = _mm_set1_epi16(zero_row_output(r));
        else x[r] = row_sse2(x[r], r);
    }
}

// Every row transformed, without the zero tests: the blocks that reach the
// fused kernels are not DC-only, and in those which rows are empty varies too
// much for the branches to be foreseen.
KESTREL_TARGET("sse2")
inline void rows_sse2(__m128i* x) {
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) x[r] = row_sse2(x[r], r);
}

// All eight columns at once, in place: x[k] is row k.
KESTREL_TARGET("sse2")
inline void columns_sse2(__m128i* x) {
    const __m128i t1 = _mm_set1_epi16(tan1), t2 = _mm_set1_epi16(tan2);
    const __m128i t3 = _mm_set1_epi16(tan3_minus_1), c4 = _mm_set1_epi16(cos4);
    const __m128i x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];

    const __m128i tp17 = _mm_adds_epi16(x1, _mm_mulhi_epi16(x7, t1));
    const __m128i tm17 = _mm_subs_epi16(_mm_mulhi_epi16(x1, t1), x7);
    const __m128i tp35 = _mm_adds_epi16(x3, _mm_adds_epi16(_mm_mulhi_epi16(x5, t3), x5));
    const __m128i tm35 = _mm_subs_epi16(_mm_adds_epi16(_mm_mulhi_epi16(x3, t3), x3), x5);

    const __m128i b0 = _mm_adds_epi16(tp17, tp35);
    const __m128i b3 = _mm_subs_epi16(tm17, tm35);
    const __m128i u = _mm_subs_epi16(tp17, tp35);
    const __m128i v = _mm_adds_epi16(tm17, tm35);
    __m128i b1 = _mm_mulhi_epi16(_mm_adds_epi16(u, v), c4);
    b1 = _mm_adds_epi16(b1, b1);
    __m128i b2 = _mm_mulhi_epi16(_mm_subs_epi16(u, v), c4);
    b2 = _mm_adds_epi16(b2, b2);

    const __m128i tp26 = _mm_adds_epi16(x2, _mm_mulhi_epi16(x6, t2));
    const __m128i tm26 = _mm_subs_epi16(_mm_mulhi_epi16(x2, t2), x6);
    const __m128i tp04 = _mm_adds_epi16(x0, x4);
    const __m128i tm04 = _mm_subs_epi16(x0, x4);

    const __m128i a0 = _mm_adds_epi16(tp04, tp26);
    const __m128i a3 = _mm_subs_epi16(tp04, tp26);
    const __m128i a1 = _mm_adds_epi16(tm04, tm26);
    const __m128i a2 = _mm_subs_epi16(tm04, tm26);

    x[0] = _mm_srai_epi16(_mm_adds_epi16(a0, b0), column_shift);
    x[1] = _mm_srai_epi16(_mm_adds_epi16(a1, b1), column_shift);
    x[2] = _mm_srai_epi16(_mm_adds_epi16(a2, b2), column_shift);
    x[3] = _mm_srai_epi16(_mm_adds_epi16(a3, b3), column_shift);
    x[4] = _mm_srai_epi16(_mm_subs_epi16(a3, b3), column_shift);
    x[5] = _mm_srai_epi16(_mm_subs_epi16(a2, b2), column_shift);
    x[6] = _mm_srai_epi16(_mm_subs_epi16(a1, b1), column_shift);
    x[7] = _mm_srai_epi16(_mm_subs_epi16(a0, b0), column_shift);
}

// A block whose coefficients all lie in rows 0-3 and columns 0-3 (the first
// ten of either scan). The row pass leaves rows 4-7 zero (their rounders
// shift down to 0) and needs only the multiply-adds of x0 x2 and x1 x3; the
// column pass drops the terms of x4 ... x7, whose products and saturating
// sums with zero change nothing. The same values as rows_sse2 and
// columns_sse2 give such a block.
KESTREL_TARGET("sse2")
__attribute__((always_inline)) inline __m128i corner_row_sse2(__m128i x, int r) {
    const __m128i* g = reinterpret_cast<const __m128i*>(groups.wide[row_pair[r]]);
    const __m128i t = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));  // x0 x2 x1 x3
    const __m128i x02 = _mm_shuffle_epi32(t, _MM_SHUFFLE(0, 0, 0, 0));
    const __m128i x13 = _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128i rnd = _mm_load_si128(reinterpret_cast<const __m128i*>(rounders.r[r]));
    const __m128i a = _mm_add_epi32(_mm_madd_epi16(x02, g[0]), rnd);
    const __m128i b = _mm_madd_epi16(x13, g[2]);
    const __m128i y0123 = _mm_srai_epi32(_mm_add_epi32(a, b), row_shift);
    const __m128i y7654 = _mm_srai_epi32(_mm_sub_epi32(a, b), row_shift);
    return _mm_packs_epi32(y0123, _mm_shuffle_epi32(y7654, _MM_SHUFFLE(0, 1, 2, 3)));
}

// The column pass of a corner block from its four row results, x4 ... x7
// being zero: all eight rows of samples out.
KESTREL_TARGET("sse2")
__attribute__((always_inline)) inline void corner_columns_sse2(__m128i x0, __m128i x1, __m128i x2, __m128i x3,
                                                               __m128i* x) {
    const __m128i t1 = _mm_set1_epi16(tan1), t2 = _mm_set1_epi16(tan2);
    const __m128i t3 = _mm_set1_epi16(tan3_minus_1), c4 = _mm_set1_epi16(cos4);

    const __m128i tp17 = x1;
    const __m128i tm17 = _mm_mulhi_epi16(x1, t1);
    const __m128i tp35 = x3;
    const __m128i tm35 = _mm_adds_epi16(_mm_mulhi_epi16(x3, t3), x3);

    const __m128i b0 = _mm_adds_epi16(tp17, tp35);
    const __m128i b3 = _mm_subs_epi16(tm17, tm35);
    const __m128i u = _mm_subs_epi16(tp17, tp35);
    const __m128i v = _mm_adds_epi16(tm17, tm35);
    __m128i b1 = _mm_mulhi_epi16(_mm_adds_epi16(u, v), c4);
    b1 = _mm_adds_epi16(b1, b1);
    __m128i b2 = _mm_mulhi_epi16(_mm_subs_epi16(u, v), c4);
    b2 = _mm_adds_epi16(b2, b2);

    const __m128i tp26 = x2;
    const __m128i tm26 = _mm_mulhi_epi16(x2, t2);

    const __m128i a0 = _mm_adds_epi16(x0, tp26);
    const __m128i a3 = _mm_subs_epi16(x0, tp26);
    const __m128i a1 = _mm_adds_epi16(x0, tm26);
    const __m128i a2 = _mm_subs_epi16(x0, tm26);

    x[0] = _mm_srai_epi16(_mm_adds_epi16(a0, b0), column_shift);
    x[1] = _mm_srai_epi16(_mm_adds_epi16(a1, b1), column_shift);
    x[2] = _mm_srai_epi16(_mm_adds_epi16(a2, b2), column_shift);
    x[3] = _mm_srai_epi16(_mm_adds_epi16(a3, b3), column_shift);
    x[4] = _mm_srai_epi16(_mm_subs_epi16(a3, b3), column_shift);
    x[5] = _mm_srai_epi16(_mm_subs_epi16(a2, b2), column_shift);
    x[6] = _mm_srai_epi16(_mm_subs_epi16(a1, b1), column_shift);
    x[7] = _mm_srai_epi16(_mm_subs_epi16(a0, b0), column_shift);
}

// The block's rows 0-3 in, all eight rows of samples out.
KESTREL_TARGET("sse2")
__attribute__((always_inline)) inline void corner_sse2(const std::int16_t* block, __m128i* x) {
    const __m128i* p = reinterpret_cast<const __m128i*>(block);
    corner_columns_sse2(corner_row_sse2(_mm_load_si128(p + 0), 0), corner_row_sse2(_mm_load_si128(p + 1), 1),
                        corner_row_sse2(_mm_load_si128(p + 2), 2), corner_row_sse2(_mm_load_si128(p + 3), 3), x);
}

// Rows 0-3 cleared: the rest of a corner block is zero already.
KESTREL_TARGET("sse2")
__attribute__((always_inline)) inline void clear_corner_sse2(std::int16_t* block) {
    __m128i* p = reinterpret_cast<__m128i*>(block);
    for (int r = 0; r < 4; ++r) _mm_store_si128(p + r, _mm_setzero_si128());
}

// The loops below are unrolled so that the block stays in registers and the
// clear is eight stores, not a string instruction.
KESTREL_TARGET("sse2")
inline void load_block_sse2(const std::int16_t* block, __m128i* x) {
    const __m128i* p = reinterpret_cast<const __m128i*>(block);
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) x[r] = _mm_load_si128(p + r);
}

// The coefficients cleared for the next block.
KESTREL_TARGET("sse2")
inline void clear_block_sse2(std::int16_t* block) {
    __m128i* p = reinterpret_cast<__m128i*>(block);
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) _mm_store_si128(p + r, _mm_setzero_si128());
}

// Two rows of 8 bytes in one register (first in the low half) and back. The
// high halves move with the __m64 forms, which take any alignment.
KESTREL_TARGET("sse2")
inline __m128i load_rows(const std::uint8_t* first, const std::uint8_t* second) {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first));
    return _mm_castps_si128(_mm_loadh_pi(_mm_castsi128_ps(lo), reinterpret_cast<const __m64*>(second)));
}
KESTREL_TARGET("sse2")
inline void store_rows(std::uint8_t* first, std::uint8_t* second, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(first), v);
    _mm_storeh_pi(reinterpret_cast<__m64*>(second), _mm_castsi128_ps(v));
}

// dst = clamp(dst + y): a saturated 16-bit sum stays beyond 0 ... 255 and
// then packs to the right byte.
KESTREL_TARGET("sse2")
inline void add_rows_sse2(const __m128i* y, std::uint8_t* dst, int stride) {
    const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int r = 0; r < 8; r += 2, dst += 2 * stride) {
        const __m128i d = load_rows(dst, dst + stride);
        const __m128i lo = _mm_adds_epi16(_mm_unpacklo_epi8(d, zero), y[r]);
        const __m128i hi = _mm_adds_epi16(_mm_unpackhi_epi8(d, zero), y[r + 1]);
        store_rows(dst, dst + stride, _mm_packus_epi16(lo, hi));
    }
}

KESTREL_TARGET("sse2")
inline void store_rows_sse2(const __m128i* y, std::uint8_t* dst, int stride) {
    const __m128i offset = _mm_set1_epi16(128);
#pragma GCC unroll 4
    for (int r = 0; r < 8; r += 2, dst += 2 * stride)
        store_rows(dst, dst + stride, _mm_packus_epi16(_mm_adds_epi16(y[r], offset), _mm_adds_epi16(y[r + 1], offset)));
}

// A DC-only block's two sample values in every word: k for rows 0-2 and 5-7,
// m for rows 3 and 4 (see packed_tables.h). Row 0 of the row pass,
// sat16(8 dc + 32), comes from saturating doublings of dc + 4, which itself
// saturates only where 8 dc + 32 does too.
KESTREL_TARGET("sse2")
inline void dc_samples(std::int16_t dc, __m128i& k, __m128i& m) {
    __m128i r0 = _mm_adds_epi16(_mm_set1_epi16(dc), _mm_set1_epi16(4));
    r0 = _mm_adds_epi16(r0, r0);
    r0 = _mm_adds_epi16(r0, r0);
    r0 = _mm_adds_epi16(r0, r0);
    k = _mm_srai_epi16(r0, column_shift);
    m = _mm_srai_epi16(_mm_subs_epi16(r0, _mm_set1_epi16(1)), column_shift);
}

// ---- AVX2 -----------------------------------------------------------------
//
// The row pass only: the two rows of a pair that shares its multipliers (0/4,
// 1/7, 2/6, 3/5) side by side, one per 128-bit lane, so that one pass of the
// row code transforms both, with byte shuffles for the coefficient pairs. The
// column pass and the writes stay SSE2: on 256 bits each of their steps would
// need its inputs brought together across the lanes, which costs more than it
// saves. Each lane sees the SSE2 code's operations on the same values; only
// the "avx2" target, no FMA.

#define KESTREL_AVX2 __attribute__((target("avx2")))

struct RowPairs256 {
    alignas(32) std::int16_t groups[4][64];   // row_groups_wide of the pair, each 8 words twice
    alignas(32) std::int32_t rounders[4][8];  // the two rows' rounders, four each
};

inline constexpr int pair_rows[4][2] = {{0, 4}, {1, 7}, {2, 6}, {3, 5}};

constexpr RowPairs256 make_row_pairs256() {
    RowPairs256 t{};
    for (int p = 0; p < 4; ++p) {
        const auto w = row_groups_wide(p);
        for (int g = 0; g < 4; ++g)
            for (int j = 0; j < 8; ++j) t.groups[p][16 * g + j] = t.groups[p][16 * g + 8 + j] = w[8 * g + j];
        for (int i = 0; i < 4; ++i) {
            t.rounders[p][i] = row_rounder[pair_rows[p][0]];
            t.rounders[p][4 + i] = row_rounder[pair_rows[p][1]];
        }
    }
    return t;
}

constexpr RowPairs256 row_pairs256 = make_row_pairs256();

// Byte shuffles that fill every 32-bit lane with coefficients (0 2), (1 3),
// (4 6) and (5 7) of its row.
struct PairPicks {
    alignas(32) std::int8_t bytes[4][32];
};

constexpr PairPicks make_pair_picks() {
    PairPicks t{};
    const int pairs[4][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}};
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 32; i += 4) {
            t.bytes[k][i] = static_cast<std::int8_t>(2 * pairs[k][0]);
            t.bytes[k][i + 1] = static_cast<std::int8_t>(2 * pairs[k][0] + 1);
            t.bytes[k][i + 2] = static_cast<std::int8_t>(2 * pairs[k][1]);
            t.bytes[k][i + 3] = static_cast<std::int8_t>(2 * pairs[k][1] + 1);
        }
    return t;
}

constexpr PairPicks pair_picks = make_pair_picks();

// Rows pair_rows[p] of the block, transformed.
KESTREL_AVX2 inline __m256i row_pair_avx2(const std::int16_t* block, int p) {
    const __m128i* rows = reinterpret_cast<const __m128i*>(block);
    const __m256i x = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128(rows + pair_rows[p][0])),
                                              _mm_load_si128(rows + pair_rows[p][1]), 1);
    const __m256i* g = reinterpret_cast<const __m256i*>(row_pairs256.groups[p]);
    // Each coefficient pair in every 32-bit lane, one byte shuffle each.
    const __m256i* pick = reinterpret_cast<const __m256i*>(pair_picks.bytes);
    const __m256i x02 = _mm256_shuffle_epi8(x, pick[0]);
    const __m256i x13 = _mm256_shuffle_epi8(x, pick[1]);
    const __m256i x46 = _mm256_shuffle_epi8(x, pick[2]);
    const __m256i x57 = _mm256_shuffle_epi8(x, pick[3]);
    const __m256i rnd = _mm256_load_si256(reinterpret_cast<const __m256i*>(row_pairs256.rounders[p]));
    const __m256i a =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(x02, g[0]), _mm256_madd_epi16(x46, g[1])), rnd);
    const __m256i b = _mm256_add_epi32(_mm256_madd_epi16(x13, g[2]), _mm256_madd_epi16(x57, g[3]));
    const __m256i y0123 = _mm256_srai_epi32(_mm256_add_epi32(a, b), row_shift);
    const __m256i y7654 = _mm256_srai_epi32(_mm256_sub_epi32(a, b), row_shift);
    return _mm256_packs_epi32(y0123, _mm256_shuffle_epi32(y7654, _MM_SHUFFLE(0, 1, 2, 3)));
}

// The row pass, each row back in a register of its own for the column pass.
KESTREL_AVX2 inline void rows_avx2(const std::int16_t* block, __m128i* x) {
    const __m256i x04 = row_pair_avx2(block, 0), x17 = row_pair_avx2(block, 1);
    const __m256i x26 = row_pair_avx2(block, 2), x35 = row_pair_avx2(block, 3);
    x[0] = _mm256_castsi256_si128(x04);
    x[1] = _mm256_castsi256_si128(x17);
    x[2] = _mm256_castsi256_si128(x26);
    x[3] = _mm256_castsi256_si128(x35);
    x[4] = _mm256_extracti128_si256(x04, 1);
    x[5] = _mm256_extracti128_si256(x35, 1);
    x[6] = _mm256_extracti128_si256(x26, 1);
    x[7] = _mm256_extracti128_si256(x17, 1);
}

// A corner block's rows 0-3 two at a time: rows 0 and 1, 2 and 3, each
// lane with its own row's multipliers and rounder; only the x0 x2 and x1 x3
// multiply-adds (see corner_row_sse2).
struct CornerRows256 {
    alignas(32) std::int16_t groups[2][2][16];  // [rows 0-1, 2-3][x0 x2, x1 x3]: each lane its row's group
    alignas(32) std::int32_t rounders[2][8];
};

constexpr CornerRows256 make_corner_rows256() {
    CornerRows256 t{};
    for (int h = 0; h < 2; ++h)
        for (int lane = 0; lane < 2; ++lane) {
            const int r = 2 * h + lane;
            const auto w = row_groups_wide(row_pair[r]);
            for (int j = 0; j < 8; ++j) {
                t.groups[h][0][8 * lane + j] = w[j];       // group 0: x0 x2 -> a
                t.groups[h][1][8 * lane + j] = w[16 + j];  // group 2: x1 x3 -> b
            }
            for (int i = 0; i < 4; ++i) t.rounders[h][4 * lane + i] = row_rounder[r];
        }
    return t;
}

constexpr CornerRows256 corner_rows256 = make_corner_rows256();

KESTREL_AVX2 __attribute__((always_inline)) inline __m256i corner_rows_avx2(const std::int16_t* block, int h) {
    const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(block) + h);  // rows 2h, 2h + 1
    const __m256i* g = reinterpret_cast<const __m256i*>(corner_rows256.groups[h]);
    const __m256i* pick = reinterpret_cast<const __m256i*>(pair_picks.bytes);
    const __m256i x02 = _mm256_shuffle_epi8(x, pick[0]);
    const __m256i x13 = _mm256_shuffle_epi8(x, pick[1]);
    const __m256i rnd = _mm256_load_si256(reinterpret_cast<const __m256i*>(corner_rows256.rounders[h]));
    const __m256i a = _mm256_add_epi32(_mm256_madd_epi16(x02, g[0]), rnd);
    const __m256i b = _mm256_madd_epi16(x13, g[1]);
    const __m256i y0123 = _mm256_srai_epi32(_mm256_add_epi32(a, b), row_shift);
    const __m256i y7654 = _mm256_srai_epi32(_mm256_sub_epi32(a, b), row_shift);
    return _mm256_packs_epi32(y0123, _mm256_shuffle_epi32(y7654, _MM_SHUFFLE(0, 1, 2, 3)));
}

KESTREL_AVX2 __attribute__((always_inline)) inline void corner_avx2(const std::int16_t* block, __m128i* x) {
    const __m256i y01 = corner_rows_avx2(block, 0), y23 = corner_rows_avx2(block, 1);
    corner_columns_sse2(_mm256_castsi256_si128(y01), _mm256_extracti128_si256(y01, 1), _mm256_castsi256_si128(y23),
                        _mm256_extracti128_si256(y23, 1), x);
}

KESTREL_AVX2 inline void clear_block_avx2(std::int16_t* block) {
    __m256i* p = reinterpret_cast<__m256i*>(block);
    const __m256i zero = _mm256_setzero_si256();
    _mm256_store_si256(p + 0, zero);
    _mm256_store_si256(p + 1, zero);
    _mm256_store_si256(p + 2, zero);
    _mm256_store_si256(p + 3, zero);
}

}  // namespace

KESTREL_TARGET("mmx")
void packed_idct_mmx(std::int16_t* block) {
    for (int r = 0; r < 8; ++r) row_mmx(block + 8 * r, r);
    columns_mmx(block);
    columns_mmx(block + 4);
    _mm_empty();  // leave the shared x87 registers usable for the floating-point code after us
}

KESTREL_TARGET("sse")
void packed_idct_sse_mmx(std::int16_t* block) {
    for (int r = 0; r < 8; ++r) row_sse_mmx(block + 8 * r, r);
    columns_mmx(block);
    columns_mmx(block + 4);
    _mm_empty();
}

KESTREL_TARGET("sse2")
void packed_idct_sse2(std::int16_t* block) {
    __m128i x[8];
    load_block_sse2(block, x);
    rows_sse2_skipping_zeros(x);
    columns_sse2(x);
    __m128i* p = reinterpret_cast<__m128i*>(block);
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) _mm_store_si128(p + r, x[r]);
}

KESTREL_TARGET("sse2")
void packed_idct_add_sse2(std::int16_t* block, std::uint8_t* dst, int stride) {
    __m128i x[8];
    load_block_sse2(block, x);
    rows_sse2(x);
    columns_sse2(x);
    clear_block_sse2(block);
    add_rows_sse2(x, dst, stride);
}

KESTREL_TARGET("sse2")
void packed_idct_store_sse2(std::int16_t* block, std::uint8_t* dst, int stride) {
    __m128i x[8];
    load_block_sse2(block, x);
    rows_sse2(x);
    columns_sse2(x);
    clear_block_sse2(block);
    store_rows_sse2(x, dst, stride);
}

KESTREL_TARGET("sse2")
void packed_idct_corner_add_sse2(std::int16_t* block, std::uint8_t* dst, int stride) {
    __m128i x[8];
    corner_sse2(block, x);
    clear_corner_sse2(block);
    add_rows_sse2(x, dst, stride);
}

KESTREL_TARGET("sse2")
void packed_idct_corner_store_sse2(std::int16_t* block, std::uint8_t* dst, int stride) {
    __m128i x[8];
    corner_sse2(block, x);
    clear_corner_sse2(block);
    store_rows_sse2(x, dst, stride);
}

// clamp(dst + k) as two unsigned saturating byte steps, up by clamp(k, 0, 255)
// and down by clamp(-k, 0, 255).
KESTREL_TARGET("sse2")
void packed_idct_dc_add_sse2(std::int16_t* block, std::uint8_t* dst, int stride) {
    __m128i k, m;
    dc_samples(block[0], k, m);
    block[0] = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i nk = _mm_sub_epi16(zero, k), nm = _mm_sub_epi16(zero, m);
    const __m128i up = _mm_packus_epi16(k, k), down = _mm_packus_epi16(nk, nk);
    const __m128i up23 = _mm_packus_epi16(k, m), down23 = _mm_packus_epi16(nk, nm);
    const __m128i up45 = _mm_packus_epi16(m, k), down45 = _mm_packus_epi16(nm, nk);
    std::uint8_t* const row[8] = {dst,
                                  dst + stride,
                                  dst + 2 * stride,
                                  dst + 3 * stride,
                                  dst + 4 * stride,
                                  dst + 5 * stride,
                                  dst + 6 * stride,
                                  dst + 7 * stride};
    store_rows(row[0], row[1], _mm_subs_epu8(_mm_adds_epu8(load_rows(row[0], row[1]), up), down));
    store_rows(row[2], row[3], _mm_subs_epu8(_mm_adds_epu8(load_rows(row[2], row[3]), up23), down23));
    store_rows(row[4], row[5], _mm_subs_epu8(_mm_adds_epu8(load_rows(row[4], row[5]), up45), down45));
    store_rows(row[6], row[7], _mm_subs_epu8(_mm_adds_epu8(load_rows(row[6], row[7]), up), down));
}

KESTREL_TARGET("sse2")
void packed_idct_dc_store_sse2(std::int16_t* block, std::uint8_t* dst, int stride) {
    __m128i k, m;
    dc_samples(block[0], k, m);
    block[0] = 0;
    const __m128i offset = _mm_set1_epi16(128);
    const __m128i kb = _mm_packus_epi16(_mm_adds_epi16(k, offset), _mm_adds_epi16(m, offset));  // k | m bytes
    const __m128i mb = _mm_unpackhi_epi64(kb, kb);
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r, dst += stride)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), r == 3 || r == 4 ? mb : kb);
}

KESTREL_AVX2
void packed_idct_corner_add_avx2(std::int16_t* block, std::uint8_t* dst, int stride) {
    __m128i x[8];
    corner_avx2(block, x);
    const __m256i zero = _mm256_setzero_si256();
    _mm256_store_si256(reinterpret_cast<__m256i*>(block), zero);
    _mm256_store_si256(reinterpret_cast<__m256i*>(block) + 1, zero);
    add_rows_sse2(x, dst, stride);
}

KESTREL_AVX2
void packed_idct_corner_store_avx2(std::int16_t* block, std::uint8_t* dst, int stride) {
    __m128i x[8];
    corner_avx2(block, x);
    const __m256i zero = _mm256_setzero_si256();
    _mm256_store_si256(reinterpret_cast<__m256i*>(block), zero);
    _mm256_store_si256(reinterpret_cast<__m256i*>(block) + 1, zero);
    store_rows_sse2(x, dst, stride);
}

KESTREL_AVX2
void packed_idct_add_avx2(std::int16_t* block, std::uint8_t* dst, int stride) {
    __m128i x[8];
    rows_avx2(block, x);
    columns_sse2(x);
    clear_block_avx2(block);
    add_rows_sse2(x, dst, stride);
}

KESTREL_AVX2
void packed_idct_store_avx2(std::int16_t* block, std::uint8_t* dst, int stride) {
    __m128i x[8];
    rows_avx2(block, x);
    columns_sse2(x);
    clear_block_avx2(block);
    store_rows_sse2(x, dst, stride);
}

#endif
