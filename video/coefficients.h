// Coefficient decoding: the variable-length codes of one 8x8 block, inverse
// scan and inverse quantisation in one pass, into a cleared block.
#pragma once

#include <cstdint>

extern const std::uint8_t scan_tables[2][64];

// Decodes one block. component: 0 Y, 1 Cb, 2 Cr. dc_pred is the component's
// DC predictor (intra only). On a code that matches nothing, or a run that
// carries the coefficient index past 63, sets decode status 1 and returns 0;
// otherwise returns the scan index past the last coefficient (1: only the
// first coefficient can be non-zero).
int decode_block_coefficients(std::int16_t* block, int intra, int component, int* dc_pred, const int* matrix);
// The weighting matrices may have changed (a new picture): the scaled copies
// kept by the coefficient decoder are made again.
void invalidate_scaled_matrices();
