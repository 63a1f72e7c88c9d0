// The inverse DCT: one transform per block, in place, chosen once through a
// function table by the iDCT_Algorithm setting.
//
// Every transform takes 64 signed 16-bit coefficients in raster order (row v,
// column u at index 8v + u), 64-byte aligned, and leaves the sample values
// there without offset. An all-zero block gives all zeros.
#pragma once

#include <cstdint>

using IdctFunction = void (*)(std::int16_t* block);

struct IdctTable {
    int algorithm = 0;
    IdctFunction transform = nullptr;  // null: no transform is applied
};

extern IdctTable idct;

// Build the tables of the reference and the floating-point transforms, once,
// before the first block.
void init_reference_idct();
void init_float_idct();

// 1 packed MMX, 2 packed SSE-MMX, 5 packed SSE2, 3 floating point,
// 4 IEEE-1180 reference; any other value leaves the blocks untouched.
// The caller has fitted 1, 2 and 5 to the processor.
void select_idct(int algorithm);

// The transforms themselves (reference.cpp, float.cpp, packed*.cpp).
void reference_idct(std::int16_t* block);  // double-precision matrix product, clamped to -256 ... 255
void float_idct(std::int16_t* block);      // double-precision flow graph, clamped to -256 ... 255

// The AP-922 fixed-point row/column transform, saturating to 16 bits. The
// portable form is the twin of the x86 kernels: the same result, bit for bit.
void packed_idct_c(std::int16_t* block);
#if defined(__x86_64__) || defined(__i386__)
void packed_idct_mmx(std::int16_t* block);      // 8-byte aligned block
void packed_idct_sse_mmx(std::int16_t* block);  // 8-byte aligned block, SSE integer extensions
void packed_idct_sse2(std::int16_t* block);     // 16-byte aligned block
#endif
