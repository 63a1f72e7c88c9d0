// Packed forms of the AC-3 decoder's kernels: the 512-point transform (AVX2),
// the PCM conversion (SSE2, AVX2) and the 3/2 mix with its conversion (AVX2).
// Each lane does its portable twin's operations on one value in the twin's
// order, so the results are the twin's to the bit (twins in audio/ac3_imdct.cpp
// and audio/ac3.cpp, held to them by kestrel_checkasm).
// "avx2" alone, never "fma": every multiply and add keeps its own rounding.
#include "audio/ac3_kernels.h"

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define KESTREL_AVX2 __attribute__((target("avx2")))

namespace {

// a * b = (ar br - ai bi, ar bi + ai br), as the twin's complex product.
KESTREL_AVX2 inline void cmul(__m256d ar, __m256d ai, __m256d br, __m256d bi, __m256d& re, __m256d& im) {
    re = _mm256_sub_pd(_mm256_mul_pd(ar, br), _mm256_mul_pd(ai, bi));
    im = _mm256_add_pd(_mm256_mul_pd(ar, bi), _mm256_mul_pd(ai, br));
}

// One butterfly of the FFT: t = q w, q = p - t, p = p + t.
KESTREL_AVX2 inline void butterfly(__m256d& pr, __m256d& pi, __m256d& qr, __m256d& qi, __m256d wr, __m256d wi) {
    __m256d tr, ti;
    cmul(qr, qi, wr, wi, tr, ti);
    qr = _mm256_sub_pd(pr, tr);
    qi = _mm256_sub_pd(pi, ti);
    pr = _mm256_add_pd(pr, tr);
    pi = _mm256_add_pd(pi, ti);
}

KESTREL_AVX2 inline void transpose(__m256d& a, __m256d& b, __m256d& c, __m256d& d) {
    const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
    const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
    a = _mm256_permute2f128_pd(t0, t2, 0x20);
    b = _mm256_permute2f128_pd(t1, t3, 0x20);
    c = _mm256_permute2f128_pd(t0, t2, 0x31);
    d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Eight windowed samples: the pairs (a[n], d[top - n]) for n = 0..3, each
// times its signed window value.
KESTREL_AVX2 inline void window_pairs(const double* asc, const double* desc_top, const double* w, __m256d& lo,
                                      __m256d& hi) {
    const __m256d a = _mm256_loadu_pd(asc);
    const __m256d d = _mm256_permute4x64_pd(_mm256_loadu_pd(desc_top - 3), 0x1B);
    const __m256d l = _mm256_unpacklo_pd(a, d), h = _mm256_unpackhi_pd(a, d);
    lo = _mm256_mul_pd(_mm256_permute2f128_pd(l, h, 0x20), _mm256_load_pd(w));
    hi = _mm256_mul_pd(_mm256_permute2f128_pd(l, h, 0x31), _mm256_load_pd(w + 4));
}

constexpr int rev5(int c) { return ((c & 1) << 4) | ((c & 2) << 2) | (c & 4) | ((c & 8) >> 2) | ((c & 16) >> 4); }

// The pre-twiddle of coefficients 4c..4c+3: row rev5(c) of the row FFTs.
KESTREL_AVX2 inline void pre_twiddle(const double* data, int c, __m256d s, const Ac3PackedTables& t, __m256d& xr,
                                     __m256d& xi) {
    const __m256d lo = _mm256_loadu_pd(data + 8 * c), hi = _mm256_loadu_pd(data + 8 * c + 4);
    const __m256d im = _mm256_permute4x64_pd(_mm256_unpacklo_pd(lo, hi), 0xD8);  // data[2k]
    const __m256d a = _mm256_loadu_pd(data + 248 - 8 * c), b = _mm256_loadu_pd(data + 252 - 8 * c);
    const __m256d re = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0x27);  // data[255 - 2k]
    cmul(_mm256_mul_pd(re, s), _mm256_mul_pd(im, s), _mm256_load_pd(t.twiddle_re + 4 * c),
         _mm256_load_pd(t.twiddle_im + 4 * c), xr, xi);
}

KESTREL_AVX2 inline void post_twiddle(__m256d re, __m256d im, int n, const Ac3PackedTables& t, double* zr, double* zi) {
    __m256d yr, yi;
    cmul(re, im, _mm256_load_pd(t.twiddle_re + n), _mm256_load_pd(t.twiddle_im + n), yr, yi);
    _mm256_store_pd(zr + n, yr);
    _mm256_store_pd(zi + n, yi);
}

}  // namespace

