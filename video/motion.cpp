#include "video/motion.h"

#include <cstddef>

#include "video/decode_status.h"
#include "video/headers.h"
#include "video/slice_bits.h"
#include "video/vlc.h"

namespace {

template <int AVG, int HX, int HY>
void kernel_scalar(std::uint8_t* d, int d_step, const std::uint8_t* s, int s_next, int s_step, int w, int h) {
    for (int r = 0; r < h; ++r) {
        for (int i = 0; i < w; ++i) {
            const int a = s[i];
            int v;
            if (!AVG) {
                if (!HX && !HY) v = a;
                else if (!HX) v = (a + s[i + s_next] + 1) >> 1;
                else if (!HY) v = (a + s[i + 1] + 1) >> 1;
                else v = (a + s[i + 1] + s[i + s_next] + s[i + s_next + 1] + 2) >> 2;
            } else {
                const int o = d[i];
                if (!HX && !HY) v = (o + a + 1) >> 1;
                else if (!HX) v = (a + s[i + s_next] + 2 * o + 3) >> 2;
                else if (!HY) v = (a + s[i + 1] + 2 * o + 3) >> 2;
                else v = (a + s[i + 1] + s[i + s_next] + s[i + s_next + 1] + 4 * o + 6) >> 3;
            }
            d[i] = static_cast<std::uint8_t>(v);
        }
        d += d_step;
        s += s_step;
    }
}

template <int AVG, int HX, int HY, int H = 16>
void luma16_scalar(std::uint8_t* d, const std::uint8_t* s, std::ptrdiff_t stride) {
    const int step = static_cast<int>(stride);
    kernel_scalar<AVG, HX, HY>(d, step, s, step, step, 16, H);
}

template <int AVG, int HX, int HY, int H = 8>
void chroma8_scalar(std::uint8_t* d_cb, const std::uint8_t* s_cb, std::uint8_t* d_cr, const std::uint8_t* s_cr,
                    std::ptrdiff_t stride) {
    const int step = static_cast<int>(stride);
    kernel_scalar<AVG, HX, HY>(d_cb, step, s_cb, step, step, 8, H);
    kernel_scalar<AVG, HX, HY>(d_cr, step, s_cr, step, step, 8, H);
}

inline int div2_toward_zero(int v) { return v / 2; }

// Where one component's area is predicted from, and whether every sample it
// reads lies inside the plane: the same for both chrominance planes, so
// found once for them.
struct ComponentArea {
    std::ptrdiff_t d;     // the destination's offset in its plane
    std::int64_t s_base;  // the source's offset in its plane
    int kernel, col0;
    bool inside;
};

__attribute__((always_inline)) inline ComponentArea component_area(int plane_w, int plane_h, int sfield, int dfield,
                                                                   int lx, int lx2, int w, int h, int x, int y, int dx,
                                                                   int dy, int average) {
    ComponentArea a;
    const int hx = dx & 1, hy = dy & 1;
    a.kernel = (average << 2) | (hx << 1) | hy;
    a.d = (dfield ? lx2 / 2 : 0) + static_cast<std::ptrdiff_t>(lx) * y + x;
    a.s_base = static_cast<std::int64_t>(sfield ? lx2 / 2 : 0) + static_cast<std::int64_t>(lx) * (y + (dy >> 1)) + x +
        (dx >> 1);
    // The destination is the macroblock's own area, inside the plane by
    // construction; the source follows the vector.
    const std::int64_t last_row = a.s_base + static_cast<std::int64_t>(lx2) * (h - 1) + (hy ? lx : 0);
    a.col0 = x + (dx >> 1);
    a.inside = a.s_base >= 0 && a.col0 >= 0 && a.col0 + w + hx <= plane_w &&
        last_row + w + hx <= static_cast<std::int64_t>(plane_w) * plane_h;
    return a;
}

// One component's area where it reads outside the plane. plane_w and
// plane_h are the plane's size; every source sample read is kept inside the
// plane by clamping its coordinates within the lines of the field (or frame)
// the area reads.
__attribute__((noinline)) void predict_clamped(const ComponentArea& a, const std::uint8_t* src_plane,
                                               std::uint8_t* dst_plane, int plane_w, int plane_h, int sfield, int lx,
                                               int lx2, int w, int h, int y, int dy) {
    // Gather the area with clamped coordinates: for each predicted row its
    // line and the line below, w + 1 samples each, every line kept within the
    // lines of the field (or frame) that the area reads.
    std::uint8_t tmp[2 * 16 * 17];
    const int tw = w + 1;
    const int step = lx / plane_w;        // 1: frame lines, 2: lines of one field
    const int row_lines = lx2 / plane_w;  // lines from one predicted row to the next
    const int field_line = sfield ? row_lines / 2 : 0;
    const int parity = field_line % step;
    const int lines = (plane_h - parity + step - 1) / step;
    const int first_line = field_line + step * (y + (dy >> 1));
    for (int r = 0; r < h; ++r) {
        for (int k = 0; k < 2; ++k) {
            int index = (first_line + row_lines * r + step * k - parity) / step;
            if (index < 0) index = 0;
            if (index >= lines) index = lines - 1;
            const std::uint8_t* row = src_plane + static_cast<std::int64_t>(parity + index * step) * plane_w;
            for (int i = 0; i < tw; ++i) {
                int c = a.col0 + i;
                if (c < 0) c = 0;
                if (c >= plane_w) c = plane_w - 1;
                tmp[(2 * r + k) * tw + i] = row[c];
            }
        }
    }
    predict_kernels.k[a.kernel](dst_plane + a.d, lx2, tmp, tw, 2 * tw, w, h);
}

__attribute__((always_inline)) inline void predict_component(const ComponentArea& a, const std::uint8_t* src_plane,
                                                             std::uint8_t* dst_plane, int plane_w, int plane_h,
                                                             int sfield, int lx, int lx2, int w, int h, int y, int dy) {
    if (a.inside) [[likely]]
        predict_kernels.k[a.kernel](dst_plane + a.d, lx2, src_plane + a.s_base, lx, lx2, w, h);
    else predict_clamped(a, src_plane, dst_plane, plane_w, plane_h, sfield, lx, lx2, w, h, y, dy);
}

template <class R>
__attribute__((always_inline)) inline int decode_motion_code(R& r, int& status) {
    if (r.read(1)) return 0;
    const std::uint32_t m = r.peek(9);
    if (m < 12) {
        status = STATUS_BAD_MOTION_CODE;
        return 0;
    }
    // The table holds the whole code: a leading 0 and the 9 bits.
    const VlcEntry& e = vlc.motion_code[m];
    r.skip(e.length - 1);
    const int code = e.value;
    return r.read(1) ? -code : code;
}

template <class R>
__attribute__((always_inline)) inline int reconstruct(R& r, int p, int r_size, int motion_code) {
    const int residual = (r_size != 0 && motion_code != 0) ? static_cast<int>(r.read(r_size)) : 0;
    const int lim = 16 << r_size;
    if (motion_code > 0) p += ((motion_code - 1) << r_size) + residual + 1;
    else if (motion_code < 0) p -= ((-motion_code - 1) << r_size) + residual + 1;
    // The result wraps into the vector range whichever way it left it: a
    // predictor can lie outside the range (a field vector of a frame picture
    // is kept doubled, and a frame vector predicts from it).
    if (p < -lim) p += 2 * lim;
    if (p > lim - 1) p -= 2 * lim;
    return p;
}

template <class R>
inline int decode_dmvector(R& r) {
    if (!r.read(1)) return 0;
    return r.read(1) ? -1 : 1;
}

template <class R>
__attribute__((always_inline)) inline void decode_one_vector(R& r, MotionState& m, int v, int s, int h_r_size,
                                                             int v_r_size, int dmv, int mvscale, int& status) {
    int code = decode_motion_code(r, status);
    m.PMV[v][s][0] = reconstruct(r, m.PMV[v][s][0], h_r_size, code);
    if (dmv) m.dmvector[0] = decode_dmvector(r);
    code = decode_motion_code(r, status);
    if (mvscale) {
        m.PMV[v][s][1] = reconstruct(r, m.PMV[v][s][1] >> 1, v_r_size, code) * 2;
    } else {
        m.PMV[v][s][1] = reconstruct(r, m.PMV[v][s][1], v_r_size, code);
    }
    if (dmv) m.dmvector[1] = decode_dmvector(r);
}

}  // namespace

