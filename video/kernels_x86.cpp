// SSE2 (and, for the prediction's fixed shapes, AVX2) forms of the prediction
// and block-write kernels. Each gives exactly the result of its portable twin
// (video/motion.cpp, video/block_write.cpp).
#include "video/motion.h"
#include "video/picture.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

namespace {

inline __m128i load8(const std::uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

inline void store8(std::uint8_t* p, __m128i v16) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v16, v16));
}

// Loads and stores of a row of W bytes, W 16 or 8.
template <int W>
inline __m128i load_row(const std::uint8_t* p) {
    if (W == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
template <int W>
inline void store_row(std::uint8_t* p, __m128i v) {
    if (W == 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    else _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

// Every form works on bytes. (a + b + 1) >> 1 is the byte average; the
// rounded mean of four, (a + b + c + d + 2) >> 2, is the average of the two
// pair averages less one where both pairs and the pair averages differ in
// their lowest bit. The averaged forms, (p + q + 1) >> 1 of the prediction
// in the destination and the new one, are a further byte average: the
// formulas with the sums of 2, 4 and 8 terms agree with it exactly.
// H, where not 0, is the number of rows, known here so that the loop
// unrolls (the macroblock's shapes: 16 and 8 rows of luminance, 8 and 4 of
// 4:2:0 chrominance).
template <int AVG, int HX, int HY, int W, int H = 0>
inline void predict_rows(std::uint8_t* d, int d_step, const std::uint8_t* s, int s_next, int s_step, int h) {
    const __m128i low_bit = _mm_set1_epi8(1);
    if (H) h = H;
#pragma GCC unroll 16
    for (int r = 0; r < h; ++r, d += d_step, s += s_step) {
        const __m128i a = load_row<W>(s);
        __m128i v;
        if (!HX && !HY) {
            v = a;
        } else if (HX != HY) {
            v = _mm_avg_epu8(a, load_row<W>(HX ? s + 1 : s + s_next));
        } else {
            const __m128i b = load_row<W>(s + 1);
            const __m128i c = load_row<W>(s + s_next);
            const __m128i e = load_row<W>(s + s_next + 1);
            const __m128i ab = _mm_avg_epu8(a, b), ce = _mm_avg_epu8(c, e);
            const __m128i odd = _mm_and_si128(_mm_or_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, e)),
                                              _mm_and_si128(_mm_xor_si128(ab, ce), low_bit));
            v = _mm_sub_epi8(_mm_avg_epu8(ab, ce), odd);
        }
        if (AVG) v = _mm_avg_epu8(load_row<W>(d), v);
        store_row<W>(d, v);
    }
}

template <int AVG, int HX, int HY>
void kernel_sse2(std::uint8_t* d, int d_step, const std::uint8_t* s, int s_next, int s_step, int w, int h) {
    if (w == 16) {
        if (h == 16) predict_rows<AVG, HX, HY, 16, 16>(d, d_step, s, s_next, s_step, h);
        else if (h == 8) predict_rows<AVG, HX, HY, 16, 8>(d, d_step, s, s_next, s_step, h);
        else predict_rows<AVG, HX, HY, 16>(d, d_step, s, s_next, s_step, h);
    } else if (w == 8 && h == 8) {
        predict_rows<AVG, HX, HY, 8, 8>(d, d_step, s, s_next, s_step, h);
    } else if (w == 8 && h == 4) {
        predict_rows<AVG, HX, HY, 8, 4>(d, d_step, s, s_next, s_step, h);
    } else {
        for (int i = 0; i < w; i += 8) predict_rows<AVG, HX, HY, 8>(d + i, d_step, s + i, s_next, s_step, h);
    }
}

// Rows of a fixed shape whose source rows and neighbours are one step apart:
// each source row is loaded once, the lower neighbour of one row being the
// next row (and with both halves, its pair average and the pair's differing
// bits are kept for the row below). The area written never shares a row with
// the rows read: another store, or the other field's lines.
template <int AVG, int HX, int HY, int W, int H>
__attribute__((always_inline)) inline void predict_fixed(std::uint8_t* d, const std::uint8_t* s, const RowSteps& step) {
    const __m128i low_bit = _mm_set1_epi8(1);
    __m128i a = _mm_setzero_si128(), ab = a, ab_bits = a;
    if (HY) a = load_row<W>(s);
    if (HY && HX) {
        const __m128i b = load_row<W>(s + 1);
        ab = _mm_avg_epu8(a, b);
        ab_bits = _mm_xor_si128(a, b);
    }
#pragma GCC unroll 16
    for (int r = 0; r < H; ++r) {
        if (r && !(r & 3)) {
            s += step.four;
            d += step.four;
        }
        const std::uint8_t* sr = s + step[r & 3];
        std::uint8_t* dr = d + step[r & 3];
        __m128i v;
        if (!HX && !HY) {
            v = load_row<W>(sr);
        } else if (!HY) {
            v = _mm_avg_epu8(load_row<W>(sr), load_row<W>(sr + 1));
        } else {
            // The row below: one more step from this row's pointer.
            const std::uint8_t* below = (r & 3) == 3 ? s + step.four : s + step[(r & 3) + 1];
            const __m128i c = load_row<W>(below);
            if (!HX) {
                v = _mm_avg_epu8(a, c);
                a = c;
            } else {
                const __m128i e = load_row<W>(below + 1);
                const __m128i ce = _mm_avg_epu8(c, e), ce_bits = _mm_xor_si128(c, e);
                const __m128i odd =
                    _mm_and_si128(_mm_or_si128(ab_bits, ce_bits), _mm_and_si128(_mm_xor_si128(ab, ce), low_bit));
                v = _mm_sub_epi8(_mm_avg_epu8(ab, ce), odd);
                ab = ce;
                ab_bits = ce_bits;
            }
        }
        if (AVG) v = _mm_avg_epu8(load_row<W>(dr), v);
        store_row<W>(dr, v);
    }
}

template <int AVG, int HX, int HY, int H = 16>
void luma16_sse2(std::uint8_t* d, const std::uint8_t* s, std::ptrdiff_t stride) {
    predict_fixed<AVG, HX, HY, 16, H>(d, s, RowSteps(stride));
}

template <int AVG, int HX, int HY, int H = 8>
void chroma8_sse2(std::uint8_t* d_cb, const std::uint8_t* s_cb, std::uint8_t* d_cr, const std::uint8_t* s_cr,
                  std::ptrdiff_t stride) {
    const RowSteps step(stride);
    predict_fixed<AVG, HX, HY, 8, H>(d_cb, s_cb, step);
    predict_fixed<AVG, HX, HY, 8, H>(d_cr, s_cr, step);
}

// The same forms where the processor has AVX2: the same instructions in their
// three-operand encoding, which needs no copies of the values kept (and
// reads one operand from memory), so fewer instructions a row.
#define KESTREL_AVX2 __attribute__((target("avx2")))

template <int AVG, int HX, int HY, int H = 16>
KESTREL_AVX2 void luma16_avx2(std::uint8_t* d, const std::uint8_t* s, std::ptrdiff_t stride) {
    predict_fixed<AVG, HX, HY, 16, H>(d, s, RowSteps(stride));
}

template <int AVG, int HX, int HY, int H = 8>
KESTREL_AVX2 void chroma8_avx2(std::uint8_t* d_cb, const std::uint8_t* s_cb, std::uint8_t* d_cr,
                               const std::uint8_t* s_cr, std::ptrdiff_t stride) {
    const RowSteps step(stride);
    predict_fixed<AVG, HX, HY, 8, H>(d_cb, s_cb, step);
    predict_fixed<AVG, HX, HY, 8, H>(d_cr, s_cr, step);
}

void add_block_sse2(std::uint8_t* dst, int stride, const std::int16_t* block) {
    for (int r = 0; r < 8; ++r, dst += stride, block += 8) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        store8(dst, _mm_adds_epi16(load8(dst), v));
    }
}

void store_block_sse2(std::uint8_t* dst, int stride, const std::int16_t* block) {
    const __m128i offset = _mm_set1_epi16(128);
    for (int r = 0; r < 8; ++r, dst += stride, block += 8) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        store8(dst, _mm_adds_epi16(v, offset));
    }
}

