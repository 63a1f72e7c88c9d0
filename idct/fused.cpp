// The transforms fused with the block write: the portable twins of the packed
// kernels, the DC rule, and the generic forms the other algorithms use.
#include <cstring>

#include "idct/idct.h"
#include "idct/packed_tables.h"

namespace {

inline std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

void add_samples(const std::int16_t* block, std::uint8_t* dst, int stride) {
    for (int r = 0; r < 8; ++r, dst += stride, block += 8)
        for (int i = 0; i < 8; ++i) dst[i] = clamp_byte(dst[i] + block[i]);
}

void store_samples(const std::int16_t* block, std::uint8_t* dst, int stride) {
    for (int r = 0; r < 8; ++r, dst += stride, block += 8)
        for (int i = 0; i < 8; ++i) dst[i] = clamp_byte(block[i] + 128);
}

void clear(std::int16_t* block) { std::memset(block, 0, 64 * sizeof *block); }

}  // namespace

void idct_generic_add(std::int16_t* block, std::uint8_t* dst, int stride) {
    if (idct.transform) idct.transform(block);
    add_samples(block, dst, stride);
    clear(block);
}

void idct_generic_store(std::int16_t* block, std::uint8_t* dst, int stride) {
    if (idct.transform) idct.transform(block);
    store_samples(block, dst, stride);
    clear(block);
}

int packed_idct_dc_value(std::int16_t dc) { return packed_idct::dc_value(dc); }
bool packed_idct_dc_flat(std::int16_t dc) { return packed_idct::dc_flat(dc); }

void packed_idct_add_c(std::int16_t* block, std::uint8_t* dst, int stride) {
    packed_idct_c(block);
    add_samples(block, dst, stride);
    clear(block);
}

void packed_idct_store_c(std::int16_t* block, std::uint8_t* dst, int stride) {
    packed_idct_c(block);
    store_samples(block, dst, stride);
    clear(block);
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