const PredictKernels predict_kernels_scalar = {
    {kernel_scalar<0, 0, 0>, kernel_scalar<0, 0, 1>, kernel_scalar<0, 1, 0>, kernel_scalar<0, 1, 1>,
     kernel_scalar<1, 0, 0>, kernel_scalar<1, 0, 1>, kernel_scalar<1, 1, 0>, kernel_scalar<1, 1, 1>},
    {luma16_scalar<0, 0, 0>, luma16_scalar<0, 0, 1>, luma16_scalar<0, 1, 0>, luma16_scalar<0, 1, 1>,
     luma16_scalar<1, 0, 0>, luma16_scalar<1, 0, 1>, luma16_scalar<1, 1, 0>, luma16_scalar<1, 1, 1>},
    {chroma8_scalar<0, 0, 0>, chroma8_scalar<0, 0, 1>, chroma8_scalar<0, 1, 0>, chroma8_scalar<0, 1, 1>,
     chroma8_scalar<1, 0, 0>, chroma8_scalar<1, 0, 1>, chroma8_scalar<1, 1, 0>, chroma8_scalar<1, 1, 1>},
    {luma16_scalar<0, 0, 0, 8>, luma16_scalar<0, 0, 1, 8>, luma16_scalar<0, 1, 0, 8>, luma16_scalar<0, 1, 1, 8>,
     luma16_scalar<1, 0, 0, 8>, luma16_scalar<1, 0, 1, 8>, luma16_scalar<1, 1, 0, 8>, luma16_scalar<1, 1, 1, 8>},
    {chroma8_scalar<0, 0, 0, 4>, chroma8_scalar<0, 0, 1, 4>, chroma8_scalar<0, 1, 0, 4>, chroma8_scalar<0, 1, 1, 4>,
     chroma8_scalar<1, 0, 0, 4>, chroma8_scalar<1, 0, 1, 4>, chroma8_scalar<1, 1, 0, 4>, chroma8_scalar<1, 1, 1, 4>}};
