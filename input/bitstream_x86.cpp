// SSE2 and AVX2 forms of the start-code prefix search; each gives exactly the
// portable twin's result (input/bitstream.cpp).
#include "input/bitstream.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <bit>

namespace {

inline __m128i load16(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Lane j is 0 exactly where a prefix begins at p[j]: p[j] | p[j + 1] |
// (p[j + 2] ^ 1).
inline __m128i prefix_lanes(const std::uint8_t* p) {
    return _mm_or_si128(_mm_or_si128(load16(p), load16(p + 1)), _mm_xor_si128(load16(p + 2), _mm_set1_epi8(1)));
}

inline std::uint64_t zero_mask(__m128i x) {
    return static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
}

// Bit j set where a prefix begins at p[j], j < 16.
inline unsigned prefixes16(const std::uint8_t* p) { return static_cast<unsigned>(zero_mask(prefix_lanes(p))); }

// Lane j is 0 where p[j] and p[j + 1] both are: where a prefix can begin.
inline __m128i zero_pairs(const std::uint8_t* p) { return _mm_or_si128(load16(p), load16(p + 1)); }

// The first prefix beginning at p[0..128) (bytes up to p[129] read), or 128.
// A block without a pair of zeros costs one test; in one with a pair the
// lanes are made exact, and the first prefix comes from them without a
// branch.
inline std::size_t first_prefix128(const std::uint8_t* p) {
    __m128i x0 = zero_pairs(p), x1 = zero_pairs(p + 16), x2 = zero_pairs(p + 32), x3 = zero_pairs(p + 48),
            x4 = zero_pairs(p + 64), x5 = zero_pairs(p + 80), x6 = zero_pairs(p + 96), x7 = zero_pairs(p + 112);
    const auto min8 = [&] {
        return _mm_min_epu8(_mm_min_epu8(_mm_min_epu8(x0, x1), _mm_min_epu8(x2, x3)),
                            _mm_min_epu8(_mm_min_epu8(x4, x5), _mm_min_epu8(x6, x7)));
    };
    if (zero_mask(min8()) == 0) return 128;
    const __m128i one = _mm_set1_epi8(1);
    x0 = _mm_or_si128(x0, _mm_xor_si128(load16(p + 2), one));
    x1 = _mm_or_si128(x1, _mm_xor_si128(load16(p + 18), one));
    x2 = _mm_or_si128(x2, _mm_xor_si128(load16(p + 34), one));
    x3 = _mm_or_si128(x3, _mm_xor_si128(load16(p + 50), one));
    x4 = _mm_or_si128(x4, _mm_xor_si128(load16(p + 66), one));
    x5 = _mm_or_si128(x5, _mm_xor_si128(load16(p + 82), one));
    x6 = _mm_or_si128(x6, _mm_xor_si128(load16(p + 98), one));
    x7 = _mm_or_si128(x7, _mm_xor_si128(load16(p + 114), one));
    if (zero_mask(min8()) == 0) return 128;
    const std::uint64_t low = zero_mask(x0) | zero_mask(x1) << 16 | zero_mask(x2) << 32 | zero_mask(x3) << 48;
    if (low) return static_cast<std::size_t>(std::countr_zero(low));
    const std::uint64_t high = zero_mask(x4) | zero_mask(x5) << 16 | zero_mask(x6) << 32 | zero_mask(x7) << 48;
    return 64 + static_cast<std::size_t>(std::countr_zero(high));
}

std::size_t find_start_code_prefix_sse2(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    // The first 32 positions one by 16 (prefixes often come close together
    // in slice data), then by 128. The last positions go in one block that
    // ends with them: it overlaps positions already found free of prefixes,
    // so its first is the first.
    if (n >= 162) {
        for (; i < 32; i += 16)
            if (const unsigned hits = prefixes16(p + i)) return i + static_cast<std::size_t>(std::countr_zero(hits));
        for (; i + 130 <= n; i += 128)
            if (const std::size_t q = first_prefix128(p + i); q < 128) return i + q;
        if (i + 2 >= n) return n;
        const std::size_t q = first_prefix128(p + n - 130);
        return q < 128 ? n - 130 + q : n;
    }
    for (; i + 18 <= n; i += 16)
        if (const unsigned hits = prefixes16(p + i)) return i + static_cast<std::size_t>(std::countr_zero(hits));
    if (n >= 18) {
        const unsigned hits = i + 2 < n ? prefixes16(p + n - 18) : 0;
        return hits ? n - 18 + static_cast<std::size_t>(std::countr_zero(hits)) : n;
    }
    for (; i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    return n;
}

#define KESTREL_AVX2 __attribute__((target("avx2")))

KESTREL_AVX2 inline __m256i load32(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

KESTREL_AVX2 inline std::uint64_t zero_mask32(__m256i x) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_setzero_si256())));
}

