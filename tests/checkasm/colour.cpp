// The colour kernels: the RGB conversion (SSE2, AVX2), YUY2 packing, the
// horizontal chroma doubling and the vertical chroma filters (SSE2), against
// the portable twins; on rows of every length up to the widest picture, so
// that the packed loops' tails are met, and nothing written past the row.
#include <memory>

#include "checkasm.h"
#include "output/colour.h"
#include "video/picture.h"

namespace checkasm {

namespace {

// Row lengths: mostly short and odd ones (every tail), then the widths of
// DVD pictures, clipped ones and the widest picture.
int row_length(Check& c, int round) {
    // The six entries match the inclusive range 0 to 5 drawn below. One round in 16 takes a wide
    // row, which makes 187 of the 3000 rounds.
    const int wide[] = {704, 720, 352, 1920, MAX_PICTURE_SIDE, MAX_PICTURE_SIDE - 2};
    return round % 16 == 15 ? wide[c.uniform(0, 5)] : c.uniform(1, 180);
}

// The inputs of one round: each plane of its own kind.
struct Rows {
    std::vector<std::uint8_t> y, u, v;
    // The kinds of the last make(), kept so that a failure message can describe the input.
    int ky, ku, kv;
    void make(Check& c, int round, std::size_t bytes) {
        // The added quotients shift the planes against each other, so that any 64 consecutive
        // rounds meet all 64 combinations of the four kinds. Round 0 makes all three planes
        // random; round 5 gives Y kind 1, Cb kind 5 + 1 = 6, which is 2, and Cr kind 1.
        ky = round % 4, ku = (round + round / 4) % 4, kv = (round + round / 16) % 4;
        for (auto [p, k] : {std::pair{&y, ky}, std::pair{&u, ku}, std::pair{&v, kv}}) {
            p->resize(bytes);
            c.fill(*p, k);
        }
    }
    std::string kinds() const {
        return format("Y %s, Cb %s, Cr %s", Check::fill_name(ky), Check::fill_name(ku), Check::fill_name(kv));
    }
    // The two chroma rows alone, for the kernels that read only those.
    std::string chroma_kinds() const { return format("Cb %s, Cr %s", Check::fill_name(ku), Check::fill_name(kv)); }
};

// Enough for 46 full passes over the 64 combinations of plane kinds, with a new row length drawn
// each round.
constexpr int ROUNDS = 3000;

// The weights and shifts of the vertical chroma filters.
constexpr int blend_weights[][3] = {{3, 1, 2}, {1, 3, 2}, {3, 5, 3}, {5, 3, 3}, {7, 1, 3}, {1, 7, 3}};

// Input and output for the timings, shared by all four kernels. The generator has a fixed seed, so
// the timed data does not change with the run's seed.
struct TimedRows {
    std::vector<std::uint8_t> y, cb, cr, out;
    TimedRows() {
        std::mt19937 rng(4);
        for (auto* p : {&y, &cb, &cr}) {
            p->resize(720 + 64);
            for (auto& s : *p) s = static_cast<std::uint8_t>(rng());
        }
        // Sized for the largest output, three bytes for each of 720 pixels; the other kernels
        // write at most 1440 bytes when timed.
        out.resize(3 * 720 + 64);
    }
};

using YuvToBgr = decltype(ColourKernels::yuv_to_bgr);
using PackYuy2 = decltype(ColourKernels::pack_yuy2);
using DoubleRow = decltype(ColourKernels::double_row);
using BlendRows = decltype(ColourKernels::blend_rows);

// The check lambda may capture f by reference because run() finishes before f goes out of scope.
void check_yuv_to_bgr(const std::shared_ptr<TimedRows>& t) {
    Function<YuvToBgr> f("colour/yuv_to_bgr", "scalar", colour_kernels_scalar.yuv_to_bgr);
    f.variant("sse2", colour_kernels_sse2.yuv_to_bgr, cpu().sse2)
        .variant("avx2", colour_kernels_avx2.yuv_to_bgr, cpu().avx2);
    f.run(
        [&](const auto& v, Check& c) {
            Rows in;
            for (int round = 0; round < ROUNDS; ++round) {
                const int n = row_length(c, round);
                in.make(c, round, std::size_t(n));
                // Odd rounds use PC scale and even ones TV scale, so both tables are exercised.
                const bool pc = round & 1;
                // Both buffers start as equal zeros with 64 bytes beyond the row. The comparison
                // covers those too, so a variant that leaves another value there fails even if its
                // pixels are right.
                std::vector<std::uint8_t> want(3 * std::size_t(n) + 64, 0), got = want;
                f.reference()(in.y.data(), in.u.data(), in.v.data(), want.data(), n, pc ? PC_SCALE : TV_SCALE);
                v.fn(in.y.data(), in.u.data(), in.v.data(), got.data(), n, pc ? PC_SCALE : TV_SCALE);
                // An index is reported as pixel and byte: 100 becomes pixel 33, byte 1, the green
                // one.
                if (!c.same(
                        want, got,
                        [&] { return format("%d pixels, %s scale, %s", n, pc ? "PC" : "TV", in.kinds().c_str()); },
                        [](std::size_t i) { return format("pixel %zu, byte %zu (B G R)", i / 3, i % 3); }))
                    return;
            }
        },
        [t](YuvToBgr fn, std::size_t) { fn(t->y.data(), t->cb.data(), t->cr.data(), t->out.data(), 720, PC_SCALE); });
}

void check_pack_yuy2(const std::shared_ptr<TimedRows>& t) {
    Function<PackYuy2> f("colour/pack_yuy2", "scalar", colour_kernels_scalar.pack_yuy2);
    f.variant("sse2", colour_kernels_sse2.pack_yuy2, cpu().sse2)
        .variant("avx2", colour_kernels_avx2.pack_yuy2, cpu().avx2);
    f.run(
        [&](const auto& v, Check& c) {
            Rows in;
            for (int round = 0; round < ROUNDS; ++round) {
                // Halving rounds down, so a row length of 1 gives 0 pairs and the empty row is
                // tried as well.
                const int pairs = row_length(c, round) / 2;
                // One size serves all three planes: luma needs two samples a pair, chroma only
                // one. The extra byte keeps the vectors from being empty at 0 pairs.
                in.make(c, round, 2 * std::size_t(pairs) + 1);
                // Four output bytes for each pair, then the guard bytes. Index 10 is reported as
                // pair 2, byte 2, which is Y1.
                std::vector<std::uint8_t> want(4 * std::size_t(pairs) + 64, 0), got = want;
                f.reference()(in.y.data(), in.u.data(), in.v.data(), want.data(), pairs);
                v.fn(in.y.data(), in.u.data(), in.v.data(), got.data(), pairs);
                if (!c.same(
                        want, got, [&] { return format("%d pairs, %s", pairs, in.kinds().c_str()); },
                        [](std::size_t i) { return format("pair %zu, byte %zu (Y0 U Y1 V)", i / 4, i % 4); }))
                    return;
            }
        },
        [t](PackYuy2 fn, std::size_t) { fn(t->y.data(), t->cb.data(), t->cr.data(), t->out.data(), 720 / 2); });
}

// Only the Cb row feeds this kernel, though make() fills all three planes. A difference is
// reported by its plain element number, as no position function is passed.
void check_double_row(const std::shared_ptr<TimedRows>& t) {
    Function<DoubleRow> f("colour/double_row", "scalar", colour_kernels_scalar.double_row);
    f.variant("sse2", colour_kernels_sse2.double_row, cpu().sse2)
        .variant("avx2", colour_kernels_avx2.double_row, cpu().avx2);
    f.run(
        [&](const auto& v, Check& c) {
            Rows in;
            for (int round = 0; round < ROUNDS; ++round) {
                const int n = row_length(c, round);
                in.make(c, round, std::size_t(n) + 1);  // reads s[n]
                // Each input sample yields two output samples, so the guard bytes start at 2 * n.
                std::vector<std::uint8_t> want(2 * std::size_t(n) + 64, 0), got = want;
                f.reference()(in.u.data(), want.data(), n);
                v.fn(in.u.data(), got.data(), n);
                if (!c.same(want, got, [&] { return format("%d samples, Cb %s", n, Check::fill_name(in.ku)); })) return;
            }
        },
        [t](DoubleRow fn, std::size_t) { fn(t->cb.data(), t->out.data(), 720 / 2); });
}

void check_blend_rows(const std::shared_ptr<TimedRows>& t) {
    Function<BlendRows> f("colour/blend_rows", "scalar", colour_kernels_scalar.blend_rows);
    f.variant("sse2", colour_kernels_sse2.blend_rows, cpu().sse2)
        .variant("avx2", colour_kernels_avx2.blend_rows, cpu().avx2);
    f.run(
        [&](const auto& v, Check& c) {
            Rows in;
            for (int round = 0; round < ROUNDS; ++round) {
                const int n = row_length(c, round);
                in.make(c, round, std::size_t(n));
                // In each set the two weights add up to 1 << shift: 3 + 1 = 4 for shift 2, 5 + 3 =
                // 8 for shift 3. Over 192 rounds every set meets all 16 pairs of chroma kinds.
                const auto& w = blend_weights[round % 6];
                std::vector<std::uint8_t> want(std::size_t(n) + 64, 0), got = want;
                f.reference()(in.u.data(), in.v.data(), want.data(), n, w[0], w[1], w[2]);
                v.fn(in.u.data(), in.v.data(), got.data(), n, w[0], w[1], w[2]);
                if (!c.same(want, got, [&] {
                        return format("%d samples, weights %d and %d, shift %d, %s", n, w[0], w[1], w[2],
                                      in.chroma_kinds().c_str());
                    }))
                    return;
            }
        },
        [t](BlendRows fn, std::size_t) { fn(t->cb.data(), t->cr.data(), t->out.data(), 720 / 2, 3, 1, 2); });
}

}  // namespace

// The rows are allocated once, even when nothing will be timed, and each timing lambda holds a
// share of them. The order of these calls is the order of the report.
void check_colour() {
    const auto timed = std::make_shared<TimedRows>();
    check_yuv_to_bgr(timed);
    check_pack_yuy2(timed);
    check_double_row(timed);
    check_blend_rows(timed);
}

}  // namespace checkasm