PredictKernels predict_kernels = predict_kernels_scalar;

template <class R>
void decode_motion_vectors(R& reader, MotionState& m, int s, int motion_vector_count, int mv_format, int h_r_size,
                           int v_r_size, int dmv, int mvscale, int& status) {
    // A local window, which stays in registers.
    typename R::Window r(reader);
    if (motion_vector_count == 1) {
        if (mv_format == 0 && !dmv) {
            m.motion_vertical_field_select[0][s] = static_cast<int>(r.read(1));
            m.motion_vertical_field_select[1][s] = m.motion_vertical_field_select[0][s];
        }
        decode_one_vector(r, m, 0, s, h_r_size, v_r_size, dmv, mvscale, status);
        m.PMV[1][s][0] = m.PMV[0][s][0];
        m.PMV[1][s][1] = m.PMV[0][s][1];
    } else {
        m.motion_vertical_field_select[0][s] = static_cast<int>(r.read(1));
        decode_one_vector(r, m, 0, s, h_r_size, v_r_size, dmv, mvscale, status);
        m.motion_vertical_field_select[1][s] = static_cast<int>(r.read(1));
        decode_one_vector(r, m, 1, s, h_r_size, v_r_size, dmv, mvscale, status);
    }
    r.store(reader);
}

template void decode_motion_vectors<MemoryBits>(MemoryBits&, MotionState&, int, int, int, int, int, int, int, int&);

void derive_dual_prime_vectors(int DMV[2][2], const int dmvector[2], int mvx, int mvy) {
    auto half = [](int v) { return (v + (v > 0)) >> 1; };
    auto three_halves = [](int v) { return (3 * v + (v > 0)) >> 1; };
    if (video.picture_structure == FRAME_PICTURE) {
        if (video.top_field_first) {
            DMV[0][0] = half(mvx) + dmvector[0];
            DMV[0][1] = half(mvy) + dmvector[1] - 1;
            DMV[1][0] = three_halves(mvx) + dmvector[0];
            DMV[1][1] = three_halves(mvy) + dmvector[1] + 1;
        } else {
            DMV[0][0] = three_halves(mvx) + dmvector[0];
            DMV[0][1] = three_halves(mvy) + dmvector[1] - 1;
            DMV[1][0] = half(mvx) + dmvector[0];
            DMV[1][1] = half(mvy) + dmvector[1] + 1;
        }
    } else {
        DMV[0][0] = half(mvx) + dmvector[0];
        DMV[0][1] = half(mvy) + dmvector[1] + (video.picture_structure == TOP_FIELD ? -1 : 1);
    }
}

