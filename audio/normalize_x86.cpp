// SSE2 and AVX2 forms of the copy pass's table: each sample's entry is
// computed from the closed form (audio/normalize.h) in double, one sample
// per lane, with the same multiply, add, clamp and truncation as the table
// build, so the bytes are the table's. The last samples of a call, fewer
// than a vector, go through the table itself.
#include "audio/normalize.h"

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>

namespace {

void map_tail(std::uint8_t* bytes, std::size_t from, std::size_t samples, const std::int16_t* table) {
    for (std::size_t i = from; i < samples; ++i) {
        std::uint16_t w;
        std::memcpy(&w, bytes + 2 * i, 2);
        const auto t = static_cast<std::uint16_t>(table[w ^ 0x8000]);
        std::memcpy(bytes + 2 * i, &t, 2);
    }
}

// min(trunc(a x gain + 0.5), 32768) of two magnitudes (low lanes of a).
// Clamping before the conversion keeps huge products inside int32; the
// truncation of the clamped value is the clamp of the truncation.
inline __m128i magnitude_sse2(__m128i a, __m128d gain, __m128d half, __m128d top) {
    const __m128d d = _mm_min_pd(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(a), gain), half), top);
    return _mm_cvttpd_epi32(d);
}

void map_sse2(std::uint8_t* bytes, std::size_t samples, const std::int16_t* table, double gain) {
    const __m128d g = _mm_set1_pd(gain), half = _mm_set1_pd(0.5), top = _mm_set1_pd(32768.0);
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= samples; i += 8) {
        auto* p = reinterpret_cast<__m128i*>(bytes + 2 * i);
        const __m128i x = _mm_loadu_si128(p);
        const __m128i neg = _mm_srai_epi16(x, 15);
        // |s| as an unsigned 16-bit value (32768 for -32768), widened with zeros.
        const __m128i ax = _mm_sub_epi16(_mm_xor_si128(x, neg), neg);
        const __m128i a0 = _mm_unpacklo_epi16(ax, zero), a1 = _mm_unpackhi_epi16(ax, zero);
        __m128i m0 = _mm_unpacklo_epi64(magnitude_sse2(a0, g, half, top),
                                        magnitude_sse2(_mm_shuffle_epi32(a0, 0xEE), g, half, top));
        __m128i m1 = _mm_unpacklo_epi64(magnitude_sse2(a1, g, half, top),
                                        magnitude_sse2(_mm_shuffle_epi32(a1, 0xEE), g, half, top));
        // The sign back on (-32768 stays); the pack saturates +32768 to 32767.
        const __m128i n0 = _mm_unpacklo_epi16(neg, neg), n1 = _mm_unpackhi_epi16(neg, neg);
        m0 = _mm_sub_epi32(_mm_xor_si128(m0, n0), n0);
        m1 = _mm_sub_epi32(_mm_xor_si128(m1, n1), n1);
        _mm_storeu_si128(p, _mm_packs_epi32(m0, m1));
    }
    map_tail(bytes, i, samples, table);
}

// Eight magnitudes of int32 lanes, as magnitude_sse2.
__attribute__((target("avx2"))) inline __m256i magnitude_avx2(__m256i a, __m256d gain, __m256d half, __m256d top) {
    const __m256d d0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(a));
    const __m256d d1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(a, 1));
    const __m128i m0 = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_add_pd(_mm256_mul_pd(d0, gain), half), top));
    const __m128i m1 = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_add_pd(_mm256_mul_pd(d1, gain), half), top));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(m0), m1, 1);
}

// "avx2" alone, not "fma": the multiply and the add must stay two roundings.
__attribute__((target("avx2"))) void map_avx2(std::uint8_t* bytes, std::size_t samples, const std::int16_t* table,
                                              double gain) {
    const __m256d g = _mm256_set1_pd(gain), half = _mm256_set1_pd(0.5), top = _mm256_set1_pd(32768.0);
    std::size_t i = 0;
    for (; i + 16 <= samples; i += 16) {
        auto* p = reinterpret_cast<__m256i*>(bytes + 2 * i);
        const __m256i x = _mm256_loadu_si256(p);
        const __m256i s0 = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(x));
        const __m256i s1 = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(x, 1));
        // The sign back on (0 stays 0, -32768 stays); the pack saturates
        // +32768 to 32767 and interleaves the halves by 128-bit lane, which
        // the permute undoes.
        const __m256i m0 = _mm256_sign_epi32(magnitude_avx2(_mm256_abs_epi32(s0), g, half, top), s0);
        const __m256i m1 = _mm256_sign_epi32(magnitude_avx2(_mm256_abs_epi32(s1), g, half, top), s1);
        _mm256_storeu_si256(p, _mm256_permute4x64_epi64(_mm256_packs_epi32(m0, m1), 0xD8));
    }
    map_tail(bytes, i, samples, table);
}

}  // namespace

const NormalizeKernels normalize_kernels_sse2 = {map_sse2};
const NormalizeKernels normalize_kernels_avx2 = {map_avx2};

#else

const NormalizeKernels normalize_kernels_sse2 = {nullptr};
const NormalizeKernels normalize_kernels_avx2 = {nullptr};

#endif