// The 128-point FFT runs as four 32-point FFTs side by side for its first
// five stages: lane L of row i holds the point at 32 * rev2(L) + i, so the
// pre-twiddle of coefficients 4c..4c+3 fills row rev5(c) whole and every
// butterfly of those stages is one row against another with one root for all
// lanes. The last two stages and the post-twiddle work on four rows turned
// into four runs of consecutive points.
KESTREL_AVX2 void ac3_imdct_512_avx2(double* data, double* delay) {
    const Ac3PackedTables& t = ac3_packed_tables();
    alignas(32) double rr[32][4], ri[32][4];
    const __m256d s = _mm256_set1_pd(t.pre_scale);
    // The pre-twiddle and the first three stages, eight rows at a time: the
    // first two stages (roots 1 and j) on each half, then the stage of 4
    // across the halves.
#pragma GCC unroll 4
    for (int g = 0; g < 32; g += 8) {
        __m256d xr[8], xi[8];
#pragma GCC unroll 2
        for (int h = 0; h < 8; h += 4) {
            __m256d ar, ai, br, bi, cr, ci, dr, di;
            pre_twiddle(data, rev5(g + h), s, t, ar, ai);
            pre_twiddle(data, rev5(g + h + 1), s, t, br, bi);
            pre_twiddle(data, rev5(g + h + 2), s, t, cr, ci);
            pre_twiddle(data, rev5(g + h + 3), s, t, dr, di);
            const __m256d s0r = _mm256_add_pd(ar, br), s0i = _mm256_add_pd(ai, bi);
            const __m256d s1r = _mm256_sub_pd(ar, br), s1i = _mm256_sub_pd(ai, bi);
            const __m256d s2r = _mm256_add_pd(cr, dr), s2i = _mm256_add_pd(ci, di);
            const __m256d s3r = _mm256_sub_pd(cr, dr), s3i = _mm256_sub_pd(ci, di);
            xr[h] = _mm256_add_pd(s0r, s2r);
            xi[h] = _mm256_add_pd(s0i, s2i);
            xr[h + 2] = _mm256_sub_pd(s0r, s2r);
            xi[h + 2] = _mm256_sub_pd(s0i, s2i);
            xr[h + 1] = _mm256_sub_pd(s1r, s3i);
            xi[h + 1] = _mm256_add_pd(s1i, s3r);
            xr[h + 3] = _mm256_add_pd(s1r, s3i);
            xi[h + 3] = _mm256_sub_pd(s1i, s3r);
        }
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            butterfly(xr[k], xi[k], xr[k + 4], xi[k + 4], _mm256_broadcast_sd(t.root_re + 16 * k),
                      _mm256_broadcast_sd(t.root_im + 16 * k));
            _mm256_store_pd(rr[g + k], xr[k]);
            _mm256_store_pd(ri[g + k], xi[k]);
            _mm256_store_pd(rr[g + k + 4], xr[k + 4]);
            _mm256_store_pd(ri[g + k + 4], xi[k + 4]);
        }
    }
    // The stages of 8 and 16 together: rows k, k + 8, k + 16 and k + 24
    // meet only each other in them.
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        __m256d ar = _mm256_load_pd(rr[k]), ai = _mm256_load_pd(ri[k]);
        __m256d br = _mm256_load_pd(rr[k + 8]), bi = _mm256_load_pd(ri[k + 8]);
        __m256d cr = _mm256_load_pd(rr[k + 16]), ci = _mm256_load_pd(ri[k + 16]);
        __m256d dr = _mm256_load_pd(rr[k + 24]), di = _mm256_load_pd(ri[k + 24]);
        const __m256d w8r = _mm256_broadcast_sd(t.root_re + 8 * k), w8i = _mm256_broadcast_sd(t.root_im + 8 * k);
        butterfly(ar, ai, br, bi, w8r, w8i);
        butterfly(cr, ci, dr, di, w8r, w8i);
        butterfly(ar, ai, cr, ci, _mm256_broadcast_sd(t.root_re + 4 * k), _mm256_broadcast_sd(t.root_im + 4 * k));
        butterfly(br, bi, dr, di, _mm256_broadcast_sd(t.root_re + 4 * (k + 8)),
                  _mm256_broadcast_sd(t.root_im + 4 * (k + 8)));
        _mm256_store_pd(rr[k], ar);
        _mm256_store_pd(ri[k], ai);
        _mm256_store_pd(rr[k + 8], br);
        _mm256_store_pd(ri[k + 8], bi);
        _mm256_store_pd(rr[k + 16], cr);
        _mm256_store_pd(ri[k + 16], ci);
        _mm256_store_pd(rr[k + 24], dr);
        _mm256_store_pd(ri[k + 24], di);
    }
    // Stages of 32 and 64, then the post-twiddle, into natural order.
    alignas(32) double zr[128], zi[128];
