// Coefficient decoding: the variable-length codes of one 8x8 block, inverse
// scan and inverse quantisation in one pass, into a cleared block.
#pragma once

#include <cstdint>

extern const std::uint8_t scan_tables[2][64];

// Decodes the coded blocks of a macroblock: block comp (0 ... block_count - 1)
// is coded where bit block_count - 1 - comp of pattern is set; the blocks
// are clear before. dc_pred holds the DC predictors of Y, Cb and Cr (intra
// only). ends[comp] becomes the scan index past the block's last coefficient
// (1: only the first coefficient can be non-zero). On a code that matches
// nothing, or a run that carries the coefficient index past 63, sets decode
// status 1 and returns false; the blocks decoded so far are not cleared.
bool decode_macroblock_blocks(std::int16_t (*blocks)[64], int pattern, int block_count, int intra, int* dc_pred,
                              int* ends);
// The weighting matrices may have changed (a new picture): the scaled copies
// kept by the coefficient decoder are made again.
void invalidate_scaled_matrices();