void clear_block_sse2(std::int16_t* block) {
    const __m128i zero = _mm_setzero_si128();
    __m128i* p = reinterpret_cast<__m128i*>(block);
    for (int i = 0; i < 8; ++i) _mm_store_si128(p + i, zero);
}

}  // namespace

const PredictKernels predict_kernels_sse2 = {
    {kernel_sse2<0, 0, 0>, kernel_sse2<0, 0, 1>, kernel_sse2<0, 1, 0>, kernel_sse2<0, 1, 1>, kernel_sse2<1, 0, 0>,
     kernel_sse2<1, 0, 1>, kernel_sse2<1, 1, 0>, kernel_sse2<1, 1, 1>},
    {luma16_sse2<0, 0, 0>, luma16_sse2<0, 0, 1>, luma16_sse2<0, 1, 0>, luma16_sse2<0, 1, 1>, luma16_sse2<1, 0, 0>,
     luma16_sse2<1, 0, 1>, luma16_sse2<1, 1, 0>, luma16_sse2<1, 1, 1>},
    {chroma8_sse2<0, 0, 0>, chroma8_sse2<0, 0, 1>, chroma8_sse2<0, 1, 0>, chroma8_sse2<0, 1, 1>, chroma8_sse2<1, 0, 0>,
     chroma8_sse2<1, 0, 1>, chroma8_sse2<1, 1, 0>, chroma8_sse2<1, 1, 1>},
    {luma16_sse2<0, 0, 0, 8>, luma16_sse2<0, 0, 1, 8>, luma16_sse2<0, 1, 0, 8>, luma16_sse2<0, 1, 1, 8>,
     luma16_sse2<1, 0, 0, 8>, luma16_sse2<1, 0, 1, 8>, luma16_sse2<1, 1, 0, 8>, luma16_sse2<1, 1, 1, 8>},
    {chroma8_sse2<0, 0, 0, 4>, chroma8_sse2<0, 0, 1, 4>, chroma8_sse2<0, 1, 0, 4>, chroma8_sse2<0, 1, 1, 4>,
     chroma8_sse2<1, 0, 0, 4>, chroma8_sse2<1, 0, 1, 4>, chroma8_sse2<1, 1, 0, 4>, chroma8_sse2<1, 1, 1, 4>}};