void predict_block(const FrameStore& src, int sfield, const FrameStore& dst, int dfield, int lx, int lx2, int w, int h,
                   int x, int y, int dx, int dy, int average) {
    const int W = stores.coded_width, H = stores.coded_height;
    const ComponentArea luma = component_area(W, H, sfield, dfield, lx, lx2, w, h, x, y, dx, dy, average);
    // 4:2:0 areas of the fixed shapes inside the planes, their steps all
    // the same (every area the macroblocks ask for): the fixed kernels.
    if (video.chroma_format == 1 && lx == lx2 && w == 16 && (h == 16 || h == 8) && luma.inside) {
        const ComponentArea chroma =
            component_area(stores.chroma_width, stores.chroma_height, sfield, dfield, lx >> 1, lx2 >> 1, 8, h >> 1,
                           x >> 1, y >> 1, div2_toward_zero(dx), div2_toward_zero(dy), average);
        if (chroma.inside) {
            const PredictKernels& k = predict_kernels;
            const bool whole = h == 16;
            (whole ? k.luma16 : k.luma16x8)[luma.kernel](dst.y + luma.d, src.y + luma.s_base, lx);
            (whole ? k.chroma8 : k.chroma8x4)[chroma.kernel](dst.cb + chroma.d, src.cb + chroma.s_base,
                                                             dst.cr + chroma.d, src.cr + chroma.s_base, lx >> 1);
            return;
        }
    }
    predict_component(luma, src.y, dst.y, W, H, sfield, lx, lx2, w, h, y, dy);
    if (video.chroma_format != 3) {
        w >>= 1;
        lx >>= 1;
        lx2 >>= 1;
        x >>= 1;
        dx = div2_toward_zero(dx);
        if (video.chroma_format == 1) {
            h >>= 1;
            y >>= 1;
            dy = div2_toward_zero(dy);
        }
    }
    const int CW = stores.chroma_width, CH = stores.chroma_height;
    const ComponentArea chroma = component_area(CW, CH, sfield, dfield, lx, lx2, w, h, x, y, dx, dy, average);
    predict_component(chroma, src.cb, dst.cb, CW, CH, sfield, lx, lx2, w, h, y, dy);
    predict_component(chroma, src.cr, dst.cr, CW, CH, sfield, lx, lx2, w, h, y, dy);
}

