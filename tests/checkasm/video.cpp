// The picture decoder's kernels: the eight prediction forms (general and of
// the macroblock's fixed shapes) and the block writes (add, store, clear),
// SSE2 (and AVX2) against the portable twins.
#include <array>
#include <memory>

#include "checkasm.h"
#include "video/motion.h"
#include "video/picture.h"

namespace checkasm {

namespace {

// The index is the same k that picks an entry from each kernel table below, so this order has to
// follow the tables' order. A swapped pair here would still compare the right kernels but report
// them under the wrong name.
const char* const predict_names[8] = {"copy",     "half_y",     "half_x",     "half_xy",
                                      "avg_copy", "avg_half_y", "avg_half_x", "avg_half_xy"};

// Takes the low eight bits of each draw. The callers seed the generator with constants, so the
// timed buffers hold the same bytes on every run and timings stay comparable.
std::vector<std::uint8_t> noise(std::mt19937& rng, std::size_t bytes) {
    std::vector<std::uint8_t> p(bytes);
    for (auto& v : p) v = static_cast<std::uint8_t>(rng());
    return p;
}

// The layouts the decoder gives a kernel: w 16 (luminance, 4:4:4 chroma) or
// 8 (4:2:0 and 4:2:2 chroma); h up to 16; frame lines (steps of one plane
// row) or field lines (two), up to the widest picture; and the gathered area
// of a vector that points outside the picture, rows w + 1 samples apart.
struct PredictLayout {
    // s_next is the distance from a sample to its vertical neighbour, s_step the distance from one
    // predicted row to the next. They are separate because a field prediction can step two lines
    // while its neighbour is one line away. offset shifts source and destination alike, to vary
    // their alignment.
    int w, h, s_next, s_step, d_step, offset;
};

PredictLayout random_layout(Check& c) {
    PredictLayout l;
    l.w = c.uniform(0, 1) ? 16 : 8;
    // Half the time the heights the decoder gives (16 and 8 luminance rows,
    // 8 and 4 of 4:2:0 chrominance), which the kernels may have forms of
    // their own for.
    const int decoder_heights[] = {16, 8, 4};
    l.h = c.uniform(0, 1) ? decoder_heights[c.uniform(0, 2)] : c.uniform(1, 16);
    const int rows[] = {64, 720, 88, MAX_PICTURE_SIDE};
    const int row = rows[c.uniform(0, 3)];
    switch (c.uniform(0, 3)) {
        case 0: l.s_next = row, l.s_step = row; break;          // frame lines
        case 1: l.s_next = 2 * row, l.s_step = 2 * row; break;  // field lines
        case 2: l.s_next = row, l.s_step = 2 * row; break;      // field lines of a frame store
        // With w = 8 the neighbour is 9 bytes on and the next predicted row 18, so the rows are
        // packed with one extra sample each. row still sets the destination step in this case, as
        // the gathered area is only ever a source.
        default: l.s_next = l.w + 1, l.s_step = 2 * (l.w + 1);  // the gathered area
    }
    // Drawn apart from the source case, so frame and field destinations meet every source layout.
    l.d_step = c.uniform(0, 1) ? row : 2 * row;
    l.offset = c.uniform(0, 7);
    return l;
}

void check_predict() {
    for (int k = 0; k < 8; ++k) {
        Function<PredictKernel> f(std::string("predict/") + predict_names[k], "scalar", predict_kernels_scalar.k[k]);
        f.variant("sse2", predict_kernels_sse2.k[k], cpu().sse2);
        struct Timed {
            std::vector<std::uint8_t> src, dst;
        };
        // The timing lambda captures this pointer by value, so the buffers live as long as any
        // copy of that lambda. The checking lambda captures by reference and depends on the locals
        // of this pass of the loop.
        auto timed = std::make_shared<Timed>();
        std::mt19937 rng(1);
        timed->src = noise(rng, 720 * 480);
        timed->dst = noise(rng, 720 * 480);
        f.run(
            [&](const auto& v, Check& c) {
                std::vector<std::uint8_t> src, want, got;
                for (int round = 0; round < 2000; ++round) {
                    // The source buffer ends exactly at the last sample a half_xy form needs. With
                    // 16x16, both source distances 720 and offset 0, that sample is at 15 * 720 +
                    // 720 + 16 = 11536 and the size is 11537.
                    const PredictLayout l = random_layout(c);
                    // Source rows up to h - 1 steps and one vertical neighbour
                    // down, and one sample right of the area.
                    const std::size_t src_bytes =
                        std::size_t(l.offset) + std::size_t(l.h - 1) * l.s_step + l.s_next + l.w + 1;
                    // Eight bytes follow the last row, so a store that runs past the width there
                    // lands in the buffer and is compared. With w = 8, h = 4, a step of 88 and
                    // offset 0 the size is 3 * 88 + 8 + 8 = 280.
                    const std::size_t dst_bytes = std::size_t(l.offset) + std::size_t(l.h - 1) * l.d_step + l.w + 8;
                    // The source kind changes every round and the destination kind every fourth,
                    // so 16 rounds in a row cover all 16 pairs. Round 6, for example, takes source
                    // kind 2 and destination kind 1.
                    const int s_kind = round % 4, d_kind = (round / 4) % 4;
                    src.resize(src_bytes);
                    c.fill(src, s_kind);
                    want.resize(dst_bytes);
                    c.fill(want, d_kind);
                    // Copied before either kernel runs: the averaging forms read the destination
                    // as well as write it, and the bytes outside the area must start equal for a
                    // stray write to show as a difference.
                    got = want;
                    f.reference()(want.data() + l.offset, l.d_step, src.data() + l.offset, l.s_next, l.s_step, l.w,
                                  l.h);
                    v.fn(got.data() + l.offset, l.d_step, src.data() + l.offset, l.s_next, l.s_step, l.w, l.h);
                    if (!c.same(
                            want, got,
                            [&] {
                                return format(
                                    "%dx%d, source rows %d apart (neighbour %d), destination rows %d apart, "
                                    "offset %d, %s source, %s destination",
                                    l.w, l.h, l.s_step, l.s_next, l.d_step, l.offset, Check::fill_name(s_kind),
                                    Check::fill_name(d_kind));
                            },
                            plane_position(l.d_step)))
                        return;
                }
            },
            // One 16x16 luminance macroblock a call, walking the plane so that
            // the reads are not always the same cache lines.
            [timed](PredictKernel fn, std::size_t i) {
                // This gives 44 columns and 28 rows, so x reaches 688 and y 432. The source, 3
                // rows down and 5 samples right, then needs row 451 and column 709 at most, inside
                // the 720x480 plane even with the extra row and sample.
                const int per_row = (720 - 32) / 16 + 1, rows = (480 - 16 - 32) / 16 + 1;
                const int x = static_cast<int>(i % per_row) * 16, y = static_cast<int>((i / per_row) % rows) * 16;
                // The destination stays on multiples of 16 from the start of its plane while the
                // source is 5 samples off them, so source and destination do not share an
                // alignment.
                fn(timed->dst.data() + y * 720 + x, 720, timed->src.data() + (y + 3) * 720 + x + 5, 720, 720, 16, 16);
            });
    }
}

// The fixed shapes of a 4:2:0 macroblock: 16x16 luminance and both 8x8
// chrominance areas, and a field vector's 16x8 and 8x4, rows one plane
// width (or two) apart, from the smallest picture's planes to the widest.
void check_predict_fixed() {
    for (int k = 0; k < 8; ++k)
        for (const int rows : {16, 8}) {
            // Chooses the name and the table together. These kernels take no width or height, so
            // rows must agree with the table's shape: the buffer sizes in the check are worked out
            // from it.
            const bool whole = rows == 16;
            Function<LumaKernel> f(std::string(whole ? "predict16/" : "predict16x8/") + predict_names[k], "scalar",
                                   (whole ? predict_kernels_scalar.luma16 : predict_kernels_scalar.luma16x8)[k]);
            f.variant("sse2", (whole ? predict_kernels_sse2.luma16 : predict_kernels_sse2.luma16x8)[k], cpu().sse2);
            f.variant("avx2", (whole ? predict_kernels_avx2.luma16 : predict_kernels_avx2.luma16x8)[k], cpu().avx2);
            struct Timed {
                std::vector<std::uint8_t> src, dst;
            };
            auto timed = std::make_shared<Timed>();
            std::mt19937 rng(2);
            timed->src = noise(rng, 1920 * 272);
            timed->dst = noise(rng, 1920 * 272);
            f.run(
                [&](const auto& v, Check& c) {
                    // At 16 the rows touch, so the sample right of one row is the first of the
                    // next and a store that is too wide spills into that row. At 17 the alignment
                    // shifts with every row. The last entry is field lines of the widest plane.
                    const int strides[] = {16, 17, 720, 1920, MAX_PICTURE_SIDE, 2 * MAX_PICTURE_SIDE};
                    std::vector<std::uint8_t> src, want, got;
                    for (int round = 0; round < 1000; ++round) {
                        const int stride = strides[c.uniform(0, 5)], offset = c.uniform(0, 63);
                        // One row below and one sample right of the area read;
                        // eight bytes past the area written.
                        src.resize(std::size_t(offset) + std::size_t(rows) * stride + 17);
                        // The 24 is the 16 samples of the last row and the 8 guard bytes. For 16
                        // rows 720 apart and offset 0 this makes 15 * 720 + 24 = 10824 bytes,
                        // against 16 * 720 + 17 = 11537 for the source.
                        want.resize(std::size_t(offset) + std::size_t(rows - 1) * stride + 24);
                        const int s_kind = round % 4, d_kind = (round / 4) % 4;
                        c.fill(src, s_kind);
                        c.fill(want, d_kind);
                        got = want;
                        f.reference()(want.data() + offset, src.data() + offset, stride);
                        v.fn(got.data() + offset, src.data() + offset, stride);
                        if (!c.same(
                                want, got,
                                [&] {
                                    return format("rows %d apart, offset %d, %s source, %s destination", stride, offset,
                                                  Check::fill_name(s_kind), Check::fill_name(d_kind));
                                },
                                plane_position(stride)))
                            return;
                    }
                },
                // One macroblock a call along a 1920-wide plane.
                [timed](LumaKernel fn, std::size_t i) {
                    // x reaches 117 * 16 = 1872 and y 14 * 16 = 224. With the source shift and the
                    // extra row and sample, the reads end at column 1893 and row 243, within the
                    // 1920x272 plane.
                    const int x = static_cast<int>(i % 118) * 16, y = static_cast<int>((i / 118) % 15) * 16;
                    fn(timed->dst.data() + y * 1920 + x, timed->src.data() + (y + 3) * 1920 + x + 5, 1920);
                });
        }
    for (int k = 0; k < 8; ++k)
        for (const int rows : {8, 4}) {
            // One call predicts the same area in both chrominance planes with a single stride, so
            // each round below needs two sources and two destinations.
            const bool whole = rows == 8;
            Function<ChromaKernel> f(std::string(whole ? "predict8x2/" : "predict8x4x2/") + predict_names[k], "scalar",
                                     (whole ? predict_kernels_scalar.chroma8 : predict_kernels_scalar.chroma8x4)[k]);
            f.variant("sse2", (whole ? predict_kernels_sse2.chroma8 : predict_kernels_sse2.chroma8x4)[k], cpu().sse2);
            f.variant("avx2", (whole ? predict_kernels_avx2.chroma8 : predict_kernels_avx2.chroma8x4)[k], cpu().avx2);
            struct Timed {
                std::vector<std::uint8_t> src_cb, src_cr, dst_cb, dst_cr;
            };
            auto timed = std::make_shared<Timed>();
            std::mt19937 rng(3);
            timed->src_cb = noise(rng, 960 * 136);
            timed->src_cr = noise(rng, 960 * 136);
            timed->dst_cb = noise(rng, 960 * 136);
            timed->dst_cr = noise(rng, 960 * 136);
            f.run(
                [&](const auto& v, Check& c) {
                    // Mostly half the luminance distances, since a 4:2:0 chrominance row is half
                    // as long. 8 is the width itself, with touching rows, and 9 moves the
                    // alignment on every row.
                    const int strides[] = {8, 9, 360, 960, MAX_PICTURE_SIDE / 2, MAX_PICTURE_SIDE};
                    std::vector<std::uint8_t> src_cb, src_cr, want_cb, want_cr, got_cb, got_cr;
                    for (int round = 0; round < 1000; ++round) {
                        const int stride = strides[c.uniform(0, 5)], offset = c.uniform(0, 63);
                        const std::size_t src_bytes = std::size_t(offset) + std::size_t(rows) * stride + 9;
                        const std::size_t dst_bytes = std::size_t(offset) + std::size_t(rows - 1) * stride + 16;
                        const int s_kind = round % 4, d_kind = (round / 4) % 4;
                        // Each plane has its own buffer and its own fill, and both results are
                        // compared, so a kernel that mixes the planes up is caught whenever their
                        // contents differ.
                        for (auto* b : {&src_cb, &src_cr}) {
                            b->resize(src_bytes);
                            c.fill(*b, s_kind);
                        }
                        for (auto* b : {&want_cb, &want_cr}) {
                            b->resize(dst_bytes);
                            c.fill(*b, d_kind);
                        }
                        got_cb = want_cb;
                        got_cr = want_cr;
                        f.reference()(want_cb.data() + offset, src_cb.data() + offset, want_cr.data() + offset,
                                      src_cr.data() + offset, stride);
                        v.fn(got_cb.data() + offset, src_cb.data() + offset, got_cr.data() + offset,
                             src_cr.data() + offset, stride);
                        // Builds the message function for one plane. plane is captured by value
                        // because it is a parameter of the outer lambda, which has returned by the
                        // time the inner one can be called; the other names refer to locals of the
                        // round, which are still alive then.
                        auto what = [&](const char* plane) {
                            return [&, plane] {
                                return format("%s, rows %d apart, offset %d, %s source, %s destination", plane, stride,
                                              offset, Check::fill_name(s_kind), Check::fill_name(d_kind));
                            };
                        };
                        // Cr is compared only when Cb agrees, so a failing round reports one
                        // plane, and the return ends the check of this variant.
                        if (!c.same(want_cb, got_cb, what("cb"), plane_position(stride)) ||
                            !c.same(want_cr, got_cr, what("cr"), plane_position(stride)))
                            return;
                    }
                },
                [timed](ChromaKernel fn, std::size_t i) {
                    // x reaches 936 and y 112. The source is one row down and 3 samples right, so
                    // its reads end at column 947 and row 121 of the 960x136 plane.
                    const int x = static_cast<int>(i % 118) * 8, y = static_cast<int>((i / 118) % 15) * 8;
                    const int d = y * 960 + x, s = (y + 1) * 960 + x + 3;
                    fn(timed->dst_cb.data() + d, timed->src_cb.data() + s, timed->dst_cr.data() + d,
                       timed->src_cr.data() + s, 960);
                });
        }
}

// The ends of the 16-bit range and the values around -128, 127, 0 and 255, where narrowing to a
// signed or an unsigned byte begins to saturate. The draw below uses the indices 0 to 12, so its
// upper bound must change with the number of entries.
const int block_extremes[] = {-32768, -32767, -256, -129, -128, -1, 0, 1, 127, 128, 255, 256, 32767};

void check_block_write(bool store) {
    Function<BlockWriteKernel> f(store ? "block/store" : "block/add", "scalar",
                                 store ? block_kernels_scalar.store : block_kernels_scalar.add);
    f.variant("sse2", store ? block_kernels_sse2.store : block_kernels_sse2.add, cpu().sse2);
    struct Timed {
        std::vector<std::array<std::int16_t, 64>> blocks;
        std::vector<std::uint8_t> dst;
    };
    auto timed = std::make_shared<Timed>();
    {
        std::mt19937 rng(7);
        timed->blocks.resize(64);
        // Store gets values from -150 to 149 and add from -40 to 40. The remainder is cast to int
        // before the subtraction because the generator's output is unsigned and could not go below
        // zero.
        for (auto& b : timed->blocks)
            for (auto& v : b)
                v = static_cast<std::int16_t>(store ? static_cast<int>(rng() % 300) - 150
                                                    : static_cast<int>(rng() % 81) - 40);
        timed->dst = noise(rng, 720 * 16);
    }
    f.run(
        [&](const auto& v, Check& c) {
            alignas(64) std::int16_t block[64];
            const int strides[] = {8, 24, 720, 1441, 2 * MAX_PICTURE_SIDE};
            std::vector<std::uint8_t> want, got;
            for (int round = 0; round < 20000; ++round) {
                const int kind = round % 4;  // extremes, coefficient range, 16 bits, mixed
                for (auto& b : block) {
                    // Kinds 0 to 2 use one range for the whole block. Kind 3 draws the range again
                    // for each coefficient, so extreme and ordinary values sit side by side and a
                    // saturating lane has to leave its neighbours alone.
                    const int pick = kind == 3 ? c.uniform(0, 2) : kind;
                    b = static_cast<std::int16_t>(pick == 0       ? block_extremes[c.uniform(0, 12)]
                                                      : pick == 1 ? c.uniform(-300, 299)
                                                                  : c.uniform(-32768, 32767));
                }
                const int stride = strides[c.uniform(0, 4)];
                // Divided by 4 so that it does not move in step with kind: each kind of block
                // meets each destination fill once in 16 rounds.
                const int fill = (round / 4) % 4;
                // A row above the 8x8 area and eight bytes below it.
                want.resize(std::size_t(stride) * 9 + 8);
                c.fill(want, fill);
                got = want;
                // The area starts one row into the buffer, which leaves a stride of guard bytes on
                // either side. At stride 24 it spans bytes 24 to 199 of 224, so writes just before
                // or after it are compared too.
                f.reference()(want.data() + stride, stride, block);
                v.fn(got.data() + stride, stride, block);
                if (!c.same(
                        want, got,
                        [&] {
                            return format("round %d, stride %d, %s destination", round, stride, Check::fill_name(fill));
                        },
                        plane_position(stride, 1, 0)))
                    return;
            }
        },
        [timed](BlockWriteKernel fn, std::size_t i) {
            // The column runs over the 90 blocks of a 720-byte row, the last at byte 712, and only
            // the first 8 of the 16 rows are written. The mask works as a remainder because there
            // are 64 blocks.
            fn(timed->dst.data() + 8 * (i % 90), 720, timed->blocks[i & 63].data());
        });
}

void check_block_clear() {
    using Clear = void (*)(std::int16_t*);
    Function<Clear> f("block/clear", "scalar", block_kernels_scalar.clear);
    f.variant("sse2", block_kernels_sse2.clear, cpu().sse2);
    auto store = std::make_shared<BlockStore>();
    f.run(
        [&](const auto& v, Check& c) {
            // The block and the 64 bytes on both sides of it.
            alignas(64) std::int16_t want[3 * 64], got[3 * 64];
            for (int round = 0; round < 100; ++round) {
                // Round 0 is a fixed ramp that does not depend on the random draws. It passes the
                // 16-bit range at i = 65, where 33505 wraps to -32031, so both signs occur.
                for (int i = 0; i < 3 * 64; ++i)
                    want[i] = static_cast<std::int16_t>(round == 0 ? i * 977 - 30000 : c.uniform(-32768, 32767));
                std::memcpy(got, want, sizeof got);
                // Only the middle 64 coefficients are handed over. A clear that runs too far
                // changes a neighbouring third, reported as a coefficient below 0 or above 63.
                f.reference()(want + 64);
                v.fn(got + 64);
                if (!c.same(
                        want, got, 3 * 64, [&] { return format("round %d", round); },
                        [](std::size_t i) { return format("coefficient %d", static_cast<int>(i) - 64); }))
                    return;
            }
        },
        // The macroblock's six blocks in turn, as the decoder clears them.
        [store](Clear fn, std::size_t i) { fn(store->block[i % 6]); });
}

}  // namespace

// The groups share no buffers or generators of their own, so one can be moved or left out without
// changing what the others set up. The flag of check_block_write selects add, then store.
void check_video() {
    check_predict();
    check_predict_fixed();
    check_block_write(false);
    check_block_write(true);
    check_block_clear();
}

}  // namespace checkasm
