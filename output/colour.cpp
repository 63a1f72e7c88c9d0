/*
 * Turns planar YCbCr pictures into bottom-up BGR, packed YUY2 or planar 4:2:2, with optional
 * clipping and a luminance curve. The conversions take their sizes and offsets from the shared
 * geometry, so compute_output_geometry has to run after the picture size or the clip values change
 * and before any of them. Row work goes through the colour_kernels table, which
 * select_colour_kernels can switch to a faster set. The field functions handle every second row
 * from the given parity, so a whole frame takes one call with parity 0 and one with parity 1.
 */
#include "output/colour.h"

#include <cmath>
#include <cstring>

#include "video/headers.h"
#include "video/picture.h"

PictureFilters filters;
OutputGeometry geometry;

namespace {

// The widest coded row: the stores are made for at most MAX_PICTURE_SIDE
// samples a side, a multiple of 16.
constexpr int MAX_ROW = MAX_PICTURE_SIDE;

inline std::uint8_t clamp255(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Fixed point with 13 fraction bits: 4096 is one half, so the shift rounds to nearest. It is added
// once in L and carries into all three channels. Sums can leave 0 to 255 for extreme chroma, hence
// the clamps.
void yuv_to_bgr_scalar(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* bgr, int n,
                       const ColourCoefficients& c) {
    for (int x = 0; x < n; ++x) {
        const int u = cb[x] - 128, v = cr[x] - 128;
        const int L = (y[x] - c.o) * c.cY + 4096;
        bgr[3 * x] = clamp255((L + c.cB * u) >> 13);
        bgr[3 * x + 1] = clamp255((L + c.cGu * u + c.cGv * v) >> 13);
        bgr[3 * x + 2] = clamp255((L + c.cR * v) >> 13);
    }
}

// The count is in pairs of pixels: each pair shares one Cb and one Cr sample and fills four bytes.
void pack_yuy2_scalar(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* out,
                      int pairs) {
    for (int k = 0; k < pairs; ++k) {
        out[4 * k] = y[2 * k];
        out[4 * k + 1] = cb[k];
        out[4 * k + 2] = y[2 * k + 1];
        out[4 * k + 3] = cr[k];
    }
}

// Reads s[n], one sample past the count, so the caller must have it. Samples 10 and 13 give 10 and
// (10 + 13 + 1) >> 1 = 12.
void double_row_scalar(const std::uint8_t* s, std::uint8_t* d, int n) {
    for (int k = 0; k < n; ++k) {
        d[2 * k] = s[k];
        d[2 * k + 1] = static_cast<std::uint8_t>((s[k] + s[k + 1] + 1) >> 1);
    }
}

// The weights must add up to 1 << shift to keep the level. With weights 3 and 1 and shift 2,
// samples 10 and 20 give (30 + 20 + 2) >> 2 = 13.
void blend_rows_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, int n, int wa, int wb,
                       int shift) {
    const int round = 1 << (shift - 1);
    for (int i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>((a[i] * wa + b[i] * wb + round) >> shift);
}

}  // namespace

const ColourKernels colour_kernels_scalar = {yuv_to_bgr_scalar, pack_yuy2_scalar, double_row_scalar, blend_rows_scalar};
// Starts as the scalar set, so conversions work even before select_colour_kernels has run.
ColourKernels colour_kernels = colour_kernels_scalar;

// Every value other than 1 selects the TV scale.
void load_colour_coefficients(int yuvrgb_scale) { filters.coefficients = yuvrgb_scale == 1 ? PC_SCALE : TV_SCALE; }

// The coefficients are carried over because they are loaded separately; all other filter settings
// return to their defaults.
void reset_picture_filters() {
    const ColourCoefficients c = filters.coefficients;
    filters = PictureFilters{};
    filters.coefficients = c;
}

void compute_output_geometry() {
    const int W = stores.coded_width, H = stores.coded_height;
    geometry.coded_width = W;
    geometry.coded_height = H;
    // Clip values can come from a project file and break the dialog's rules:
    // any that are negative, odd or leave less than 16 x 16 samples switch
    // the clipping off rather than make the conversions read outside the
    // picture.
    const bool sane = filters.left >= 0 && filters.right >= 0 && filters.top >= 0 && filters.bottom >= 0 &&
        filters.left % 2 == 0 && filters.top % 2 == 0 && filters.left + filters.right <= W - 16 &&
        filters.top + filters.bottom <= H - 16;
    // Clipping with four zero margins counts as no clipping.
    const bool clip = sane && filters.clip_on && (filters.left || filters.right || filters.top || filters.bottom);
    if (clip) {
        geometry.width = W - filters.left - filters.right;
        geometry.height = H - filters.top - filters.bottom;
        // The offsets lead to the first kept sample. With W = 720, top = 16 and left = 8, luma
        // starts at 16 * 720 + 8 = 11528 and chroma at 16 * 360 + 4 = 5764. The chroma offset
        // suits planes of half width and full height, that is 4:2:2.
        geometry.luma_offset = filters.top * W + filters.left;
        geometry.chroma_offset = filters.top * (W / 2) + filters.left / 2;
        geometry.clip_top = filters.top;
    } else {
        geometry.width = W;
        geometry.height = H;
        geometry.luma_offset = geometry.chroma_offset = geometry.clip_top = 0;
    }
}

void build_luminance_table() {
    // Gamma 0 gives exponent 1, a straight line. Gamma 128 gives 0.5 and brightens: input 64
    // becomes 255 * sqrt(64 / 255) + 0.5 = 128.2, stored as 128.
    const double e = std::pow(2.0, -filters.gamma / 128.0);
    for (int i = 0; i < 256; ++i) {
        const double v = 255.0 * std::pow(i / 255.0, e) + filters.offset + 0.5;
        filters.luma_table[i] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : static_cast<int>(v)));
    }
    // The settings used are kept with the table, so update_luminance_table can tell when it is out
    // of date.
    filters.luma_table_built = true;
    filters.luma_table_gamma = filters.gamma;
    filters.luma_table_offset = filters.offset;
}