namespace {

// Luminance planes of this many samples and more (1280x720 and up, none of
// the DVD sizes) are larger than the caches keep beside the other stores.
constexpr int LARGE_PLANE = 1 << 19;

// Where a frame picture's frame vector reads outside the planes.
__attribute__((noinline, cold)) void predict_frame_macroblock_clamped(const FrameStore& src, int bx, int by, int vx,
                                                                      int vy, int average) {
    const int W = stores.coded_width;
    predict_block(src, 0, stores.target, 0, W, W, 16, 16, bx, by, vx, vy, average);
}

// The commonest area: a frame picture's 16x16 macroblock from one frame
// vector, in 4:2:0 (the planes' lines their widths, the chrominance planes
// half the luminance plane each way). The same areas and arithmetic as
// predict_block. Both coded sides are multiples of 16 and the area's corner
// is a macroblock's, so where the luminance area reads inside its plane the
// chrominance areas do too: their vectors are the luminance vector halved
// toward zero.
__attribute__((noinline)) void predict_frame_macroblock(const FrameStore& src, int bx, int by, int vx, int vy,
                                                        int average) {
    // Each as one unsigned comparison: 0 <= v <= limit is v < limit + 1 in
    // unsigned terms, and limit + 1 (the plane's side less the area's less
    // one) is never negative.
    auto within = [](int v, int limit_plus_one) {
        return static_cast<unsigned>(v) < static_cast<unsigned>(limit_plus_one);
    };
    // Half the vectors of the streams met are zero: the areas are the
    // macroblock's own, copied (or averaged) whole samples.
    if ((vx | vy) == 0) {
        using Offset = std::ptrdiff_t;
        const Offset W = stores.coded_width, x = bx, y = by;
        const PredictKernels& k = predict_kernels;
        const FrameStore& dst = stores.target;
        const int form = average << 2;
        LumaKernel luma = k.luma16[form];
        const Offset d = y * W + x;
        __asm__("" : "+r"(luma));
        const Offset CW = W >> 1;
        const Offset c = (y >> 1) * CW + (x >> 1);
        k.chroma8[form](dst.cb + c, src.cb + c, dst.cr + c, src.cr + c, CW);
        return luma(dst.y + d, src.y + d, W);
    }
    if (!within(bx + (vx >> 1), stores.coded_width - 15 - (vx & 1)) ||
        !within(by + (vy >> 1), stores.coded_height - 15 - (vy & 1))) [[unlikely]]
        return predict_frame_macroblock_clamped(src, bx, by, vx, vy, average);
    // In the address's width from here: no widening on the way.
    using Offset = std::ptrdiff_t;
    const Offset W = stores.coded_width;
    const Offset x = bx, y = by, dx = vx, dy = vy;
    const PredictKernels& k = predict_kernels;
    const FrameStore& dst = stores.target;
    // The luminance call's arguments are formed first and kept across the
    // chrominance call (the opaque step makes the compiler form them here
    // rather than keep what they are made of).
    LumaKernel luma = k.luma16[(average << 2) | ((dx & 1) << 1) | (dy & 1)];
    std::uint8_t* d = dst.y + y * W + x;
    const std::uint8_t* s = src.y + (y + (dy >> 1)) * W + x + (dx >> 1);
    __asm__("" : "+r"(luma), "+r"(d), "+r"(s));
    const Offset cdx = dx / 2, cdy = dy / 2;
    const Offset CW = W >> 1;
    const Offset cd = (y >> 1) * CW + (x >> 1);
    const Offset cs = cd + (cdy >> 1) * CW + (cdx >> 1);
    k.chroma8[(average << 2) | ((cdx & 1) << 1) | (cdy & 1)](dst.cb + cd, src.cb + cs, dst.cr + cd, src.cr + cs, CW);
    luma(d, s, W);
}

template <int ROWS>
__attribute__((always_inline)) inline void prefetch_rows(std::uintptr_t p, const RowSteps& step) {
#pragma GCC unroll 17
    for (int r = 0; r < ROWS; ++r) {
        if (r && !(r & 3)) p += static_cast<std::uintptr_t>(step.four);
        __builtin_prefetch(reinterpret_cast<const void*>(p + static_cast<std::uintptr_t>(step[r & 3])));
    }
}

// Nine chrominance rows by the luminance steps, two chrominance rows each:
// the even rows from the first, the odd ones from the second.
__attribute__((always_inline)) inline void prefetch_chroma_rows(std::uintptr_t p, std::uintptr_t chroma_row,
                                                                const RowSteps& step) {
    auto at = [](std::uintptr_t a, std::ptrdiff_t k) {
        __builtin_prefetch(reinterpret_cast<const void*>(a + static_cast<std::uintptr_t>(k)));
    };
    const std::uintptr_t odd = p + chroma_row;
    at(p, 0);
    at(p, step.one);
    at(p, step.two);
    at(p, step.three);
    at(p, step.four);
    at(odd, 0);
    at(odd, step.one);
    at(odd, step.two);
    at(odd, step.three);
}

// The rows of the areas one frame vector's prediction reads, where they lie
// inside the planes (a prefetch is only a hint; the clamped edges are left
// out).
__attribute__((always_inline)) inline void prefetch_vector(const FrameStore& src, int bx, int by, int dx, int dy, int W,
                                                           int H) {
    const int sx = bx + (dx >> 1), sy = by + (dy >> 1);
    if (static_cast<unsigned>(sx) > static_cast<unsigned>(W - 17) ||
        static_cast<unsigned>(sy) > static_cast<unsigned>(H - 17))
        return;
    // A row's second cache line only where its 17 (chrominance: 9) bytes
    // reach into one.
    const RowSteps luma(W);
    const std::uintptr_t y =
        reinterpret_cast<std::uintptr_t>(src.y) + static_cast<std::uintptr_t>(static_cast<std::ptrdiff_t>(sy) * W + sx);
    prefetch_rows<17>(y, luma);
    if ((y & 63) > 64 - 17) prefetch_rows<17>(y + 16, luma);
    const int CW = W >> 1;
    const int cx = (bx >> 1) + (div2_toward_zero(dx) >> 1), cy = (by >> 1) + (div2_toward_zero(dy) >> 1);
    const std::uintptr_t c = static_cast<std::uintptr_t>(static_cast<std::ptrdiff_t>(cy) * CW + cx);
    const std::uintptr_t cb = reinterpret_cast<std::uintptr_t>(src.cb) + c;
    const std::uintptr_t cr = reinterpret_cast<std::uintptr_t>(src.cr) + c;
    const std::uintptr_t chroma_row = static_cast<std::uintptr_t>(CW);
    prefetch_chroma_rows(cb, chroma_row, luma);
    prefetch_chroma_rows(cr, chroma_row, luma);
    // The planes start on a cache line each: both areas lie alike in theirs.
    if ((cb & 63) > 64 - 9) {
        prefetch_chroma_rows(cb + 8, chroma_row, luma);
        prefetch_chroma_rows(cr + 8, chroma_row, luma);
    }
}

}  // namespace

