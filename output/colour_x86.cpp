// SSE2 forms of the colour kernels, and AVX2 forms of the RGB conversion and the
// row blend; each gives exactly its portable twin's result (output/colour.cpp).
#include "output/colour.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

// Eight samples become eight unsigned 16-bit lanes by interleaving with zero. It reads exactly 8
// bytes at any alignment, so callers must have 8 left in the row.
inline __m128i load8(const std::uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

void yuv_to_bgr_sse2(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* bgr, int n,
                     const ColourCoefficients& c) {
    // The offsets are taken off in signed 16-bit lanes, since a luma below c.o or a chroma below
    // 128 gives a negative value: luma 10 with c.o = 16 is -6.
    const __m128i o = _mm_set1_epi16(static_cast<short>(c.o)), k128 = _mm_set1_epi16(128);
    // Pairs (value, coefficient) for _mm_madd_epi16: 32-bit sums as in the twin.
    const __m128i yb = _mm_set1_epi32((c.cB << 16) | (c.cY & 0xFFFF));
    // Luma goes in the low half of each pair and chroma in the high half, matching the unpacking
    // of (Y, U) below. The mask stops the sign bits of a negative low coefficient from overwriting
    // the high one.
    const __m128i yg = _mm_set1_epi32((c.cGu << 16) | (c.cY & 0xFFFF));
    // Green needs three products and the rounding term, but a multiply-add takes two. V is
    // therefore paired with a constant 1, whose weight 4096 supplies the rounding; that is why
    // green adds no separate round.
    const __m128i vg = _mm_set1_epi32((4096 << 16) | (c.cGv & 0xFFFF));
    const __m128i yr = _mm_set1_epi32((c.cR << 16) | (c.cY & 0xFFFF));
    const __m128i one = _mm_set1_epi16(1);
    alignas(16) std::uint8_t B[16], G[16], R[16];
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m128i Y = _mm_sub_epi16(load8(y + x), o);
        const __m128i U = _mm_sub_epi16(load8(cb + x), k128);
        const __m128i V = _mm_sub_epi16(load8(cr + x), k128);
        // The low unpack holds pixels 0-3 and the high one pixels 4-7. finish must get them in
        // that order to put the pixels back in sequence.
        const __m128i yu_lo = _mm_unpacklo_epi16(Y, U), yu_hi = _mm_unpackhi_epi16(Y, U);
        const __m128i yv_lo = _mm_unpacklo_epi16(Y, V), yv_hi = _mm_unpackhi_epi16(Y, V);
        const __m128i v1_lo = _mm_unpacklo_epi16(V, one), v1_hi = _mm_unpackhi_epi16(V, one);
        const __m128i round = _mm_set1_epi32(4096);
        // Shifting by 13 removes the 1/8192 units. The shift is arithmetic, so negative sums stay
        // negative and the unsigned pack clamps them to 0, while sums above 255 become 255. With
        // PC_SCALE and neutral chroma, luma 235 gives (219 * 9539 + 4096) >> 13 = 255, and luma
        // 255 gives 278, clamped to 255.
        auto finish = [](__m128i lo, __m128i hi) {
            return _mm_packus_epi16(_mm_packs_epi32(_mm_srai_epi32(lo, 13), _mm_srai_epi32(hi, 13)),
                                    _mm_setzero_si128());
        };
        const __m128i b =
            finish(_mm_add_epi32(_mm_madd_epi16(yu_lo, yb), round), _mm_add_epi32(_mm_madd_epi16(yu_hi, yb), round));
        // Y * cY + U * cGu comes from the first product, V * cGv + 4096 from the second.
        const __m128i g = finish(_mm_add_epi32(_mm_madd_epi16(yu_lo, yg), _mm_madd_epi16(v1_lo, vg)),
                                 _mm_add_epi32(_mm_madd_epi16(yu_hi, yg), _mm_madd_epi16(v1_hi, vg)));
        const __m128i r =
            finish(_mm_add_epi32(_mm_madd_epi16(yv_lo, yr), round), _mm_add_epi32(_mm_madd_epi16(yv_hi, yr), round));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(B), b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(G), g);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(R), r);
        // SSE2 has no general byte shuffle, so the three channels are interleaved through small
        // arrays, 24 bytes for each 8 pixels.
        std::uint8_t* out = bgr + 3 * x;
        for (int i = 0; i < 8; ++i) {
            out[3 * i] = B[i];
            out[3 * i + 1] = G[i];
            out[3 * i + 2] = R[i];
        }
    }
    // The last 0 to 7 pixels go to the portable twin, so nothing is read or written past the row.
    // For n = 20 the loop does 16 pixels and the twin 4.
    if (x < n) colour_kernels_scalar.yuv_to_bgr(y + x, cb + x, cr + x, bgr + 3 * x, n - x, c);
}

