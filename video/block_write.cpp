// The portable block-write kernels (the SSE2 forms are in
// video/kernels_x86.cpp) and the choice between them.
#include "video/block_write.h"

#include "video/motion.h"

namespace {

// Adds or stores 8x8 blocks of decoded values in a plane, clamped to 0..255, through a table of
// function pointers that holds the scalar kernels until select_block_kernels chooses again.
void add_block_scalar(std::uint8_t* dst, int stride, const std::int16_t* block) {
    for (int r = 0; r < 8; ++r, dst += stride, block += 8)
        for (int i = 0; i < 8; ++i) {
            const int v = dst[i] + block[i];
            dst[i] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
}

void store_block_scalar(std::uint8_t* dst, int stride, const std::int16_t* block) {
    for (int r = 0; r < 8; ++r, dst += stride, block += 8)
        for (int i = 0; i < 8; ++i) {
            // Intra values are centred on zero: 10 is stored as 138, while -140 gives -12 and is
            // clamped to 0.
            const int v = block[i] + 128;
            dst[i] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
}

void clear_block_scalar(std::int16_t* block) {
    for (int i = 0; i < 64; ++i) block[i] = 0;
}

}  // namespace

const BlockKernels block_kernels_scalar = {add_block_scalar, store_block_scalar, clear_block_scalar};
BlockKernels block_kernels = block_kernels_scalar;

void select_block_kernels(const platform::CpuFeatures& cpu) {
    // Where SSE2 is not built its table holds nulls, so the processor's flag alone is not enough.
    block_kernels = cpu.sse2 && block_kernels_sse2.add ? block_kernels_sse2 : block_kernels_scalar;
}
