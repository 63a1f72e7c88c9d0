// Coefficient decoding: the variable-length codes of a macroblock's blocks,
// either with inverse scan and inverse quantisation straight into blocks, or
// as a list that the reconstructing core scans and quantises into its own.
#pragma once

#include <cstdint>

extern const std::uint8_t scan_tables[2][64];

// The coefficients of a macroblock's coded blocks as a list: positions in
// raster order and values, block by block in block order, each block's
// coefficients in scan order. Far fewer bytes than the blocks themselves,
// written in sequence and read so by the other core.
struct CoefficientEntry {
    std::int16_t position;  // scan index
    std::int16_t value;     // signed level; an intra block's first entry: its DC value
};
struct MacroblockCoefficients {
    std::uint8_t count[12];  // listed for each coded block
    std::uint8_t end[12];    // of each coded block: the scan index past its last coefficient
    CoefficientEntry entry[12 * 64];
};

// Decodes the coded blocks of a macroblock: block comp (0 ... block_count - 1)
// is coded where bit block_count - 1 - comp of pattern is set. dc_pred holds
// the DC predictors of Y, Cb and Cr (intra only). An end of 1 means only the
// first coefficient can be non-zero. On a code that matches nothing, or a
// run that carries the coefficient index past 63, sets decode status 1 and
// returns false.
// With blocks given (clear, 64-byte aligned), the coefficients go straight
// into them instead of the list; counts and ends are set either way.
bool decode_macroblock_blocks(MacroblockCoefficients& out, int pattern, int block_count, int intra, int* dc_pred,
                              std::int16_t (*blocks)[64] = nullptr);
// Writes one block's n listed coefficients into a clear block, inverse
// scanned and inverse quantised with the macroblock's weighting matrix and
// quantiser scale: the same values as decoding straight into the block.
void place_listed_coefficients(std::int16_t* block, const CoefficientEntry* entry, int n, bool intra,
                               const int* matrix, int quantiser_scale);
// The weighting matrices may have changed (a new picture): the scaled copies
// kept by the coefficient decoder are made again.
void invalidate_scaled_matrices();