void pack_yuy2_sse2(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* out,
                    int pairs) {
    int k = 0;
    // One step takes 16 luma samples and 8 of each chroma, and writes 32 bytes.
    for (; k + 8 <= pairs; k += 8) {
        const __m128i Y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * k));
        const __m128i U = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + k));
        const __m128i V = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + k));
        // Interleaving U with V first, then Y with that result, gives the order Y0 U0 Y1 V0. The
        // low unpack yields the first four pairs and the high one the other four.
        const __m128i UV = _mm_unpacklo_epi8(U, V);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), _mm_unpacklo_epi8(Y, UV));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k + 16), _mm_unpackhi_epi8(Y, UV));
    }
    if (k < pairs) colour_kernels_scalar.pack_yuy2(y + 2 * k, cb + k, cr + k, out + 4 * k, pairs - k);
}

void double_row_sse2(const std::uint8_t* s, std::uint8_t* d, int n) {
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k));
        // The second load starts one sample later to bring in each right-hand neighbour. In a last
        // full step it reaches s[n] and no further, so the row must have that one extra sample.
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k + 1));
        // The byte average rounds up as (a + b + 1) >> 1 does, with no widening: samples 10 and 13
        // give 10 and then 12.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * k), _mm_unpacklo_epi8(a, _mm_avg_epu8(a, b)));
    }
    if (k < n) colour_kernels_scalar.double_row(s + k, d + 2 * k, n - k);
}

void blend_rows_sse2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, int n, int wa, int wb, int shift) {
    const __m128i WA = _mm_set1_epi16(static_cast<short>(wa)), WB = _mm_set1_epi16(static_cast<short>(wb));
    // Half the divisor is added before the shift, so shift must be at least 1. Weights 3 and 1
    // with shift 2 turn samples 10 and 20 into (30 + 20 + 2) >> 2 = 13.
    const __m128i round = _mm_set1_epi16(static_cast<short>(1 << (shift - 1)));
    const __m128i sh = _mm_cvtsi32_si128(shift), zero = _mm_setzero_si128();
    // The products and their sum are kept in 16 bits, so the weights must be small enough for 255
    // * (wa + wb) + round to fit. The count sits in a register because shift is known only at run
    // time.
    auto sum = [&](__m128i x, __m128i y) {
        return _mm_srl_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(x, WA), _mm_mullo_epi16(y, WB)), round), sh);
    };
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i lo = sum(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero));
        const __m128i hi = sum(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(lo, hi));
    }
    // At most one 8-sample step follows the 16-sample loop, leaving no more than 7 samples for the
    // portable twin.
    for (; i + 8 <= n; i += 8) {
        const __m128i r = sum(load8(a + i), load8(b + i));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(r, r));
    }
    if (i < n) colour_kernels_scalar.blend_rows(a + i, b + i, d + i, n - i, wa, wb, shift);
}

// The attribute enables AVX2 for the marked functions alone, so the rest of the file needs no such
// processor. Marked functions may run only where the probe has found AVX2.
#define KESTREL_AVX2 __attribute__((target("avx2")))

