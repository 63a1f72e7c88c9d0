// SSE2 forms of the prediction and block-write kernels. Each gives exactly the
// result of its portable twin (video/motion.cpp, video/picture.cpp).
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

inline __m128i load8_bytes(const std::uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

template <int AVG, int HX, int HY>
void kernel_sse2(std::uint8_t* d, int d_step, const std::uint8_t* s, int s_next, int s_step, int w, int h) {
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2), three = _mm_set1_epi16(3),
                  six = _mm_set1_epi16(6);
    if ((!AVG && HX == HY && !HX) || (!AVG && HX != HY) || (AVG && !HX && !HY)) {
        // Byte copies and byte averages: a whole row of sixteen at a time.
        const int other = HX ? 1 : s_next;
        if (w == 16) {
            for (int r = 0; r < h; ++r, d += d_step, s += s_step) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
                __m128i v = a;
                if (!AVG && (HX || HY)) v = _mm_avg_epu8(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + other)));
                if (AVG) v = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d)), a);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
            }
            return;
        }
        for (int r = 0; r < h; ++r, d += d_step, s += s_step) {
            for (int i = 0; i < w; i += 8) {
                const __m128i a = load8_bytes(s + i);
                __m128i v = a;
                if (!AVG && (HX || HY)) v = _mm_avg_epu8(a, load8_bytes(s + i + other));
                if (AVG) v = _mm_avg_epu8(load8_bytes(d + i), a);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), v);
            }
        }
        return;
    }
    for (int r = 0; r < h; ++r) {
        for (int i = 0; i < w; i += 8) {
            const std::uint8_t* p = s + i;
            std::uint8_t* q = d + i;
            if (!AVG && !HX && !HY) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(q), load8_bytes(p));
            } else if (!AVG && (HX != HY)) {
                // (a + b + 1) >> 1 is the byte average.
                const __m128i b = load8_bytes(HX ? p + 1 : p + s_next);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(q), _mm_avg_epu8(load8_bytes(p), b));
            } else if (!AVG) {
                __m128i sum = _mm_add_epi16(_mm_add_epi16(load8(p), load8(p + 1)),
                                            _mm_add_epi16(load8(p + s_next), load8(p + s_next + 1)));
                store8(q, _mm_srli_epi16(_mm_add_epi16(sum, two), 2));
            } else if (!HX && !HY) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(q), _mm_avg_epu8(load8_bytes(q), load8_bytes(p)));
            } else if (HX != HY) {
                const __m128i b = load8(HX ? p + 1 : p + s_next);
                const __m128i o2 = _mm_slli_epi16(load8(q), 1);
                store8(q, _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(load8(p), b), _mm_add_epi16(o2, three)), 2));
            } else {
                __m128i sum = _mm_add_epi16(_mm_add_epi16(load8(p), load8(p + 1)),
                                            _mm_add_epi16(load8(p + s_next), load8(p + s_next + 1)));
                const __m128i o4 = _mm_slli_epi16(load8(q), 2);
                store8(q, _mm_srli_epi16(_mm_add_epi16(sum, _mm_add_epi16(o4, six)), 3));
            }
        }
        d += d_step;
        s += s_step;
    }
    (void)one;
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

const PredictKernels predict_kernels_sse2 = {{kernel_sse2<0, 0, 0>, kernel_sse2<0, 0, 1>, kernel_sse2<0, 1, 0>,
                                              kernel_sse2<0, 1, 1>, kernel_sse2<1, 0, 0>, kernel_sse2<1, 0, 1>,
                                              kernel_sse2<1, 1, 0>, kernel_sse2<1, 1, 1>}};
const BlockKernels block_kernels_sse2 = {add_block_sse2, store_block_sse2, clear_block_sse2};
const bool have_sse2_kernels = true;

#else

const PredictKernels predict_kernels_sse2 = predict_kernels_scalar;
const BlockKernels block_kernels_sse2 = block_kernels_scalar;
const bool have_sse2_kernels = false;

#endif