// As addresses, not pointers: a prefetch never faults, and the rows asked
// for need not lie inside an allocation.
void prefetch_frame_prediction(int bx, int by, int macroblock_type, const MotionState& m) {
    const int W = stores.coded_width, H = stores.coded_height;
    // In 4:2:0 (the stores laid out so), the chrominance planes half the
    // luminance plane each way.
    if (W * H < LARGE_PLANE || video.chroma_format != 1 || stores.chroma_format != 1) return;
    if (macroblock_type & 8) prefetch_vector(stores.forward, bx, by, m.PMV[0][0][0], m.PMV[0][0][1], W, H);
    if (macroblock_type & 4) prefetch_vector(stores.backward, bx, by, m.PMV[0][1][0], m.PMV[0][1][1], W, H);
}

namespace {

// Every other macroblock's prediction: field pictures, field and dual-prime
// motion, and the other chrominance formats.
__attribute__((noinline)) void predict_other_macroblock(int bx, int by, int macroblock_type, int motion_type,
                                                        const MotionState& m) {
    const int W = stores.coded_width;
    const bool frame = video.picture_structure == FRAME_PICTURE;
    const FrameStore& F = stores.forward;
    const FrameStore& B = stores.backward;
    const FrameStore& dst = stores.target;
    const auto& PMV = m.PMV;
    const auto& mvfs = m.motion_vertical_field_select;
    int average = 0;
    if ((macroblock_type & 8) || video.picture_coding_type == P_PICTURE) {
        if (frame) {
            if (motion_type == 2 || !(macroblock_type & 8)) {
                // Both fields with the same vector: one pass over all 16 lines
                // forms exactly what a pass over each field's lines would.
                predict_block(F, 0, dst, 0, W, W, 16, 16, bx, by, PMV[0][0][0], PMV[0][0][1], 0);
            } else if (motion_type == 1) {
                predict_block(F, mvfs[0][0], dst, 0, 2 * W, 2 * W, 16, 8, bx, by >> 1, PMV[0][0][0], PMV[0][0][1] >> 1,
                              0);
                predict_block(F, mvfs[1][0], dst, 1, 2 * W, 2 * W, 16, 8, bx, by >> 1, PMV[1][0][0], PMV[1][0][1] >> 1,
                              0);
            } else if (motion_type == 3) {
                int DMV[2][2];
                derive_dual_prime_vectors(DMV, m.dmvector, PMV[0][0][0], PMV[0][0][1] >> 1);
                predict_block(F, 0, dst, 0, 2 * W, 2 * W, 16, 8, bx, by >> 1, PMV[0][0][0], PMV[0][0][1] >> 1, 0);
                predict_block(F, 1, dst, 0, 2 * W, 2 * W, 16, 8, bx, by >> 1, DMV[0][0], DMV[0][1], 1);
                predict_block(F, 1, dst, 1, 2 * W, 2 * W, 16, 8, bx, by >> 1, PMV[0][0][0], PMV[0][0][1] >> 1, 0);
                predict_block(F, 0, dst, 1, 2 * W, 2 * W, 16, 8, bx, by >> 1, DMV[1][0], DMV[1][1], 1);
            }
        } else {
            const int cf = video.picture_structure == BOTTOM_FIELD ? 1 : 0;
            auto R = [&](int f) -> const FrameStore& {
                return (video.picture_coding_type == P_PICTURE && decoder.second_field && f != cf) ? B : F;
            };
            if (motion_type == 1 || !(macroblock_type & 8)) {
                predict_block(R(mvfs[0][0]), mvfs[0][0], dst, 0, 2 * W, 2 * W, 16, 16, bx, by, PMV[0][0][0],
                              PMV[0][0][1], 0);
            } else if (motion_type == 2) {
                predict_block(R(mvfs[0][0]), mvfs[0][0], dst, 0, 2 * W, 2 * W, 16, 8, bx, by, PMV[0][0][0],
                              PMV[0][0][1], 0);
                predict_block(R(mvfs[1][0]), mvfs[1][0], dst, 0, 2 * W, 2 * W, 16, 8, bx, by + 8, PMV[1][0][0],
                              PMV[1][0][1], 0);
            } else if (motion_type == 3) {
                int DMV[2][2];
                derive_dual_prime_vectors(DMV, m.dmvector, PMV[0][0][0], PMV[0][0][1]);
                const FrameStore& O = decoder.second_field ? B : F;
                predict_block(F, cf, dst, 0, 2 * W, 2 * W, 16, 16, bx, by, PMV[0][0][0], PMV[0][0][1], 0);
                predict_block(O, 1 - cf, dst, 0, 2 * W, 2 * W, 16, 16, bx, by, DMV[0][0], DMV[0][1], 1);
            }
        }
        average = 1;
    }
    if (macroblock_type & 4) {
        const int a = average;
        if (frame) {
            if (motion_type == 2) {
                predict_block(B, 0, dst, 0, W, W, 16, 16, bx, by, PMV[0][1][0], PMV[0][1][1], a);
            } else {
                predict_block(B, mvfs[0][1], dst, 0, 2 * W, 2 * W, 16, 8, bx, by >> 1, PMV[0][1][0], PMV[0][1][1] >> 1,
                              a);
                predict_block(B, mvfs[1][1], dst, 1, 2 * W, 2 * W, 16, 8, bx, by >> 1, PMV[1][1][0], PMV[1][1][1] >> 1,
                              a);
            }
        } else {
            if (motion_type == 1) {
                predict_block(B, mvfs[0][1], dst, 0, 2 * W, 2 * W, 16, 16, bx, by, PMV[0][1][0], PMV[0][1][1], a);
            } else if (motion_type == 2) {
                predict_block(B, mvfs[0][1], dst, 0, 2 * W, 2 * W, 16, 8, bx, by, PMV[0][1][0], PMV[0][1][1], a);
                predict_block(B, mvfs[1][1], dst, 0, 2 * W, 2 * W, 16, 8, bx, by + 8, PMV[1][1][0], PMV[1][1][1], a);
            }
        }
    }
}

// Both directions: the backward prediction averaged into the forward one.
__attribute__((noinline)) void predict_frame_bidirectional(int bx, int by, const MotionState& m) {
    predict_frame_macroblock(stores.forward, bx, by, m.PMV[0][0][0], m.PMV[0][0][1], 0);
    predict_frame_macroblock(stores.backward, bx, by, m.PMV[0][1][0], m.PMV[0][1][1], 1);
}

}  // namespace