void update_luminance_table() {
    if (filters.luma_table_built && filters.luma_table_gamma == filters.gamma &&
        filters.luma_table_offset == filters.offset)
        return;
    build_luminance_table();
}

void apply_luminance_filter(const std::uint8_t* y, std::uint8_t* filtered) {
    // The filter can be switched on, or its curve moved, in the middle of a
    // run: the table follows here, on the thread that renders, rather than
    // waiting for the next first picture (and showing black until then).
    update_luminance_table();
    // Whole coded rows are filtered, but only those inside the clip. The output keeps the layout
    // of the input, so luma_offset applies to both; rows outside the clip are not written.
    const int W = geometry.coded_width;
    const std::size_t first = static_cast<std::size_t>(geometry.clip_top) * W;
    const std::size_t count = static_cast<std::size_t>(geometry.height) * W;
    for (std::size_t p = first; p < first + count; ++p) filtered[p] = filters.luma_table[y[p]];
}

void upsample_420_to_422(const std::uint8_t* src, std::uint8_t* dst, int progressive) {
    const int C = geometry.coded_width / 2, H = geometry.coded_height;
    auto s = [&](int k) { return src + static_cast<std::size_t>(k) * C; };
    auto d = [&](int k) { return dst + static_cast<std::size_t>(k) * C; };
    auto blend = colour_kernels.blend_rows;
    // Progressive: each output row takes three parts of the nearer source row and one of the next
    // nearest. Source rows 100 and 120 give 105 for row 1 and 115 for row 2. The first and last
    // rows have no outer neighbour and are copied.
    if (progressive) {
        const int last = H / 2 - 1;
        std::memcpy(d(0), s(0), C);
        blend(s(0), s(1), d(1), C, 3, 1, 2);
        for (int k = 1; k < last; ++k) {
            blend(s(k - 1), s(k), d(2 * k), C, 1, 3, 2);
            blend(s(k), s(k + 1), d(2 * k + 1), C, 3, 1, 2);
        }
        blend(s(last - 1), s(last), d(2 * last), C, 1, 3, 2);
        std::memcpy(d(2 * last + 1), s(last), C);
        return;
    }
    // Interlaced: output rows go in groups of four, and M is the last group. Inside the picture,
    // even rows blend only even source rows and odd rows only odd ones, so the two fields are not
    // mixed. The first and last groups stand outside the loop because some of their neighbours
    // would lie outside the plane. H must be at least 8, or the last group would read before the
    // start.
    const int M = H / 4 - 1;
    std::memcpy(d(0), s(0), C);
    blend(s(0), s(1), d(1), C, 3, 5, 3);
    blend(s(0), s(2), d(2), C, 5, 3, 3);
    blend(s(1), s(3), d(3), C, 7, 1, 3);
    for (int m = 1; m < M; ++m) {
        blend(s(2 * m - 2), s(2 * m), d(4 * m), C, 1, 7, 3);
        blend(s(2 * m - 1), s(2 * m + 1), d(4 * m + 1), C, 3, 5, 3);
        blend(s(2 * m), s(2 * m + 2), d(4 * m + 2), C, 5, 3, 3);
        blend(s(2 * m + 1), s(2 * m + 3), d(4 * m + 3), C, 7, 1, 3);
    }
    blend(s(2 * M - 2), s(2 * M), d(4 * M), C, 1, 7, 3);
    blend(s(2 * M - 1), s(2 * M + 1), d(4 * M + 1), C, 3, 5, 3);
    std::memcpy(d(4 * M + 2), s(2 * M), C);
    blend(s(2 * M), s(2 * M + 1), d(4 * M + 3), C, 1, 7, 3);
}

