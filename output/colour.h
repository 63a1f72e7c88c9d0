// Colour conversion and picture filters: 4:2:0 to 4:2:2 to 4:4:4 chroma,
// the luminance filter, clipping, YUV to RGB and YUY2 packing, one field at a
// time.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

struct ColourCoefficients {
    int o, cY, cB, cGu, cGv, cR;  // units of 1/8192
};

// PC scale expands video levels to full range; TV scale passes them as they are.
constexpr ColourCoefficients PC_SCALE = {16, 9539, 16525, -3209, -6660, 13075};
constexpr ColourCoefficients TV_SCALE = {0, 8192, 14516, -2819, -5850, 11485};

struct PictureFilters {
    int luma_on = 0;
    int gamma = 0;   // -256 ... 256: curve exponent 2^(-gamma/128)
    int offset = 0;  // -256 ... 256
    std::uint8_t luma_table[256] = {};
    // The gamma and offset luma_table was last built for; a table never
    // built fits nothing.
    bool luma_table_built = false;
    int luma_table_gamma = 0, luma_table_offset = 0;
    int clip_on = 0;
    int left = 0, right = 0, top = 0, bottom = 0;
    int width_reduction = 0, height_reduction = 0;
    ColourCoefficients coefficients = PC_SCALE;
};

// The output picture's geometry, fixed at the first frame of a run.
struct OutputGeometry {
    int width = 0, height = 0;  // W', H'
    int coded_width = 0, coded_height = 0;
    int luma_offset = 0;
    int chroma_offset = 0;  // into 4:2:2 planes
    int clip_top = 0;
};

extern PictureFilters filters;
extern OutputGeometry geometry;

void load_colour_coefficients(int yuvrgb_scale);
void compute_output_geometry();
void build_luminance_table();
// The table built again unless it was built for the current gamma and offset.
void update_luminance_table();
// Clears the filter and the clipping (a new input set).
void reset_picture_filters();

// Whole-plane steps. W and H are the coded size, C = W / 2.
void upsample_420_to_422(const std::uint8_t* src, std::uint8_t* dst, int progressive);
void upsample_422_to_444(const std::uint8_t* src, std::uint8_t* dst);
// With the curve of the current gamma and offset, however they were set.
void apply_luminance_filter(const std::uint8_t* y, std::uint8_t* filtered);
// parity 0 writes output rows 0, 2, 4, ... (the top field), 1 the odd rows.
void convert_field_to_rgb(const std::uint8_t* y, const std::uint8_t* cb444, const std::uint8_t* cr444,
                          std::uint8_t* rgb, int parity);
// The same field converted straight from decoded planes of the given chroma
// format (1 4:2:0, 2 4:2:2, 3 4:4:4): each row's chroma is brought to 4:4:4
// the way the whole-plane steps above do it, but in row buffers, so no
// picture-sized chroma buffer is written. Gives the same bytes as the steps.
void convert_field_to_rgb_from_planes(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                                      int chroma_format, int progressive, std::uint8_t* rgb, int parity);
void pack_field_yuy2(const std::uint8_t* y, const std::uint8_t* cb422, const std::uint8_t* cr422, std::uint8_t* yuy2,
                     int parity);
// The samples pack_field_yuy2 packs for this field, as 4:2:2 planes of the
// output size (Y W' x H', then Cb and Cr W'/2 x H'), taken straight from the
// decoded planes (4:2:0 chroma upsampled row by row as upsample_420_to_422
// does; otherwise the planes' rows as pack_field_yuy2 reads them). Without
// luma only the chroma rows are written.
void copy_field_planes_422(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int chroma_format,
                           int progressive, std::uint8_t* planes, int parity, bool luma);

// Row kernels, chosen once from the processor probe; the SSE2 forms give
// exactly their portable twins' results.
struct ColourKernels {
    // n pixels of one row; Y, Cb, Cr at full resolution, out as B, G, R bytes.
    void (*yuv_to_bgr)(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* bgr, int n,
                       const ColourCoefficients& c);
    // n pixel pairs: Y0 U Y1 V.
    void (*pack_yuy2)(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* out,
                      int pairs);
    // d[2k] = s[k], d[2k+1] = (s[k] + s[k+1] + 1) >> 1 for k < n (reads s[n]).
    void (*double_row)(const std::uint8_t* s, std::uint8_t* d, int n);
    // d[i] = (a[i] * wa + b[i] * wb + round) >> shift, the vertical chroma filters.
    void (*blend_rows)(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, int n, int wa, int wb, int shift);
};

extern ColourKernels colour_kernels;
extern const ColourKernels colour_kernels_scalar;
extern const ColourKernels colour_kernels_sse2;  // null where SSE2 is not built
// The AVX2 RGB conversion with the SSE2 forms of the rest; null where not built.
extern const ColourKernels colour_kernels_avx2;
// AVX2 where the processor and the system have it, else SSE2, else the twins.
void select_colour_kernels(const platform::CpuFeatures& cpu);

// The filters, the clipping and the output geometry back to their start-up
// state.
void reset_colour_state();
