// Motion vectors and motion-compensated prediction of one macroblock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "video/picture.h"

struct MotionState {
    int PMV[2][2][2] = {};                        // [first/second][forward/backward][horizontal/vertical]
    int motion_vertical_field_select[2][2] = {};  // [r][s]
    int dmvector[2] = {};
};

// Decodes the vectors of direction s into the state from reader r (see
// video/slice_bits.h); an invalid motion_code sets status 10.
template <class R>
void decode_motion_vectors(R& r, MotionState& m, int s, int motion_vector_count, int mv_format, int h_r_size,
                           int v_r_size, int dmv, int mvscale, int& status);
void derive_dual_prime_vectors(int DMV[2][2], const int dmvector[2], int mvx, int mvy);
// Forms the prediction of the macroblock at (bx, by) in the current target.
// Where the motion type has no prediction (see prediction_possible) the
// directions that have one are still formed.
void predict_macroblock(int bx, int by, int macroblock_type, int motion_type, const MotionState& m);
// Asks for the reference rows a frame picture's frame-predicted macroblock at
// (bx, by) will read, once its vectors are known, so that they arrive while
// its coefficients are decoded; only in large pictures. Reads and writes
// nothing.
void prefetch_frame_prediction(int bx, int by, int macroblock_type, const MotionState& m);
// False for a motion type that the macroblock's prediction does not know:
// the decoder then sets decode status 5.
// Inline: asked for every predicted macroblock.
inline bool prediction_possible(int macroblock_type, int motion_type) {
    // Forward prediction knows motion types 1 to 3 in frames and in fields,
    // backward prediction in fields only 1 and 2; a frame's other backward
    // types predict field by field.
    if ((macroblock_type & 8) && (motion_type < 1 || motion_type > 3)) return false;
    if ((macroblock_type & 4) && video.picture_structure != FRAME_PICTURE && motion_type != 1 && motion_type != 2)
        return false;
    return true;
}

// One predicted area of all three components (see predict_macroblock).
void predict_block(const FrameStore& src, int sfield, const FrameStore& dst, int dfield, int lx, int lx2, int w, int h,
                   int x, int y, int dx, int dy, int average);

// The prediction kernel for one component: h rows of w samples (w a
// multiple of 8). s_next is the distance to the vertical neighbour in the
// source, s_step and d_step the steps from one row to the next.
using PredictKernel = void (*)(std::uint8_t* d, int d_step, const std::uint8_t* s, int s_next, int s_step, int w,
                               int h);
// The commonest areas' kernels, of fixed shape: a 4:2:0 macroblock's 16x16
// luminance area and its two 8x8 chrominance areas (one call for both), or
// the 16x8 and 8x4 areas of a field vector of a frame picture, every step
// from row to row (source, neighbour and destination alike) the same. The
// same arithmetic as the general kernel of the same form.
using LumaKernel = void (*)(std::uint8_t* d, const std::uint8_t* s, std::ptrdiff_t stride);
using ChromaKernel = void (*)(std::uint8_t* d_cb, const std::uint8_t* s_cb, std::uint8_t* d_cr,
                              const std::uint8_t* s_cr, std::ptrdiff_t stride);
// The steps of one, two, three and four rows. Four rows are reached from one
// address by the addressing forms, without an addition a row; the multiples
// are kept opaque, as the compiler would otherwise step the address row by
// row.
struct RowSteps {
    std::ptrdiff_t one, two, three, four;
    explicit RowSteps(std::ptrdiff_t stride) : one(stride), two(2 * stride), three(3 * stride), four(4 * stride) {
        __asm__("" : "+r"(two), "+r"(three), "+r"(four));
    }
    std::ptrdiff_t operator[](int k) const { return k == 0 ? 0 : k == 1 ? one : k == 2 ? two : three; }
};
struct PredictKernels {
    PredictKernel k[8];  // by (average << 2) | (half x << 1) | half y
    LumaKernel luma16[8];
    ChromaKernel chroma8[8];
    LumaKernel luma16x8[8];
    ChromaKernel chroma8x4[8];
};
extern PredictKernels predict_kernels;
extern const PredictKernels predict_kernels_scalar;
extern const PredictKernels predict_kernels_sse2;  // null where not built
extern const PredictKernels predict_kernels_avx2;  // the SSE2 general forms; null where not built
// AVX2 or SSE2 where the processor has it, else the twins.
void select_predict_kernels(const platform::CpuFeatures& cpu);