const PredictKernels predict_kernels_avx2 = {
    {kernel_sse2<0, 0, 0>, kernel_sse2<0, 0, 1>, kernel_sse2<0, 1, 0>, kernel_sse2<0, 1, 1>, kernel_sse2<1, 0, 0>,
     kernel_sse2<1, 0, 1>, kernel_sse2<1, 1, 0>, kernel_sse2<1, 1, 1>},
    {luma16_avx2<0, 0, 0>, luma16_avx2<0, 0, 1>, luma16_avx2<0, 1, 0>, luma16_avx2<0, 1, 1>, luma16_avx2<1, 0, 0>,
     luma16_avx2<1, 0, 1>, luma16_avx2<1, 1, 0>, luma16_avx2<1, 1, 1>},
    {chroma8_avx2<0, 0, 0>, chroma8_avx2<0, 0, 1>, chroma8_avx2<0, 1, 0>, chroma8_avx2<0, 1, 1>, chroma8_avx2<1, 0, 0>,
     chroma8_avx2<1, 0, 1>, chroma8_avx2<1, 1, 0>, chroma8_avx2<1, 1, 1>},
    {luma16_avx2<0, 0, 0, 8>, luma16_avx2<0, 0, 1, 8>, luma16_avx2<0, 1, 0, 8>, luma16_avx2<0, 1, 1, 8>,
     luma16_avx2<1, 0, 0, 8>, luma16_avx2<1, 0, 1, 8>, luma16_avx2<1, 1, 0, 8>, luma16_avx2<1, 1, 1, 8>},
    {chroma8_avx2<0, 0, 0, 4>, chroma8_avx2<0, 0, 1, 4>, chroma8_avx2<0, 1, 0, 4>, chroma8_avx2<0, 1, 1, 4>,
     chroma8_avx2<1, 0, 0, 4>, chroma8_avx2<1, 0, 1, 4>, chroma8_avx2<1, 1, 0, 4>, chroma8_avx2<1, 1, 1, 4>}};
const BlockKernels block_kernels_sse2 = {add_block_sse2, store_block_sse2, clear_block_sse2};

#else

const PredictKernels predict_kernels_sse2 = {};
const PredictKernels predict_kernels_avx2 = {};
const BlockKernels block_kernels_sse2 = {};

#endif
