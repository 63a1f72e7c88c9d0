// The inverse DCT: one transform per block, in place, chosen once through a
// function table by the iDCT_Algorithm setting.
#pragma once

#include <cstdint>

using IdctFunction = void (*)(std::int16_t* block);

struct IdctTable {
    int algorithm = 0;
    IdctFunction transform = nullptr;  // null: no transform is applied
};

extern IdctTable idct;

// Build the tables of the reference and the floating-point transforms.
void init_reference_idct();
void init_float_idct();
void select_idct(int algorithm);
