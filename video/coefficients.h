// Coefficient decoding: the variable-length codes of one 8x8 block, inverse
// scan and inverse quantisation in one pass, into a cleared block.
#pragma once

#include <cstdint>

extern const std::uint8_t scan_tables[2][64];

// Decodes one block. component: 0 Y, 1 Cb, 2 Cr. dc_pred is the component's
// DC predictor (intra only). On a code that matches nothing, or a run that
// carries the coefficient index past 63, sets decode status 1 and returns.
void decode_block_coefficients(std::int16_t* block, int intra, int component, int* dc_pred, const int* matrix);