#pragma GCC unroll 8
    for (int i = 0; i < 32; i += 4) {
        __m256d r0 = _mm256_load_pd(rr[i]), r1 = _mm256_load_pd(rr[i + 1]);
        __m256d r2 = _mm256_load_pd(rr[i + 2]), r3 = _mm256_load_pd(rr[i + 3]);
        __m256d i0 = _mm256_load_pd(ri[i]), i1 = _mm256_load_pd(ri[i + 1]);
        __m256d i2 = _mm256_load_pd(ri[i + 2]), i3 = _mm256_load_pd(ri[i + 3]);
        transpose(r0, r1, r2, r3);  // r0: points i.., r1: 64 + i.., r2: 32 + i.., r3: 96 + i..
        transpose(i0, i1, i2, i3);
        const __m256d w2r = _mm256_load_pd(t.root2_re + i), w2i = _mm256_load_pd(t.root2_im + i);
        butterfly(r0, i0, r2, i2, w2r, w2i);
        butterfly(r1, i1, r3, i3, w2r, w2i);
        butterfly(r0, i0, r1, i1, _mm256_load_pd(t.root_re + i), _mm256_load_pd(t.root_im + i));
        butterfly(r2, i2, r3, i3, _mm256_load_pd(t.root_re + 32 + i), _mm256_load_pd(t.root_im + 32 + i));
        post_twiddle(r0, i0, i, t, zr, zi);
        post_twiddle(r2, i2, 32 + i, t, zr, zi);
        post_twiddle(r1, i1, 64 + i, t, zr, zi);
        post_twiddle(r3, i3, 96 + i, t, zr, zi);
    }
    // Window and overlap.
    const double* w = t.window;
#pragma GCC unroll 4
    for (int n = 0; n < 64; n += 4) {
        __m256d lo, hi;
        window_pairs(zi + 64 + n, zr + 63 - n, w + 2 * n, lo, hi);
        _mm256_storeu_pd(data + 2 * n, _mm256_add_pd(lo, _mm256_loadu_pd(delay + 2 * n)));
        _mm256_storeu_pd(data + 2 * n + 4, _mm256_add_pd(hi, _mm256_loadu_pd(delay + 2 * n + 4)));
        window_pairs(zr + n, zi + 127 - n, w + 128 + 2 * n, lo, hi);
        _mm256_storeu_pd(data + 128 + 2 * n, _mm256_add_pd(lo, _mm256_loadu_pd(delay + 128 + 2 * n)));
        _mm256_storeu_pd(data + 128 + 2 * n + 4, _mm256_add_pd(hi, _mm256_loadu_pd(delay + 128 + 2 * n + 4)));
    }
#pragma GCC unroll 4
    for (int n = 0; n < 64; n += 4) {
        __m256d lo, hi;
        window_pairs(zr + 64 + n, zi + 63 - n, w + 256 + 2 * n, lo, hi);
        _mm256_storeu_pd(delay + 2 * n, lo);
        _mm256_storeu_pd(delay + 2 * n + 4, hi);
        window_pairs(zi + n, zr + 127 - n, w + 384 + 2 * n, lo, hi);
        _mm256_storeu_pd(delay + 128 + 2 * n, lo);
        _mm256_storeu_pd(delay + 128 + 2 * n + 4, hi);
    }
}

namespace {

// x86-64 always has SSE2; a 32-bit build enables it per function.
#if defined(__i386__)
#define KESTREL_SSE2 __attribute__((target("sse2")))
#else
#define KESTREL_SSE2
#endif

// The PCM conversion: the twin clips with two comparisons, which max and min
// do with the bound as first operand (a NaN passes through both, as through
// the comparisons); the conversion rounds in the current mode as the twin's
// scalar one; and the twin keeps the low 16 bits of the 32-bit result, which
// the shifts do before the saturating pack (only the NaN result 0x80000000
// would saturate differently).
KESTREL_SSE2 inline __m128i low_halves(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }

}  // namespace

KESTREL_SSE2 void ac3_pcm_block_sse2(const double* left, const double* right, double gain, std::int16_t* out) {
    const __m128d g = _mm_set1_pd(gain), lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
    for (int n = 0; n < 256; n += 4) {
        const __m128d l0 = _mm_min_pd(hi, _mm_max_pd(lo, _mm_mul_pd(g, _mm_loadu_pd(left + n))));
        const __m128d l1 = _mm_min_pd(hi, _mm_max_pd(lo, _mm_mul_pd(g, _mm_loadu_pd(left + n + 2))));
        const __m128d r0 = _mm_min_pd(hi, _mm_max_pd(lo, _mm_mul_pd(g, _mm_loadu_pd(right + n))));
        const __m128d r1 = _mm_min_pd(hi, _mm_max_pd(lo, _mm_mul_pd(g, _mm_loadu_pd(right + n + 2))));
        // Two 32-bit results in the low half of each register.
        const __m128i l = _mm_unpacklo_epi64(_mm_cvtpd_epi32(l0), _mm_cvtpd_epi32(l1));
        const __m128i r = _mm_unpacklo_epi64(_mm_cvtpd_epi32(r0), _mm_cvtpd_epi32(r1));
        const __m128i pairs0 = low_halves(_mm_unpacklo_epi32(l, r)), pairs1 = low_halves(_mm_unpackhi_epi32(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * n), _mm_packs_epi32(pairs0, pairs1));
    }
}