KESTREL_AVX2 inline __m256i prefix_lanes32(const std::uint8_t* p, __m256i one) {
    return _mm256_or_si256(_mm256_or_si256(load32(p), load32(p + 1)), _mm256_xor_si256(load32(p + 2), one));
}

// As first_prefix128, 32 lanes at a time.
KESTREL_AVX2 inline std::size_t first_prefix128_avx2(const std::uint8_t* p) {
    __m256i x0 = _mm256_or_si256(load32(p), load32(p + 1)), x1 = _mm256_or_si256(load32(p + 32), load32(p + 33)),
            x2 = _mm256_or_si256(load32(p + 64), load32(p + 65)), x3 = _mm256_or_si256(load32(p + 96), load32(p + 97));
    if (zero_mask32(_mm256_min_epu8(_mm256_min_epu8(x0, x1), _mm256_min_epu8(x2, x3))) == 0) return 128;
    const __m256i one = _mm256_set1_epi8(1);
    x0 = _mm256_or_si256(x0, _mm256_xor_si256(load32(p + 2), one));
    x1 = _mm256_or_si256(x1, _mm256_xor_si256(load32(p + 34), one));
    x2 = _mm256_or_si256(x2, _mm256_xor_si256(load32(p + 66), one));
    x3 = _mm256_or_si256(x3, _mm256_xor_si256(load32(p + 98), one));
    if (zero_mask32(_mm256_min_epu8(_mm256_min_epu8(x0, x1), _mm256_min_epu8(x2, x3))) == 0) return 128;
    if (const std::uint64_t low = zero_mask32(x0) | zero_mask32(x1) << 32)
        return static_cast<std::size_t>(std::countr_zero(low));
    return 64 + static_cast<std::size_t>(std::countr_zero(zero_mask32(x2) | zero_mask32(x3) << 32));
}

KESTREL_AVX2 std::size_t find_start_code_prefix_avx2(const std::uint8_t* p, std::size_t n) {
    // Shorter runs as the SSE2 search goes through them.
    if (n < 162) return find_start_code_prefix_sse2(p, n);
    // Bit j set where a prefix begins at p[j], j < 32.
    if (const std::uint64_t hits = zero_mask32(prefix_lanes32(p, _mm256_set1_epi8(1))))
        return static_cast<std::size_t>(std::countr_zero(hits));
    std::size_t i = 32;
    for (; i + 130 <= n; i += 128)
        if (const std::size_t q = first_prefix128_avx2(p + i); q < 128) return i + q;
    if (i + 2 >= n) return n;
    const std::size_t q = first_prefix128_avx2(p + n - 130);
    return q < 128 ? n - 130 + q : n;
}

}  // namespace

const BitstreamKernels bitstream_kernels_sse2 = {find_start_code_prefix_sse2};
const BitstreamKernels bitstream_kernels_avx2 = {find_start_code_prefix_avx2};

#else

const BitstreamKernels bitstream_kernels_sse2 = {nullptr};
const BitstreamKernels bitstream_kernels_avx2 = {nullptr};

#endif
