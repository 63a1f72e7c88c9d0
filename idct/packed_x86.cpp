// The AP-922 fixed-point transform with x86 packed-integer instructions:
// 64-bit MMX (unpacks for the row shuffles), MMX with the SSE integer
// extensions (word shuffles) and SSE2 (all eight columns at once). The
// arithmetic is that of packed_idct_c, which the tests hold them to.
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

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
    const __m64 t = _mm_unpacklo_pi16(lo, hi);     // x0 x4 x1 x5
    const __m64 s = _mm_unpackhi_pi16(lo, hi);     // x2 x6 x3 x7
    const __m64 even = _mm_unpacklo_pi16(t, s);    // x0 x2 x4 x6
    const __m64 odd = _mm_unpackhi_pi16(t, s);     // x1 x3 x5 x7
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
inline void rows_sse2(__m128i* x) {
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r) {
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(x[r], zero)) == 0xFFFF) x[r] = _mm_set1_epi16(zero_row_output(r));
        else x[r] = row_sse2(x[r], r);
    }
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

KESTREL_TARGET("sse2")
inline void load_block_sse2(const std::int16_t* block, __m128i* x) {
    const __m128i* p = reinterpret_cast<const __m128i*>(block);
    for (int r = 0; r < 8; ++r) x[r] = _mm_load_si128(p + r);
}

// The coefficients cleared for the next block.
KESTREL_TARGET("sse2")
inline void clear_block_sse2(std::int16_t* block) {
    __m128i* p = reinterpret_cast<__m128i*>(block);
    for (int r = 0; r < 8; ++r) _mm_store_si128(p + r, _mm_setzero_si128());
}

// Two rows of bytes, 8 each, in one register and back.
KESTREL_TARGET("sse2")
inline __m128i load_rows(const std::uint8_t* p, int stride) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride)));
}
KESTREL_TARGET("sse2")
inline void store_rows(std::uint8_t* p, int stride, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + stride), _mm_unpackhi_epi64(v, v));
}

// dst = clamp(dst + y): a saturated 16-bit sum stays beyond 0 ... 255 and
// then packs to the right byte.
KESTREL_TARGET("sse2")
inline void add_rows_sse2(const __m128i* y, std::uint8_t* dst, int stride) {
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; r += 2, dst += 2 * stride) {
        const __m128i d = load_rows(dst, stride);
        const __m128i lo = _mm_adds_epi16(_mm_unpacklo_epi8(d, zero), y[r]);
        const __m128i hi = _mm_adds_epi16(_mm_unpackhi_epi8(d, zero), y[r + 1]);
        store_rows(dst, stride, _mm_packus_epi16(lo, hi));
    }
}

KESTREL_TARGET("sse2")
inline void store_rows_sse2(const __m128i* y, std::uint8_t* dst, int stride) {
    const __m128i offset = _mm_set1_epi16(128);
    for (int r = 0; r < 8; r += 2, dst += 2 * stride)
        store_rows(dst, stride, _mm_packus_epi16(_mm_adds_epi16(y[r], offset), _mm_adds_epi16(y[r + 1], offset)));
}

// The DC forms' byte patterns for row pairs 0/1, 2/3, 4/5, 6/7: v in every
// row but 3 and 4, which get m.
KESTREL_TARGET("sse2")
inline void dc_pairs(int v, int m, __m128i* pairs) {
    const __m128i a = _mm_set1_epi8(static_cast<char>(v)), b = _mm_set1_epi8(static_cast<char>(m));
    pairs[0] = pairs[3] = a;
    pairs[1] = _mm_unpacklo_epi64(a, b);
    pairs[2] = _mm_unpacklo_epi64(b, a);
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
    rows_sse2(x);
    columns_sse2(x);
    __m128i* p = reinterpret_cast<__m128i*>(block);
    for (int r = 0; r < 8; ++r) _mm_store_si128(p + r, x[r]);
}

KESTREL_TARGET("sse2")
void packed_idct_add_sse2(std::int16_t* block, std::uint8_t* dst, int stride) {
    __m128i x[8];
    load_block_sse2(block, x);
    rows_sse2(x);
    columns_sse2(x);
    add_rows_sse2(x, dst, stride);
    clear_block_sse2(block);
}

KESTREL_TARGET("sse2")
void packed_idct_store_sse2(std::int16_t* block, std::uint8_t* dst, int stride) {
    __m128i x[8];
    load_block_sse2(block, x);
    rows_sse2(x);
    columns_sse2(x);
    store_rows_sse2(x, dst, stride);
    clear_block_sse2(block);
}

// clamp(dst + k) as two unsigned saturating byte steps, up by max(k, 0) and
// down by max(-k, 0), each at most 255.
KESTREL_TARGET("sse2")
void packed_idct_dc_add_sse2(std::int16_t* block, std::uint8_t* dst, int stride) {
    const std::int16_t dc = block[0];
    block[0] = 0;
    const int k = dc_value(dc), m = dc_middle_value(dc);
    auto up = [](int v) { return v > 0 ? (v > 255 ? 255 : v) : 0; };
    __m128i plus[4], minus[4];
    dc_pairs(up(k), up(m), plus);
    dc_pairs(up(-k), up(-m), minus);
    for (int r = 0; r < 4; ++r, dst += 2 * stride)
        store_rows(dst, stride, _mm_subs_epu8(_mm_adds_epu8(load_rows(dst, stride), plus[r]), minus[r]));
}

KESTREL_TARGET("sse2")
void packed_idct_dc_store_sse2(std::int16_t* block, std::uint8_t* dst, int stride) {
    const std::int16_t dc = block[0];
    block[0] = 0;
    auto byte = [](int v) { return v < -128 ? 0 : (v > 127 ? 255 : v + 128); };
    __m128i pairs[4];
    dc_pairs(byte(dc_value(dc)), byte(dc_middle_value(dc)), pairs);
    for (int r = 0; r < 4; ++r, dst += 2 * stride) store_rows(dst, stride, pairs[r]);
}

#endif
