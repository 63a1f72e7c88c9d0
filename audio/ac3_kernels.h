// Inside the AC-3 decoder: the tables the packed transform reads, laid out
// for it, and the packed kernels built in audio/ac3_x86.cpp. Every value is
// copied from the portable transform's own tables (audio/ac3_imdct.cpp), so
// both forms multiply by the very same numbers.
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

// The 512-point transform with 256-bit registers (null where not built).
extern void (*const ac3_imdct_512_avx2)(double* data, double* delay);

// Both channels of a block to interleaved 16-bit PCM: each value times the
// gain, clipped and rounded to even (null where not built).
using Ac3PcmBlock = void (*)(const double* left, const double* right, double gain, std::int16_t* out);
extern const Ac3PcmBlock ac3_pcm_block_sse2;
extern const Ac3PcmBlock ac3_pcm_block_avx2;
void select_ac3_pcm_kernel(bool sse2, bool avx2);

// The 3/2 mix (left, centre, right, left and right surround rows) and its
// conversion in one pass (null where not built).
using Ac3Mix32Block = void (*)(const double* const* rows, double clev, double slev, double gain, std::int16_t* out);
extern const Ac3Mix32Block ac3_mix_3_2_block_avx2;