KESTREL_AVX2 void ac3_pcm_block_avx2(const double* left, const double* right, double gain, std::int16_t* out) {
    const __m256d g = _mm256_set1_pd(gain), lo = _mm256_set1_pd(-32768.0), hi = _mm256_set1_pd(32767.0);
    for (int n = 0; n < 256; n += 8) {
        const __m256d l0 = _mm256_min_pd(hi, _mm256_max_pd(lo, _mm256_mul_pd(g, _mm256_loadu_pd(left + n))));
        const __m256d l1 = _mm256_min_pd(hi, _mm256_max_pd(lo, _mm256_mul_pd(g, _mm256_loadu_pd(left + n + 4))));
        const __m256d r0 = _mm256_min_pd(hi, _mm256_max_pd(lo, _mm256_mul_pd(g, _mm256_loadu_pd(right + n))));
        const __m256d r1 = _mm256_min_pd(hi, _mm256_max_pd(lo, _mm256_mul_pd(g, _mm256_loadu_pd(right + n + 4))));
        // Samples n..n+7 of each channel as 32-bit values.
        const __m256i l = _mm256_setr_m128i(_mm256_cvtpd_epi32(l0), _mm256_cvtpd_epi32(l1));
        const __m256i r = _mm256_setr_m128i(_mm256_cvtpd_epi32(r0), _mm256_cvtpd_epi32(r1));
        // Per 128-bit half: (n, n+1) and (n+4, n+5) pairs, then (n+2, n+3) and (n+6, n+7).
        const __m256i a = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_unpacklo_epi32(l, r), 16), 16);
        const __m256i b = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_unpackhi_epi32(l, r), 16), 16);
        // Half 0: samples n..n+3, half 1: n+4..n+7, each as left, right pairs.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * n), _mm256_packs_epi32(a, b));
    }
}

namespace {

// Four samples of both channels, clipped and converted as ac3_pcm_block_avx2 does.
KESTREL_AVX2 inline __m128i pcm_pairs4(__m256d l, __m256d r, __m256d g, __m256d lo, __m256d hi, __m128i& second) {
    const __m128i li = _mm256_cvtpd_epi32(_mm256_min_pd(hi, _mm256_max_pd(lo, _mm256_mul_pd(g, l))));
    const __m128i ri = _mm256_cvtpd_epi32(_mm256_min_pd(hi, _mm256_max_pd(lo, _mm256_mul_pd(g, r))));
    second = low_halves(_mm_unpackhi_epi32(li, ri));
    return low_halves(_mm_unpacklo_epi32(li, ri));
}

}  // namespace

// left = 0.4143 l + clev c + slev ls, right the same with r and rs, summed
// left to right as the twin does; then the PCM conversion.
KESTREL_AVX2 void ac3_mix_3_2_block_avx2(const double* const* rows, double clev, double slev, double gain,
                                         std::int16_t* out) {
    const double *l = rows[0], *c = rows[1], *r = rows[2], *ls = rows[3], *rs = rows[4];
    const __m256d k = _mm256_set1_pd(0.4143), cl = _mm256_set1_pd(clev), sl = _mm256_set1_pd(slev);
    const __m256d g = _mm256_set1_pd(gain), lo = _mm256_set1_pd(-32768.0), hi = _mm256_set1_pd(32767.0);
    for (int n = 0; n < 256; n += 4) {
        const __m256d cc = _mm256_mul_pd(cl, _mm256_loadu_pd(c + n));
        const __m256d left = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(k, _mm256_loadu_pd(l + n)), cc),
                                           _mm256_mul_pd(sl, _mm256_loadu_pd(ls + n)));
        const __m256d right = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(k, _mm256_loadu_pd(r + n)), cc),
                                            _mm256_mul_pd(sl, _mm256_loadu_pd(rs + n)));
        __m128i second;
        const __m128i first = pcm_pairs4(left, right, g, lo, hi, second);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * n), _mm_packs_epi32(first, second));
    }
}

#endif