namespace {

// One row of upsample_422_to_444: C = W / 2 samples to W.
void chroma444_row(const std::uint8_t* s, std::uint8_t* d, int C) {
    // The last 8 source samples are doubled, not interpolated; a row of fewer
    // than 16 samples is all last samples.
    const int interpolated = C - 8 > 0 ? C - 8 : 0;
    // The kernel reads one sample past its count, which the 8 left over provide. With C = 360, 352
    // samples make 704 outputs and the last 8 make 16, together 720.
    colour_kernels.double_row(s, d, interpolated);
    for (int k = interpolated; k < C; ++k) d[2 * k] = d[2 * k + 1] = s[k];
}

// Row k of the 4:2:2 plane that upsample_420_to_422 makes, on its own: the
// same source rows, weights and copies as the whole-plane loops.
void chroma422_row(const std::uint8_t* src, int k, int progressive, std::uint8_t* out) {
    const int C = geometry.coded_width / 2, H = geometry.coded_height;
    auto s = [&](int i) { return src + static_cast<std::size_t>(i) * C; };
    auto blend = colour_kernels.blend_rows;
    if (progressive) {
        // Source row m gives output rows 2m and 2m + 1. For k = 5, m is 2 and the row blends s(2)
        // and s(3) at 3 to 1, as the plane loop does for d(5). A change to the weights here must
        // be made there too.
        const int last = H / 2 - 1, m = k / 2;
        if (k % 2 == 0) {
            if (m == 0) std::memcpy(out, s(0), C);
            else blend(s(m - 1), s(m), out, C, 1, 3, 2);
        } else {
            if (m == last) std::memcpy(out, s(last), C);
            else blend(s(m), s(m + 1), out, C, 3, 1, 2);
        }
        return;
    }
    // q is the group of four and k % 4 the row in it: k = 6 is row 2 of group 1, a 5 to 3 blend of
    // s(2) and s(4).
    const int M = H / 4 - 1, q = k / 4;
    if (q == 0) {
        switch (k % 4) {
            case 0: std::memcpy(out, s(0), C); break;
            case 1: blend(s(0), s(1), out, C, 3, 5, 3); break;
            case 2: blend(s(0), s(2), out, C, 5, 3, 3); break;
            default: blend(s(1), s(3), out, C, 7, 1, 3); break;
        }
    } else if (q < M) {
        switch (k % 4) {
            case 0: blend(s(2 * q - 2), s(2 * q), out, C, 1, 7, 3); break;
            case 1: blend(s(2 * q - 1), s(2 * q + 1), out, C, 3, 5, 3); break;
            case 2: blend(s(2 * q), s(2 * q + 2), out, C, 5, 3, 3); break;
            default: blend(s(2 * q + 1), s(2 * q + 3), out, C, 7, 1, 3); break;
        }
    } else {
        switch (k % 4) {
            case 0: blend(s(2 * M - 2), s(2 * M), out, C, 1, 7, 3); break;
            case 1: blend(s(2 * M - 1), s(2 * M + 1), out, C, 3, 5, 3); break;
            case 2: std::memcpy(out, s(2 * M), C); break;
            default: blend(s(2 * M), s(2 * M + 1), out, C, 1, 7, 3); break;
        }
    }
}

}  // namespace

