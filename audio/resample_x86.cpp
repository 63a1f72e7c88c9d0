// SSE2 and AVX2 forms of the converter's sums. Lanes hold different outputs
// (8 of one phase, 147 outputs apart), never parts of one output's sum: each
// lane multiplies and adds its terms one by one in the portable twin's order,
// so the sums are the twin's bit for bit (audio/resample.cpp).
#include "audio/resample.h"

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

// Lane j carries output p + 147 j of the block, so the eight sums land 147 outputs apart in acc:
// for p = 5, lane 2 is output 299 and goes to acc[598] (left) and acc[599] (right).
void scatter_lanes(const double* L, const double* R, int p, int count, double* acc) {
    for (int j = 0; j < 8; ++j) {
        const int k = p + SRC_PHASES * j;
        // A block may hold fewer than 1176 outputs, and then the upper lanes carry sums that no
        // output asked for. They are dropped here; k grows with j, so the first one past count
        // ends the loop.
        if (k >= count) break;
        acc[2 * k] = L[j];
        acc[2 * k + 1] = R[j];
    }
}

// Takes the block one phase at a time. 147 outputs advance the input by exactly 160 frames, so the
// eight outputs of a phase share the same coefficients and tap count and differ only in which
// frames they read, which the lane layout has already sorted out.
void accumulate_sse2(const ResampleState& s, const std::int16_t* ring, double* lanes, std::int64_t lo, int rl,
                     int count, double* acc) {
    int row[SRC_PHASES], phase[SRC_PHASES];
    const int rows = src_block_phases(s, lo, rl, count, row, phase);
    // Samples are widened to double once for the whole block; the windows of neighbouring phases
    // overlap heavily and read the same rows.
    src_fill_lanes(ring, lanes, lo, rows);
    // Only this many entries of row and phase have been set; a short block leaves the rest
    // uninitialised.
    const int phases = count < SRC_PHASES ? count : SRC_PHASES;
    for (int p = 0; p < phases; ++p) {
        const double* c = s.phase_coef + s.phase_start[phase[p]];
        const int taps = s.phase_taps[phase[p]];
        // A row is 16 doubles, or 128 bytes, so every row start keeps the alignment of lanes,
        // which the aligned loads below depend on.
        const double* t = lanes + 16 * row[p];
        // Each register sums two outputs: l0 has the left channel of outputs p and p + 147, r0
        // their right channel, and so on up to l3 and r3.
        __m128d l0 = _mm_setzero_pd(), l1 = l0, l2 = l0, l3 = l0, r0 = l0, r1 = l0, r2 = l0, r3 = l0;
        for (int m = 0; m < taps; ++m, t += 16) {
            const __m128d cm = _mm_set1_pd(c[m]);
            l0 = _mm_add_pd(l0, _mm_mul_pd(_mm_load_pd(t), cm));
            l1 = _mm_add_pd(l1, _mm_mul_pd(_mm_load_pd(t + 2), cm));
            l2 = _mm_add_pd(l2, _mm_mul_pd(_mm_load_pd(t + 4), cm));
            l3 = _mm_add_pd(l3, _mm_mul_pd(_mm_load_pd(t + 6), cm));
            r0 = _mm_add_pd(r0, _mm_mul_pd(_mm_load_pd(t + 8), cm));
            r1 = _mm_add_pd(r1, _mm_mul_pd(_mm_load_pd(t + 10), cm));
            r2 = _mm_add_pd(r2, _mm_mul_pd(_mm_load_pd(t + 12), cm));
            r3 = _mm_add_pd(r3, _mm_mul_pd(_mm_load_pd(t + 14), cm));
        }
        alignas(16) double L[8], R[8];
        _mm_store_pd(L, l0);
        _mm_store_pd(L + 2, l1);
        _mm_store_pd(L + 4, l2);
        _mm_store_pd(L + 6, l3);
        _mm_store_pd(R, r0);
        _mm_store_pd(R + 2, r1);
        _mm_store_pd(R + 4, r2);
        _mm_store_pd(R + 6, r3);
        scatter_lanes(L, R, p, count, acc);
    }
}

