// The inverse DCT: one transform per block, in place, chosen once through a
// function table by the iDCT_Algorithm setting.
//
// Every transform takes 64 signed 16-bit coefficients in raster order (row v,
// column u at index 8v + u), 64-byte aligned, and leaves the sample values
// there without offset. An all-zero block gives all zeros.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

using IdctFunction = void (*)(std::int16_t* block);

// A transform fused with the block write: transforms the 64 coefficients,
// writes the 8x8 samples into dst (rows stride bytes apart) and leaves the
// 64 coefficients all zero, ready for the next block.
//   add:   dst = clamp(dst + sample, 0, 255)  (predicted blocks)
//   store: dst = clamp(sample + 128, 0, 255)  (intra blocks)
// The DC forms take blocks whose coefficients 1 ... 63 are zero: they read
// coefficient 0 only, write what the transform would give and clear it.
using IdctWriteFunction = void (*)(std::int16_t* block, std::uint8_t* dst, int stride);

// The fused forms of every algorithm other than the packed ones: idct.transform
// (none if null), the write, then the clear. The DC forms are the same calls.
void idct_generic_add(std::int16_t* block, std::uint8_t* dst, int stride);
void idct_generic_store(std::int16_t* block, std::uint8_t* dst, int stride);

struct IdctTable {
    int algorithm = 0;
    IdctFunction transform = nullptr;  // null: no transform is applied
    // Never null: the decoder may always write blocks through these.
    IdctWriteFunction transform_add = idct_generic_add;
    IdctWriteFunction transform_store = idct_generic_store;
    IdctWriteFunction dc_add = idct_generic_add;
    IdctWriteFunction dc_store = idct_generic_store;
    // Blocks whose coefficients all lie in rows 0-3 and columns 0-3 (see
    // corner_scan_end): the transform of what is there, for less.
    IdctWriteFunction corner_add = idct_generic_add;
    IdctWriteFunction corner_store = idct_generic_store;
};

extern IdctTable idct;

// The tables of the reference and the floating-point transforms.
struct FlowConstants {  // the flow graph's W_k = sqrt(2) cos(k pi / 16), and sums
    double w1, w2, w3, w5, w6, w7;
    double w1_minus_w7, w1_plus_w7, w3_minus_w5, w3_plus_w5, w2_minus_w6, w2_plus_w6;
};
struct IdctTables {
    double cosine[8][8];             // the reference's: frequency i at position j, orthonormal scaling
    FlowConstants row_constants;     // the row pass: sqrt(8) times the orthonormal 1-D transform
    FlowConstants column_constants;  // the column pass: the same times 0.125
    double w0;                       // sqrt(0.5)
    std::int16_t clamp_store[2048];  // -1024 ... 1023 clamped to -256 ... 255
};
extern IdctTables idct_tables;

// Build the tables of the reference and the floating-point transforms, once,
// before the first block.
void init_reference_idct();
void init_float_idct();

// 1 packed MMX, 2 packed SSE-MMX, 5 packed SSE2, 3 floating point,
// 4 IEEE-1180 reference; any other value leaves the blocks untouched.
// The caller has fitted 1, 2 and 5 to the processor. The fused forms of the
// packed algorithms are the fastest that cpu (the engine's probe,
// engine_setup.cpu) allows, all with the same result.
void select_idct(int algorithm, const platform::CpuFeatures& cpu);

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

// The packed transform of a block whose only non-zero coefficient is dc:
// packed_idct_dc_value(dc) in every sample, except that where dc / 8 lies
// half-way between two whole numbers inside the unsaturated range
// (dc = 4 mod 8, -4100 < dc < 4092: packed_idct_dc_flat false) rows 3 and 4
// are one less. The row pass gives 8 dc + 32 in row 0 and its rounders 1 in
// rows 1 and 2; the column pass adds or takes 1 from that before its shift.
int packed_idct_dc_value(std::int16_t dc);
bool packed_idct_dc_flat(std::int16_t dc);

// Fused packed transforms (IdctWriteFunction): the portable twins
// (packed_idct_c, the write, the clear) and the x86 kernels, all giving the
// same bytes.
void packed_idct_add_c(std::int16_t* block, std::uint8_t* dst, int stride);
void packed_idct_store_c(std::int16_t* block, std::uint8_t* dst, int stride);
void packed_idct_dc_add_c(std::int16_t* block, std::uint8_t* dst, int stride);
void packed_idct_dc_store_c(std::int16_t* block, std::uint8_t* dst, int stride);
// The corner forms: blocks whose coefficients outside rows 0-3 and columns
// 0-3 are zero. They read rows 0-3 only, write what the full transform would
// give and clear those rows.
void packed_idct_corner_add_c(std::int16_t* block, std::uint8_t* dst, int stride);
void packed_idct_corner_store_c(std::int16_t* block, std::uint8_t* dst, int stride);
#if defined(__x86_64__) || defined(__i386__)
void packed_idct_corner_add_sse2(std::int16_t* block, std::uint8_t* dst, int stride);
void packed_idct_corner_store_sse2(std::int16_t* block, std::uint8_t* dst, int stride);
void packed_idct_add_sse2(std::int16_t* block, std::uint8_t* dst, int stride);
void packed_idct_store_sse2(std::int16_t* block, std::uint8_t* dst, int stride);
void packed_idct_dc_add_sse2(std::int16_t* block, std::uint8_t* dst, int stride);
void packed_idct_dc_store_sse2(std::int16_t* block, std::uint8_t* dst, int stride);
void packed_idct_corner_add_avx2(std::int16_t* block, std::uint8_t* dst, int stride);    // only where cpu.avx2
void packed_idct_corner_store_avx2(std::int16_t* block, std::uint8_t* dst, int stride);  // only where cpu.avx2
void packed_idct_add_avx2(std::int16_t* block, std::uint8_t* dst, int stride);    // only where cpu.avx2
void packed_idct_store_avx2(std::int16_t* block, std::uint8_t* dst, int stride);  // only where cpu.avx2
#endif