void upsample_422_to_444(const std::uint8_t* src, std::uint8_t* dst) {
    // Full coded width is produced even when clipping, so the result has the luma stride and
    // luma_offset fits it as well.
    const int W = geometry.coded_width, C = W / 2;
    for (int r = geometry.clip_top; r < geometry.clip_top + geometry.height; ++r)
        chroma444_row(src + static_cast<std::size_t>(r) * C, dst + static_cast<std::size_t>(r) * W, C);
}

void convert_field_to_rgb(const std::uint8_t* y, const std::uint8_t* cb444, const std::uint8_t* cr444,
                          std::uint8_t* rgb, int parity) {
    const int W = geometry.coded_width, Wp = geometry.width, Hp = geometry.height;
    for (int r = parity; r < Hp; r += 2) {
        const std::size_t at = static_cast<std::size_t>(geometry.luma_offset) + static_cast<std::size_t>(r) * W;
        // Output rows run bottom-up: with Hp = 480, row 0 is written at row 479.
        colour_kernels.yuv_to_bgr(y + at, cb444 + at, cr444 + at, rgb + static_cast<std::size_t>(Hp - 1 - r) * 3 * Wp,
                                  Wp, filters.coefficients);
    }
}

void convert_field_to_rgb_from_planes(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                                      int chroma_format, int progressive, std::uint8_t* rgb, int parity) {
    const int W = geometry.coded_width, C = W / 2, Wp = geometry.width, Hp = geometry.height;
    // Takes the top margin out of the offset again, leaving the left one: 11528 - 16 * 720 = 8.
    const int left = geometry.luma_offset - geometry.clip_top * W;
    // Row buffers for the two chroma components at 4:2:2 and at 4:4:4.
    alignas(64) std::uint8_t row422[2][MAX_ROW / 2], row444[2][MAX_ROW];
    const std::uint8_t* const planes[2] = {cb, cr};
    for (int r = parity; r < Hp; r += 2) {
        const int k = geometry.clip_top + r;
        const std::uint8_t* full[2];
        for (int c = 0; c < 2; ++c) {
            // 4:4:4 chroma already has the luma layout and is read in place.
            if (chroma_format == 3) {
                full[c] = planes[c] + static_cast<std::size_t>(k) * W;
                continue;
            }
            const std::uint8_t* half = planes[c] + static_cast<std::size_t>(k) * C;
            if (chroma_format == 1) {
                chroma422_row(planes[c], k, progressive, row422[c]);
                half = row422[c];
            }
            // The whole coded row is widened before the left margin is skipped, so clipping does
            // not alter the interpolated values at the edge.
            chroma444_row(half, row444[c], C);
            full[c] = row444[c];
        }
        colour_kernels.yuv_to_bgr(y + static_cast<std::size_t>(geometry.luma_offset) + static_cast<std::size_t>(r) * W,
                                  full[0] + left, full[1] + left, rgb + static_cast<std::size_t>(Hp - 1 - r) * 3 * Wp,
                                  Wp, filters.coefficients);
    }
}

