// Coefficient decoding: the variable-length codes of a macroblock's blocks,
// with inverse scan and inverse quantisation, straight into the blocks.
#pragma once

#include <cstdint>

extern const std::uint8_t scan_tables[2][64];
// Blocks that end at this scan index or before have their coefficients in
// rows 0-3 and columns 0-3 in either scan: the first ten places of both.
constexpr int corner_scan_end = 10;

// The weighting matrices multiplied by the quantiser scale, remade when the
// scale or the matrix changes: one multiplication less for each coefficient.
// One set for each decoding thread.
struct ScaledMatrix {
    const int* matrix = nullptr;
    int scale = -1;
    unsigned version = 0;
    alignas(16) std::int32_t value[64];
};
struct ScaledMatrices {
    ScaledMatrix slot[4];  // intra, non-intra; luminance, chrominance
};

// Which setting of the weighting matrices the scaled copies must be made
// from: counted on between pictures, read by every decoding thread.
struct MatrixGeneration {
    unsigned version = 1;
};
extern MatrixGeneration matrix_generation;

// Decodes the coded blocks of a macroblock from reader r (see
// video/slice_bits.h) into blocks (clear, 64-byte aligned), inverse scanned
// and inverse quantised: block comp (0 ... block_count - 1) is coded where
// bit block_count - 1 - comp of pattern is set. dc_pred holds the DC
// predictors of Y, Cb and Cr (intra only). ends[comp] is set to the scan
// index past each coded block's last coefficient; 1 means only the first
// can be non-zero. On a code that matches nothing, or a run that carries
// the coefficient index past 63, sets STATUS_BAD_COEFFICIENT and returns false.
template <class R>
bool decode_macroblock_blocks(R& r, std::uint8_t* ends, std::int16_t (*blocks)[64], int pattern, int block_count,
                              int intra, int* dc_pred, int quantiser_scale, ScaledMatrices& scaled, int& status);
// The weighting matrices may have changed (a new picture): every thread's
// scaled copies are made again. Called between pictures only.
void invalidate_scaled_matrices();
