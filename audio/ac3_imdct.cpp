// The inverse transform of A/52 in its fast form: the 512-point transform as
// one 128-point complex FFT between a pre- and a post-twiddle, the 256-point
// pair (block switching) as two 64-point ones; then the window and the
// overlap-add. Tables are built once; nothing is allocated per block.
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

#include "audio/ac3.h"
#include "audio/ac3_kernels.h"
#include "audio/ac3_tables.h"
#include "platform/cpu.h"

namespace {

using Cplx = Ac3Complex;

// Each complex number is stored as one struct; ac3_packed_tables splits the same values into
// separate real and imaginary arrays, so a change to a formula here reaches both forms.
struct ImdctTables {
    Cplx twiddle1[128];  // -(cos, sin) of 2 pi (8k + 1) / 4096
    Cplx twiddle2[64];   // -(cos, sin) of 2 pi (8k + 1) / 2048
    Cplx roots128[64];   // e^{+j 2 pi k / 128}
    std::uint8_t rev128[128];
    std::uint8_t rev64[64];

    ImdctTables() {
        const double pi = std::acos(-1.0);
        // The overlap-add factor 2 of A/52, applied once in the pre-twiddle.
        const double scale = 2.0;
        // The angle is (k + 1/8) / 512 of a turn, so 128 entries span about a quarter turn and k =
        // 0 is not a plain -1. The same table serves before and after the FFT.
        for (int k = 0; k < 128; ++k) {
            const double a = 2.0 * pi * (8 * k + 1) / 4096.0;
            twiddle1[k] = {-std::cos(a), -std::sin(a)};
        }
        // Half a turn of roots is enough: the largest index a butterfly asks for is 63 at 128
        // points and 62 at 64 points.
        for (int k = 0; k < 64; ++k) {
            const double a = 2.0 * pi * (8 * k + 1) / 2048.0;
            twiddle2[k] = {-std::cos(a), -std::sin(a)};
            roots128[k] = {std::cos(2.0 * pi * k / 128.0), std::sin(2.0 * pi * k / 128.0)};
        }
        // Mirrors the 7 index bits: 1 goes to 64, and 6 (0000110) goes to 48 (0110000). The
        // pre-twiddle stores through this table, so the FFT needs no reordering pass of its own.
        for (int i = 0; i < 128; ++i) {
            int r = 0;
            for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
            rev128[i] = static_cast<std::uint8_t>(r);
        }
        for (int i = 0; i < 64; ++i) {
            int r = 0;
            for (int b = 0; b < 6; ++b) r |= ((i >> b) & 1) << (5 - b);
            rev64[i] = static_cast<std::uint8_t>(r);
        }
        pre_scale = scale;
    }
    double pre_scale;
};

// Built during static initialisation. The order between source files is unspecified, so a static
// initialiser elsewhere must not run a transform or ask for the packed tables.
const ImdctTables tables;

// The first two stages together: butterflies with roots 1 and j.
inline void first_two_stages(Cplx* z, int n) {
    for (int i = 0; i < n; i += 4) {
        // All four inputs are copied first because the results overwrite them. With c = 1 and the
        // others 0, the outputs are 1, j, -1, -j: c is the second input in natural order, as the
        // bit-reversed layout puts it third.
        const Cplx a = z[i], b = z[i + 1], c = z[i + 2], d = z[i + 3];
        const Cplx s0{a.re + b.re, a.im + b.im}, s1{a.re - b.re, a.im - b.im};
        const Cplx s2{c.re + d.re, c.im + d.im}, s3{c.re - d.re, c.im - d.im};
        z[i] = {s0.re + s2.re, s0.im + s2.im};
        z[i + 2] = {s0.re - s2.re, s0.im - s2.im};
        // j * s3 = (-s3.im, s3.re)
        z[i + 1] = {s1.re - s3.im, s1.im + s3.re};
        z[i + 3] = {s1.re + s3.im, s1.im - s3.re};
    }
}

}  // namespace

