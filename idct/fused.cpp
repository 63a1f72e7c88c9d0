// The transforms fused with the block write: the portable twins of the packed
// kernels, the DC rule, and the generic forms the other algorithms use.
#include <cstring>

#include "idct/idct.h"
#include "idct/packed_tables.h"
#include "video/picture.h"

namespace {

inline std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

// The writes are the decoder's block kernels: the ones chosen for the
// processor behind the other algorithms' transforms, the portable ones in
// the portable twins.
void idct_generic_add(std::int16_t* block, std::uint8_t* dst, int stride) {
    if (idct.transform) idct.transform(block);
    block_kernels.add(dst, stride, block);
    block_kernels.clear(block);
}

void idct_generic_store(std::int16_t* block, std::uint8_t* dst, int stride) {
    if (idct.transform) idct.transform(block);
    block_kernels.store(dst, stride, block);
    block_kernels.clear(block);
}

int packed_idct_dc_value(std::int16_t dc) { return packed_idct::dc_value(dc); }
bool packed_idct_dc_flat(std::int16_t dc) { return packed_idct::dc_flat(dc); }

void packed_idct_add_c(std::int16_t* block, std::uint8_t* dst, int stride) {
    packed_idct_c(block);
    block_kernels_scalar.add(dst, stride, block);
    block_kernels_scalar.clear(block);
}

void packed_idct_store_c(std::int16_t* block, std::uint8_t* dst, int stride) {
    packed_idct_c(block);
    block_kernels_scalar.store(dst, stride, block);
    block_kernels_scalar.clear(block);
}

// The packed transform of a corner block is the full one: the twin keeps
// its arithmetic, and the kernels only leave out terms that are zero.
void packed_idct_corner_add_c(std::int16_t* block, std::uint8_t* dst, int stride) {
    packed_idct_add_c(block, dst, stride);
}

void packed_idct_corner_store_c(std::int16_t* block, std::uint8_t* dst, int stride) {
    packed_idct_store_c(block, dst, stride);
}

void packed_idct_dc_add_c(std::int16_t* block, std::uint8_t* dst, int stride) {
    const int k = packed_idct::dc_value(block[0]), middle = packed_idct::dc_middle_value(block[0]);
    for (int r = 0; r < 8; ++r, dst += stride) {
        const int v = r == 3 || r == 4 ? middle : k;
        for (int i = 0; i < 8; ++i) dst[i] = clamp_byte(dst[i] + v);
    }
    block[0] = 0;
}

void packed_idct_dc_store_c(std::int16_t* block, std::uint8_t* dst, int stride) {
    const int k = packed_idct::dc_value(block[0]), middle = packed_idct::dc_middle_value(block[0]);
    for (int r = 0; r < 8; ++r, dst += stride) {
        const int v = r == 3 || r == 4 ? middle : k;
        std::memset(dst, clamp_byte(v + 128), 8);
    }
    block[0] = 0;
}
