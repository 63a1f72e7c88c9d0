// Inside the AC-3 decoder: its kernels, the portable twins beside the packed
// forms, and the tables the packed transform reads, laid out for it. Every
// value of those is copied from the portable transform's own tables
// (audio/ac3_imdct.cpp), so both forms multiply by the very same numbers.
#pragma once

#include <cstdint>

struct Ac3PackedTables {
    // The pre- and post-twiddle, real and imaginary parts apart.
    alignas(32) double twiddle_re[128];
    alignas(32) double twiddle_im[128];
    // e^{+j 2 pi k / 128}, k = 0..63, parts apart, and every second one.
    alignas(32) double root_re[64];
    alignas(32) double root_im[64];
    alignas(32) double root2_re[32];
    alignas(32) double root2_im[32];
    // The window as each of the 512 windowed samples meets it, with that
    // sample's sign: -a * w and a * -w are the same number.
    alignas(32) double window[512];
    double pre_scale;
};

const Ac3PackedTables& ac3_packed_tables();

struct Ac3Complex {
    double re, im;
};

// The decoder's kernels, chosen once from the processor probe; the packed
// forms give their portable twins' results to the bit.
struct Ac3Kernels {
    // In-place inverse FFT (e^{+j...}) of 2^log2n = 64 or 128 points in
    // bit-reversed input order.
    void (*inverse_fft)(Ac3Complex* z, int log2n);
    // ac3_imdct_512: 256 coefficients become samples, the delay is updated.
    void (*imdct_512)(double* data, double* delay);
    // Both channels of a block (256 values each) to interleaved 16-bit PCM:
    // each value times the gain, clipped and rounded to even.
    void (*pcm_block)(const double* left, const double* right, double gain, std::int16_t* out);
    // The 3/2 mix (rows left, centre, right, left and right surround) with
    // the centre and surround levels, and its conversion in one pass.
    void (*mix_3_2_block)(const double* const* rows, double clev, double slev, double gain, std::int16_t* out);
};

extern Ac3Kernels ac3_kernels;
extern const Ac3Kernels ac3_kernels_scalar;
// The SSE2 FFT, transform and conversion (the 3/2 mix is the twin); null
// where not built.
extern const Ac3Kernels ac3_kernels_sse2;
// The AVX2 transform, conversion and 3/2 mix with the SSE2 FFT; null where
// not built.
extern const Ac3Kernels ac3_kernels_avx2;

// The kernels themselves: the portable twins (audio/ac3_imdct.cpp,
// audio/ac3.cpp) and the packed forms (audio/ac3_imdct.cpp, audio/ac3_x86.cpp).
void ac3_inverse_fft_scalar(Ac3Complex* z, int log2n);
void ac3_imdct_512_scalar(double* data, double* delay);
void ac3_pcm_block_scalar(const double* left, const double* right, double gain, std::int16_t* out);
void ac3_mix_3_2_block_scalar(const double* const* rows, double clev, double slev, double gain, std::int16_t* out);
#if defined(__x86_64__) || defined(__i386__)
void ac3_inverse_fft_sse2(Ac3Complex* z, int log2n);
void ac3_imdct_512_sse2(double* data, double* delay);
void ac3_pcm_block_sse2(const double* left, const double* right, double gain, std::int16_t* out);
void ac3_imdct_512_avx2(double* data, double* delay);  // only where cpu.avx2, as all the AVX2 forms
void ac3_pcm_block_avx2(const double* left, const double* right, double gain, std::int16_t* out);
void ac3_mix_3_2_block_avx2(const double* const* rows, double clev, double slev, double gain, std::int16_t* out);
#endif
