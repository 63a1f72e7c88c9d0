// Writing one decoded block of 8x8 values into a plane: the kernels, their
// portable twins and the choice between them.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

// Added to the prediction (clamped to 0..255), or for intra blocks stored
// with 128 added.
using BlockWriteKernel = void (*)(std::uint8_t* dst, int stride, const std::int16_t* block);
struct BlockKernels {
    BlockWriteKernel add;
    BlockWriteKernel store;
    void (*clear)(std::int16_t* block);  // 64 coefficients, 64-byte aligned
};
extern BlockKernels block_kernels;
extern const BlockKernels block_kernels_scalar;
extern const BlockKernels block_kernels_sse2;  // null where SSE2 is not built (video/kernels_x86.cpp)
// Chooses the kernels from the processor's features.
void select_block_kernels(const platform::CpuFeatures& cpu);