// "avx2" alone, not "fma": the multiply and the add must stay two roundings.
// Two phases at a time give eight independent chains of additions, enough to
// hide the adder's latency.
__attribute__((target("avx2"))) void accumulate_avx2(const ResampleState& s, const std::int16_t* ring, double* lanes,
                                                     std::int64_t lo, int rl, int count, double* acc) {
    int row[SRC_PHASES], phase[SRC_PHASES];
    const int rows = src_block_phases(s, lo, rl, count, row, phase);
    src_fill_lanes(ring, lanes, lo, rows);
    const int phases = count < SRC_PHASES ? count : SRC_PHASES;
    alignas(32) double L[8], R[8];
    int p = 0;
    // A full block has 147 phases, which makes 73 pairs and leaves one phase for the single loop
    // at the end.
    for (; p + 1 < phases; p += 2) {
        const double* ca = s.phase_coef + s.phase_start[phase[p]];
        const double* cb = s.phase_coef + s.phase_start[phase[p + 1]];
        const int ta = s.phase_taps[phase[p]], tb = s.phase_taps[phase[p + 1]];
        const double* a = lanes + 16 * row[p];
        const double* b = lanes + 16 * row[p + 1];
        __m256d al0 = _mm256_setzero_pd(), al1 = al0, ar0 = al0, ar1 = al0;
        __m256d bl0 = al0, bl1 = al0, br0 = al0, br1 = al0;
        // Tap counts are (2N - r) / 147 + 1 with r in 0..146, so two phases differ by at most one
        // tap. With N = 32767, phases up to 119 have 446 taps and the later ones 445.
        const int both = ta < tb ? ta : tb;
        int m = 0;
        for (; m < both; ++m, a += 16, b += 16) {
            const __m256d cma = _mm256_broadcast_sd(ca + m), cmb = _mm256_broadcast_sd(cb + m);
            al0 = _mm256_add_pd(al0, _mm256_mul_pd(_mm256_load_pd(a), cma));
            al1 = _mm256_add_pd(al1, _mm256_mul_pd(_mm256_load_pd(a + 4), cma));
            ar0 = _mm256_add_pd(ar0, _mm256_mul_pd(_mm256_load_pd(a + 8), cma));
            ar1 = _mm256_add_pd(ar1, _mm256_mul_pd(_mm256_load_pd(a + 12), cma));
            bl0 = _mm256_add_pd(bl0, _mm256_mul_pd(_mm256_load_pd(b), cmb));
            bl1 = _mm256_add_pd(bl1, _mm256_mul_pd(_mm256_load_pd(b + 4), cmb));
            br0 = _mm256_add_pd(br0, _mm256_mul_pd(_mm256_load_pd(b + 8), cmb));
            br1 = _mm256_add_pd(br1, _mm256_mul_pd(_mm256_load_pd(b + 12), cmb));
        }
        // At most one of the two tail loops runs. The pointers a and b already stand at row m of
        // their phase, so the longer phase adds its last term after all the others, as the scalar
        // sum does.
        for (int k = m; k < ta; ++k, a += 16) {
            const __m256d cma = _mm256_broadcast_sd(ca + k);
            al0 = _mm256_add_pd(al0, _mm256_mul_pd(_mm256_load_pd(a), cma));
            al1 = _mm256_add_pd(al1, _mm256_mul_pd(_mm256_load_pd(a + 4), cma));
            ar0 = _mm256_add_pd(ar0, _mm256_mul_pd(_mm256_load_pd(a + 8), cma));
            ar1 = _mm256_add_pd(ar1, _mm256_mul_pd(_mm256_load_pd(a + 12), cma));
        }
        for (int k = m; k < tb; ++k, b += 16) {
            const __m256d cmb = _mm256_broadcast_sd(cb + k);
            bl0 = _mm256_add_pd(bl0, _mm256_mul_pd(_mm256_load_pd(b), cmb));
            bl1 = _mm256_add_pd(bl1, _mm256_mul_pd(_mm256_load_pd(b + 4), cmb));
            br0 = _mm256_add_pd(br0, _mm256_mul_pd(_mm256_load_pd(b + 8), cmb));
            br1 = _mm256_add_pd(br1, _mm256_mul_pd(_mm256_load_pd(b + 12), cmb));
        }
        _mm256_store_pd(L, al0);
        _mm256_store_pd(L + 4, al1);
        _mm256_store_pd(R, ar0);
        _mm256_store_pd(R + 4, ar1);
        // L and R serve both phases of the pair, so the first phase must be scattered before the
        // second is stored over it.
        scatter_lanes(L, R, p, count, acc);
        _mm256_store_pd(L, bl0);
        _mm256_store_pd(L + 4, bl1);
        _mm256_store_pd(R, br0);
        _mm256_store_pd(R + 4, br1);
        scatter_lanes(L, R, p + 1, count, acc);
    }
    // Reached with one phase left when the number of phases is odd, including a block of a single
    // output.
    for (; p < phases; ++p) {
        const double* c = s.phase_coef + s.phase_start[phase[p]];
        const int taps = s.phase_taps[phase[p]];
        const double* t = lanes + 16 * row[p];
        __m256d l0 = _mm256_setzero_pd(), l1 = l0, r0 = l0, r1 = l0;
        for (int m = 0; m < taps; ++m, t += 16) {
            const __m256d cm = _mm256_broadcast_sd(c + m);
            l0 = _mm256_add_pd(l0, _mm256_mul_pd(_mm256_load_pd(t), cm));
            l1 = _mm256_add_pd(l1, _mm256_mul_pd(_mm256_load_pd(t + 4), cm));
            r0 = _mm256_add_pd(r0, _mm256_mul_pd(_mm256_load_pd(t + 8), cm));
            r1 = _mm256_add_pd(r1, _mm256_mul_pd(_mm256_load_pd(t + 12), cm));
        }
        _mm256_store_pd(L, l0);
        _mm256_store_pd(L + 4, l1);
        _mm256_store_pd(R, r0);
        _mm256_store_pd(R + 4, r1);
        scatter_lanes(L, R, p, count, acc);
    }
}

}  // namespace

// The extern declarations in the header give these constants external linkage; without them const
// would keep them local to this source. The AVX2 entry may be called only on a CPU that has it,
// which select_resample_kernels checks before choosing it.
const ResampleKernels resample_kernels_sse2 = {accumulate_sse2};
const ResampleKernels resample_kernels_avx2 = {accumulate_avx2};

#else

// Null entries make select_resample_kernels fall through to the scalar kernel on other processors.
const ResampleKernels resample_kernels_sse2 = {nullptr};
const ResampleKernels resample_kernels_avx2 = {nullptr};

#endif