void predict_macroblock(int bx, int by, int macroblock_type, int motion_type, const MotionState& m) {
    // Frame pictures' frame prediction in 4:2:0 (the stores laid out so as
    // well): nearly every predicted macroblock of the streams met.
    if (video.picture_structure != FRAME_PICTURE || motion_type != 2 || video.chroma_format != 1 ||
        stores.chroma_format != 1) [[unlikely]]
        return predict_other_macroblock(bx, by, macroblock_type, motion_type, m);
    const bool forward = (macroblock_type & 8) || video.picture_coding_type == P_PICTURE;
    if (!(macroblock_type & 4)) {
        if (forward) predict_frame_macroblock(stores.forward, bx, by, m.PMV[0][0][0], m.PMV[0][0][1], 0);
    } else if (!forward) {
        predict_frame_macroblock(stores.backward, bx, by, m.PMV[0][1][0], m.PMV[0][1][1], 0);
    } else {
        predict_frame_bidirectional(bx, by, m);
    }
}

void select_predict_kernels(const platform::CpuFeatures& cpu) {
    if (cpu.avx2 && predict_kernels_avx2.k[0]) predict_kernels = predict_kernels_avx2;
    else if (cpu.sse2 && predict_kernels_sse2.k[0]) predict_kernels = predict_kernels_sse2;
    else predict_kernels = predict_kernels_scalar;
}