// In-place inverse FFT (e^{+j...}) of n = 64 or 128 points in bit-reversed
// input order, radix 2, on the roots of the 128-point table.
void ac3_inverse_fft_scalar(Cplx* z, int log2n) {
    const int n = 1 << log2n;
    const int root_step = 128 >> log2n;
    first_two_stages(z, n);
    // Spans 1 and 2 are already done, so this starts at 4 and runs five stages for 128 points or
    // four for 64.
    for (int half = 4; half < n; half <<= 1) {
        // Turns k into an index of the 128-point roots. At half = 4 the step is 16 for either size
        // (1 * 128 / 8 or 2 * 64 / 8), giving roots 0, 16, 32 and 48, which are eighths of a turn.
        const int step = root_step * (n / (2 * half));
        for (int base = 0; base < n; base += 2 * half) {
            for (int k = 0; k < half; ++k) {
                const Cplx w = tables.roots128[k * step];
                Cplx& p = z[base + k];
                Cplx& q = z[base + k + half];
                const Cplx t{q.re * w.re - q.im * w.im, q.re * w.im + q.im * w.re};
                // p and q refer into z, so t is taken from the old q, and q is written while p
                // still holds its old value.
                q = {p.re - t.re, p.im - t.im};
                p = {p.re + t.re, p.im + t.im};
            }
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
namespace {

// The same butterflies with one complex number in a register: every lane
// does the twin's operations in the twin's order (a - b*c as a + b*(-c), and
// the sums of the imaginary part commuted), so the results are identical.
// The twiddles of each stage laid out for the loop below: (re, re) and
// (-im, im) of the root each butterfly k of the stage uses.
struct StageTwiddles {
    // The stage index counts from half = 4, as the loop of ac3_inverse_fft_sse2 does; 128 points
    // fill stages 0-4 and 64 points 0-3, each for k below half.
    alignas(16) double re[2][8][64][2];  // [128 or 64 points][stage][k][lane]
    alignas(16) double im[2][8][64][2];
    StageTwiddles() {
        for (int size = 0; size < 2; ++size) {
            const int log2n = size ? 6 : 7;
            const int n = 1 << log2n;
            const int root_step = 128 >> log2n;
            int stage = 0;
            for (int half = 4; half < n; half <<= 1, ++stage) {
                const int step = root_step * (n / (2 * half));
                for (int k = 0; k < half; ++k) {
                    const Cplx w = tables.roots128[k * step];
                    re[size][stage][k][0] = re[size][stage][k][1] = w.re;
                    // Lane 0 yields the real part, where the product of the imaginary parts is
                    // subtracted; carrying the minus sign here lets the loop use additions only.
                    im[size][stage][k][0] = -w.im;
                    im[size][stage][k][1] = w.im;
                }
            }
        }
    }
};

// Built on the first call rather than at start, which also places it after `tables`, whose roots
// it copies.
const StageTwiddles& stage_twiddles() {
    static const StageTwiddles t;
    return t;
}

}  // namespace

void ac3_inverse_fft_sse2(Cplx* z, int log2n) {
    const int n = 1 << log2n;
    first_two_stages(z, n);
    const StageTwiddles& tw = stage_twiddles();
    // Only 6 and 7 are valid for log2n; every value other than 7 selects the 64-point twiddles.
    const int size = log2n == 7 ? 0 : 1;
    // Relies on Ac3Complex being exactly two doubles, re then im, so that element k starts at
    // double 2k.
    double* d = reinterpret_cast<double*>(z);
    int stage = 0;
    for (int half = 4; half < n; half <<= 1, ++stage) {
        const double(*wr)[2] = tw.re[size][stage];
        const double(*wi)[2] = tw.im[size][stage];
        for (int base = 0; base < n; base += 2 * half) {
            double* pp = d + 2 * base;
            double* qp = d + 2 * (base + half);
            for (int k = 0; k < half; ++k) {
                // Unaligned loads let callers pass arrays without special alignment, as
                // ac3_imdct_256 does.
                const __m128d p = _mm_loadu_pd(pp + 2 * k), q = _mm_loadu_pd(qp + 2 * k);
                const __m128d qs = _mm_shuffle_pd(q, q, 1);
                // With q = (re, im) and qs = (im, re), lane 0 is re * w.re + im * -w.im and lane 1
                // is im * w.re + re * w.im, which is the complex product q * w.
                const __m128d t = _mm_add_pd(_mm_mul_pd(q, _mm_load_pd(wr[k])), _mm_mul_pd(qs, _mm_load_pd(wi[k])));
                _mm_storeu_pd(qp + 2 * k, _mm_sub_pd(p, t));
                _mm_storeu_pd(pp + 2 * k, _mm_add_pd(p, t));
            }
        }
    }
}
#endif

namespace {

inline Cplx mul(Cplx a, Cplx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

}  // namespace

void ac3_imdct_512_scalar(double* data, double* delay) {
    const double* w = ac3_tables::window;
    const double s = tables.pre_scale;
    Cplx z[128];
    for (int k = 0; k < 128; ++k) {
        // Pairs coefficients from both ends: k = 0 takes 255 and 0, k = 127 takes 1 and 254, so
        // each of the 256 is used once. All are read into z before any output is written, which is
        // what makes working in place possible.
        const Cplx x{data[255 - 2 * k] * s, data[2 * k] * s};
        z[tables.rev128[k]] = mul(x, tables.twiddle1[k]);
    }
    ac3_inverse_fft_scalar(z, 7);
    for (int n = 0; n < 128; ++n) z[n] = mul(z[n], tables.twiddle1[n]);

    double x[512];
    // Unfolds 128 complex values into 512 windowed samples, using each real and imaginary part
    // twice; the overlap-add cancels the resulting aliasing. At n = 0, x[0] comes from z[64].im
    // and x[1] from z[63].re. The window table holds only the rising half, so the second half of x
    // reads it backwards, from w[255] at x[256] down to w[0] at x[511].
    for (int n = 0; n < 64; ++n) {
        x[2 * n] = -z[64 + n].im * w[2 * n];
        x[2 * n + 1] = z[63 - n].re * w[2 * n + 1];
        x[128 + 2 * n] = -z[n].re * w[128 + 2 * n];
        x[128 + 2 * n + 1] = z[127 - n].im * w[128 + 2 * n + 1];
        x[256 + 2 * n] = -z[64 + n].re * w[255 - 2 * n];
        x[256 + 2 * n + 1] = z[63 - n].im * w[254 - 2 * n];
        x[384 + 2 * n] = z[n].im * w[127 - 2 * n];
        x[384 + 2 * n + 1] = -z[127 - n].re * w[126 - 2 * n];
    }
    // delay[n] must be added before it is replaced: it holds the previous block's tail. The caller
    // keeps one delay array per channel and passes the blocks in order.
    for (int n = 0; n < 256; ++n) {
        data[n] = x[n] + delay[n];
        delay[n] = x[256 + n];
    }
}

#if defined(__x86_64__) || defined(__i386__)
namespace {

// a * b with the twin's operations in each lane (see ac3_inverse_fft_sse2).
inline __m128d cmul(__m128d a, const Cplx& b) {
    // _mm_set_pd takes the high lane first, so -b.im lands in lane 0, the real part.
    return _mm_add_pd(_mm_mul_pd(a, _mm_set1_pd(b.re)), _mm_mul_pd(_mm_shuffle_pd(a, a, 1), _mm_set_pd(b.im, -b.im)));
}

// Takes the lower address of the pair: reversed(w + 254 - 2 * n) returns w[255 - 2n] in lane 0 and
// w[254 - 2n] in lane 1.
inline __m128d reversed(const double* p) {
    const __m128d v = _mm_loadu_pd(p);
    return _mm_shuffle_pd(v, v, 1);
}

}  // namespace

void ac3_imdct_512_sse2(double* data, double* delay) {
    const double* w = ac3_tables::window;
    const __m128d s = _mm_set1_pd(tables.pre_scale);
    // The aligned loads and stores below fault on an address that is not a multiple of 16, so this
    // alignment is required, as is that of x.
    alignas(16) Cplx z[128];
    double* zd = reinterpret_cast<double*>(z);
    for (int k = 0; k < 128; ++k) {
        const __m128d x = _mm_mul_pd(_mm_set_pd(data[2 * k], data[255 - 2 * k]), s);
        _mm_store_pd(zd + 2 * tables.rev128[k], cmul(x, tables.twiddle1[k]));
    }
    ac3_inverse_fft_sse2(z, 7);
    for (int n = 0; n < 128; ++n) _mm_store_pd(zd + 2 * n, cmul(_mm_load_pd(zd + 2 * n), tables.twiddle1[n]));

    alignas(16) double x[512];
    for (int n = 0; n < 64; ++n) {
        // Each store makes an even and an odd sample of the scalar loop at once; the second
        // argument of _mm_set_pd is the even one.
        _mm_store_pd(x + 2 * n, _mm_mul_pd(_mm_set_pd(z[63 - n].re, -z[64 + n].im), _mm_loadu_pd(w + 2 * n)));
        _mm_store_pd(x + 128 + 2 * n, _mm_mul_pd(_mm_set_pd(z[127 - n].im, -z[n].re), _mm_loadu_pd(w + 128 + 2 * n)));
        _mm_store_pd(x + 256 + 2 * n, _mm_mul_pd(_mm_set_pd(z[63 - n].im, -z[64 + n].re), reversed(w + 254 - 2 * n)));
        _mm_store_pd(x + 384 + 2 * n, _mm_mul_pd(_mm_set_pd(-z[127 - n].re, z[n].im), reversed(w + 126 - 2 * n)));
    }
    // data and delay belong to the caller and are accessed unaligned; only x is known to be
    // aligned.
    for (int n = 0; n < 256; n += 2) {
        _mm_storeu_pd(data + n, _mm_add_pd(_mm_load_pd(x + n), _mm_loadu_pd(delay + n)));
        _mm_storeu_pd(delay + n, _mm_load_pd(x + 256 + n));
    }
}
#endif

void ac3_imdct_512(double* data, double* delay) { ac3_kernels.imdct_512(data, delay); }

// The two short transforms cover successive halves of the block: z1 supplies x[0..255], which is
// output now, and z2 supplies x[256..511], which goes into delay. Window, scale and delay layout
// match the 512-point form, so long and short blocks can follow each other on one channel.
void ac3_imdct_256(double* data, double* delay) {
    const double* w = ac3_tables::window;
    const double s = tables.pre_scale;
    Cplx z1[64], z2[64];
    // X1 = the even coefficients, X2 = the odd ones.
    for (int k = 0; k < 64; ++k) {
        const int r = tables.rev64[k];
        // At k = 0, z1 takes coefficients 254 and 0 and z2 takes 255 and 1; at k = 63 they take 2
        // and 252, and 3 and 253.
        z1[r] = mul({data[2 * (127 - 2 * k)] * s, data[2 * (2 * k)] * s}, tables.twiddle2[k]);
        z2[r] = mul({data[2 * (127 - 2 * k) + 1] * s, data[2 * (2 * k) + 1] * s}, tables.twiddle2[k]);
    }
    ac3_kernels.inverse_fft(z1, 6);
    ac3_kernels.inverse_fft(z2, 6);
    for (int n = 0; n < 64; ++n) {
        z1[n] = mul(z1[n], tables.twiddle2[n]);
        z2[n] = mul(z2[n], tables.twiddle2[n]);
    }
    double x[512];
    for (int n = 0; n < 64; ++n) {
        x[2 * n] = -z1[n].im * w[2 * n];
        x[2 * n + 1] = z1[63 - n].re * w[2 * n + 1];
        x[128 + 2 * n] = -z1[n].re * w[128 + 2 * n];
        x[128 + 2 * n + 1] = z1[63 - n].im * w[128 + 2 * n + 1];
        x[256 + 2 * n] = -z2[n].re * w[255 - 2 * n];
        x[256 + 2 * n + 1] = z2[63 - n].im * w[254 - 2 * n];
        x[384 + 2 * n] = z2[n].im * w[127 - 2 * n];
        x[384 + 2 * n + 1] = -z2[63 - n].re * w[126 - 2 * n];
    }
    for (int n = 0; n < 256; ++n) {
        data[n] = x[n] + delay[n];
        delay[n] = x[256 + n];
    }
}

const Ac3PackedTables& ac3_packed_tables() {
    static const Ac3PackedTables packed = [] {
        Ac3PackedTables p{};
        for (int k = 0; k < 128; ++k) {
            p.twiddle_re[k] = tables.twiddle1[k].re;
            p.twiddle_im[k] = tables.twiddle1[k].im;
        }
        for (int k = 0; k < 64; ++k) {
            p.root_re[k] = tables.roots128[k].re;
            p.root_im[k] = tables.roots128[k].im;
        }
        // Every second 128-point root is a 64-point root, so these 32 entries are half a turn for
        // the shorter FFT.
        for (int k = 0; k < 32; ++k) {
            p.root2_re[k] = tables.roots128[2 * k].re;
            p.root2_im[k] = tables.roots128[2 * k].im;
        }
        const double* w = ac3_tables::window;
        // The window in the order of x, with the signs of the unfolding step folded in: x[0] =
        // -z[64].im * w[0] becomes z[64].im * window[0]. The signs and indices must stay in step
        // with ac3_imdct_512_scalar.
        for (int n = 0; n < 64; ++n) {
            p.window[2 * n] = -w[2 * n];
            p.window[2 * n + 1] = w[2 * n + 1];
            p.window[128 + 2 * n] = -w[128 + 2 * n];
            p.window[128 + 2 * n + 1] = w[128 + 2 * n + 1];
            p.window[256 + 2 * n] = -w[255 - 2 * n];
            p.window[256 + 2 * n + 1] = w[254 - 2 * n];
            p.window[384 + 2 * n] = w[127 - 2 * n];
            p.window[384 + 2 * n + 1] = -w[126 - 2 * n];
        }
        p.pre_scale = tables.pre_scale;
        return p;
    }();
    return packed;
}

const Ac3Kernels ac3_kernels_scalar = {ac3_inverse_fft_scalar, ac3_imdct_512_scalar, ac3_pcm_block_scalar,
                                       ac3_mix_3_2_block_scalar};
#if defined(__x86_64__) || defined(__i386__)
// The entries are positional: inverse FFT, 512-point transform, PCM block, 3/2 mix. A set may
// borrow from a lower one, as the mix does here and the FFT does in the AVX2 set.
const Ac3Kernels ac3_kernels_sse2 = {ac3_inverse_fft_sse2, ac3_imdct_512_sse2, ac3_pcm_block_sse2,
                                     ac3_mix_3_2_block_scalar};
const Ac3Kernels ac3_kernels_avx2 = {ac3_inverse_fft_sse2, ac3_imdct_512_avx2, ac3_pcm_block_avx2,
                                     ac3_mix_3_2_block_avx2};
#else
// Empty sets keep both names defined on other processors; their imdct_512 is null, so
// select_ac3_kernels passes over them.
const Ac3Kernels ac3_kernels_sse2 = {};
const Ac3Kernels ac3_kernels_avx2 = {};
#endif
// Starts as the scalar set, so decoding works even if select_ac3_kernels has not been called.
Ac3Kernels ac3_kernels = ac3_kernels_scalar;

// Replaces the whole set by plain assignment, so it must not run while another thread is decoding.
void select_ac3_kernels(const platform::CpuFeatures& cpu) {
    if (cpu.avx2 && ac3_kernels_avx2.imdct_512) ac3_kernels = ac3_kernels_avx2;
    else if (cpu.sse2 && ac3_kernels_sse2.imdct_512) ac3_kernels = ac3_kernels_sse2;
    else ac3_kernels = ac3_kernels_scalar;
}