KESTREL_AVX2 inline __m256i widen16(const std::uint8_t* p) {
    // Reads 16 bytes and zero-extends them in pixel order across both lanes, unlike the in-lane
    // unpacks used later.
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// 32-bit sums of pixels 0-3 and 8-11 (lo) and 4-7 and 12-15 (hi), as the
// in-lane unpacking leaves them, to 16 clamped bytes in pixel order.
KESTREL_AVX2 inline __m128i finish16(__m256i lo, __m256i hi) {
    // Packing also works within lanes, so it joins 0-3 with 4-7 and 8-11 with 12-15, which
    // restores the order.
    const __m256i w = _mm256_packs_epi32(_mm256_srai_epi32(lo, 13), _mm256_srai_epi32(hi, 13));
    const __m256i b = _mm256_packus_epi16(w, w);
    // After the second pack each lane holds its eight bytes twice; one copy from each lane makes
    // the 16-byte result.
    return _mm_unpacklo_epi64(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
}

// 16 pixels a step: the SSE2 form's sums in 256-bit registers, then the
// three byte planes interleaved with byte shuffles and stored whole.
KESTREL_AVX2 void yuv_to_bgr_avx2(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                                  std::uint8_t* bgr, int n, const ColourCoefficients& c) {
    const __m256i o = _mm256_set1_epi16(static_cast<short>(c.o)), k128 = _mm256_set1_epi16(128);
    const __m256i yb = _mm256_set1_epi32((c.cB << 16) | (c.cY & 0xFFFF));
    const __m256i yg = _mm256_set1_epi32((c.cGu << 16) | (c.cY & 0xFFFF));
    const __m256i vg = _mm256_set1_epi32((4096 << 16) | (c.cGv & 0xFFFF));
    const __m256i yr = _mm256_set1_epi32((c.cR << 16) | (c.cY & 0xFFFF));
    const __m256i one = _mm256_set1_epi16(1), round = _mm256_set1_epi32(4096);
    // Output byte j of a 48-byte group is channel j % 3 of pixel j / 3: for
    // each 16-byte block, where each channel's bytes go (-1: not this one).
    static const std::int8_t spread[3][3][16] = {{{0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5},
                                                  {-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1},
                                                  {-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1}},
                                                 {{-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1},
                                                  {5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10},
                                                  {-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1}},
                                                 {{-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1},
                                                  {-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1},
                                                  {10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15}}};
    // The masks are loaded once, before the loop. A -1 entry makes the shuffle write zero, so the
    // three shuffled channels can simply be ORed together.
    __m128i mask[3][3];
    for (int b = 0; b < 3; ++b)
        for (int ch = 0; ch < 3; ++ch) mask[b][ch] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(spread[b][ch]));
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i Y = _mm256_sub_epi16(widen16(y + x), o);
        const __m256i U = _mm256_sub_epi16(widen16(cb + x), k128);
        const __m256i V = _mm256_sub_epi16(widen16(cr + x), k128);
        const __m256i yu_lo = _mm256_unpacklo_epi16(Y, U), yu_hi = _mm256_unpackhi_epi16(Y, U);
        const __m256i yv_lo = _mm256_unpacklo_epi16(Y, V), yv_hi = _mm256_unpackhi_epi16(Y, V);
        const __m256i v1_lo = _mm256_unpacklo_epi16(V, one), v1_hi = _mm256_unpackhi_epi16(V, one);
        const __m128i B = finish16(_mm256_add_epi32(_mm256_madd_epi16(yu_lo, yb), round),
                                   _mm256_add_epi32(_mm256_madd_epi16(yu_hi, yb), round));
        const __m128i G = finish16(_mm256_add_epi32(_mm256_madd_epi16(yu_lo, yg), _mm256_madd_epi16(v1_lo, vg)),
                                   _mm256_add_epi32(_mm256_madd_epi16(yu_hi, yg), _mm256_madd_epi16(v1_hi, vg)));
        const __m128i R = finish16(_mm256_add_epi32(_mm256_madd_epi16(yv_lo, yr), round),
                                   _mm256_add_epi32(_mm256_madd_epi16(yv_hi, yr), round));
        __m128i* out = reinterpret_cast<__m128i*>(bgr + 3 * x);
        // Block b covers output bytes 16b to 16b + 15. Byte 16, the first of block 1, is channel 1
        // of pixel 5, hence the leading 5 in that block's green mask.
        for (int b = 0; b < 3; ++b)
            _mm_storeu_si128(
                out + b,
                _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(B, mask[b][0]), _mm_shuffle_epi8(G, mask[b][1])),
                             _mm_shuffle_epi8(R, mask[b][2])));
    }
    // Up to 15 pixels remain: the SSE2 form takes 8 of them if it can and passes the rest to the
    // portable twin.
    if (x < n) yuv_to_bgr_sse2(y + x, cb + x, cr + x, bgr + 3 * x, n - x, c);
}

// 32 samples a step: a and b interleaved, so one multiply-add of unsigned
// samples by the two small weights gives each 16-bit sum (at most 255 x 8).
KESTREL_AVX2 void blend_rows_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, int n, int wa, int wb,
                                  int shift) {
    // wa is the low byte because the unpacking puts a's sample first. The multiply-add reads the
    // weights as signed bytes, so each must lie in 0 to 127.
    const __m256i w = _mm256_set1_epi16(static_cast<short>((wb << 8) | wa));
    const __m256i round = _mm256_set1_epi16(static_cast<short>(1 << (shift - 1)));
    const __m128i sh = _mm_cvtsi32_si128(shift);
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        const __m256i lo =
            _mm256_srl_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(x, y), w), round), sh);
        const __m256i hi =
            _mm256_srl_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(x, y), w), round), sh);
        // The in-lane pack undoes the in-lane unpacking: samples stay in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_packus_epi16(lo, hi));
    }
    // Up to 31 samples remain, which the SSE2 form finishes in steps of 16 and 8 and then through
    // the portable twin.
    if (i < n) blend_rows_sse2(a + i, b + i, d + i, n - i, wa, wb, shift);
}

}  // namespace

// The initialisers are positional and must follow the field order of ColourKernels.
const ColourKernels colour_kernels_sse2 = {yuv_to_bgr_sse2, pack_yuy2_sse2, double_row_sse2, blend_rows_sse2};
// Packing and row doubling have no AVX2 form here, so this table borrows the SSE2 ones.
const ColourKernels colour_kernels_avx2 = {yuv_to_bgr_avx2, pack_yuy2_sse2, double_row_sse2, blend_rows_avx2};

#else

// On other processors the tables still exist, so code naming them links, but their entries must be
// tested for null before a call.
const ColourKernels colour_kernels_sse2 = {nullptr, nullptr, nullptr, nullptr};
const ColourKernels colour_kernels_avx2 = {nullptr, nullptr, nullptr, nullptr};

#endif