void pack_field_yuy2(const std::uint8_t* y, const std::uint8_t* cb422, const std::uint8_t* cr422, std::uint8_t* yuy2,
                     int parity) {
    const int W = geometry.coded_width, C = W / 2, Wp = geometry.width, Hp = geometry.height;
    for (int r = parity; r < Hp; r += 2) {
        // Unlike the RGB conversions, rows stay top-down here, at 2 * Wp bytes each.
        const std::size_t ya = static_cast<std::size_t>(geometry.luma_offset) + static_cast<std::size_t>(r) * W;
        const std::size_t ca = static_cast<std::size_t>(geometry.chroma_offset) + static_cast<std::size_t>(r) * C;
        colour_kernels.pack_yuy2(y + ya, cb422 + ca, cr422 + ca, yuy2 + static_cast<std::size_t>(r) * 2 * Wp, Wp / 2);
    }
}

void copy_field_planes_422(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int chroma_format,
                           int progressive, std::uint8_t* planes, int parity, bool luma) {
    const int W = geometry.coded_width, C = W / 2, Wp = geometry.width, Hp = geometry.height, Cp = Wp / 2;
    const int left = (geometry.luma_offset - geometry.clip_top * W) / 2;
    const std::size_t luma_size = static_cast<std::size_t>(Wp) * static_cast<std::size_t>(Hp);
    // Luma comes first, then Cb, then Cr, without gaps. For 720 x 480, Cb begins at 345600 and Cr
    // at 518400.
    std::uint8_t* const out_chroma[2] = {planes + luma_size, planes + luma_size + luma_size / 2};
    const std::uint8_t* const in_chroma[2] = {cb, cr};
    alignas(64) std::uint8_t row422[MAX_ROW / 2];
    for (int r = parity; r < Hp; r += 2) {
        // Without luma, that part of the output is left as it was.
        if (luma)
            std::memcpy(planes + static_cast<std::size_t>(r) * Wp,
                        y + static_cast<std::size_t>(geometry.luma_offset) + static_cast<std::size_t>(r) * W, Wp);
        const int k = geometry.clip_top + r;
        for (int c = 0; c < 2; ++c) {
            std::uint8_t* out = out_chroma[c] + static_cast<std::size_t>(r) * Cp;
            if (chroma_format != 1) {
                std::memcpy(out, in_chroma[c] + static_cast<std::size_t>(k) * C + left, Cp);
            } else if (Cp == C) {
                // With no side clipping the row has its final width and is built straight in the
                // output. Otherwise it goes through row422, since the blend writes C samples, more
                // than the Cp the output row holds.
                chroma422_row(in_chroma[c], k, progressive, out);
            } else {
                chroma422_row(in_chroma[c], k, progressive, row422);
                std::memcpy(out, row422 + left, Cp);
            }
        }
    }
}

void select_colour_kernels(const platform::CpuFeatures& cpu) {
    // A set whose yuv_to_bgr is null is passed over even if the processor supports it, and the
    // next one is tried.
    if (cpu.avx2 && colour_kernels_avx2.yuv_to_bgr) colour_kernels = colour_kernels_avx2;
    else if (cpu.sse2 && colour_kernels_sse2.yuv_to_bgr) colour_kernels = colour_kernels_sse2;
    else colour_kernels = colour_kernels_scalar;
}

void reset_colour_state() {
    // Here the coefficients are reset too, unlike in reset_picture_filters; the chosen kernels
    // stay.
    filters = PictureFilters{};
    geometry = OutputGeometry{};
}
