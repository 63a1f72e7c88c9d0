// The inverse DCT: the packed transforms (MMX, SSE-MMX, SSE2) against
// packed_idct_c, and the transforms fused with the block write (the portable
// fused forms, SSE2, AVX2, the DC-only and the corner forms) against the
// decoder's separate steps: packed_idct_c, the portable block write, the
// clear. A fused form must leave the block all zero and write nothing
// outside its 8x8 area.
#include <array>
#include <memory>
#include <utility>

#include "checkasm.h"
#include "idct/idct.h"
#include "video/picture.h"

namespace checkasm {

namespace {

struct alignas(64) Block {
    std::int16_t c[64] = {};
};

std::string sample_position(std::size_t i) { return format("sample %zu (row %zu, column %zu)", i, i / 8, i % 8); }

// ---- The transforms --------------------------------------------------------

// Single coefficients at every position, the 16-bit extremes in every
// coefficient, dense and sparse random blocks, and every DC-only block.
std::vector<Block> transform_blocks(Check& c, std::vector<const char*>& kinds) {
    std::vector<Block> blocks;
    auto add = [&](const Block& b, const char* kind) {
        blocks.push_back(b);
        kinds.push_back(kind);
    };
    add(Block{}, "all zero");
    for (int k = 0; k < 64; ++k)
        for (int v : {-32768, -32767, -2048, -2047, -256, -1, 1, 255, 2047, 32767}) {
            Block b;
            b.c[k] = static_cast<std::int16_t>(v);
            add(b, "one coefficient");
        }
    // Every coefficient at +-2047 in random sign patterns, and the 16-bit
    // extremes where the row sums wrap and the column pass saturates.
    for (int n = 0; n < 10000; ++n) {
        Block b;
        const int m = n % 4 == 0 ? 32767 : 2047;
        for (auto& v : b.c)
            v = static_cast<std::int16_t>(c.uniform(0, 1) ? m : -m - (m == 32767 ? c.uniform(0, 1) : 0));
        add(b, m == 32767 ? "16-bit extremes" : "+-2047 everywhere");
    }
    // Dense random blocks, in the coefficient range and across all of 16 bits.
    for (int n = 0; n < 60000; ++n) {
        Block b;
        for (auto& v : b.c)
            v = static_cast<std::int16_t>(n % 6 == 5 ? c.uniform(-32768, 32767) : c.uniform(-2048, 2047));
        add(b, n % 6 == 5 ? "dense, 16 bits" : "dense");
    }
    // Sparse blocks like coded ones: a few coefficients, mostly low
    // frequencies; most rows empty (the SSE2 transform skips those).
    for (int n = 0; n < 30000; ++n) {
        Block b;
        for (int i = c.uniform(1, 8); i > 0; --i) {
            const int k = c.uniform(0, 1) ? c.uniform(0, 15) : c.uniform(0, 63);
            b.c[k] = static_cast<std::int16_t>(n % 10 == 9 ? c.uniform(-32768, 32767) : c.uniform(-2048, 2047));
        }
        add(b, "sparse");
    }
    for (int dc = -32768; dc <= 32767; ++dc) {
        Block b;
        b.c[0] = static_cast<std::int16_t>(dc);
        add(b, "DC only");
    }
    return blocks;
}

// Blocks shaped like decoded ones, for the timings: a DC term and a handful
// of low-frequency AC terms, the rest zero.
const std::vector<Block>& typical_blocks() {
    static const std::vector<Block> blocks = [] {
        std::vector<Block> b(256);
        std::mt19937 rng(1180);
        for (auto& blk : b) {
            blk.c[0] = static_cast<std::int16_t>(static_cast<int>(rng() % 1601) - 800);
            const int terms = 2 + static_cast<int>(rng() % 12);
            for (int t = 0; t < terms; ++t) {
                const int v = static_cast<int>(rng() % 4), u = static_cast<int>(rng() % 4);
                blk.c[8 * v + u] = static_cast<std::int16_t>(static_cast<int>(rng() % 241) - 120);
            }
        }
        return b;
    }();
    return blocks;
}

void check_transform() {
    init_reference_idct();
    init_float_idct();
    Function<IdctFunction> f("idct/transform", "packed_c", packed_idct_c);
#if defined(__x86_64__) || defined(__i386__)
    f.variant("packed_mmx", packed_idct_mmx, cpu().mmx)
        .variant("packed_sse_mmx", packed_idct_sse_mmx, cpu().sse_mmx)
        .variant("packed_sse2", packed_idct_sse2, cpu().sse2);
#endif
    // The other algorithms, for scale.
    f.for_scale("float", float_idct).for_scale("reference", reference_idct);
    f.run(
        [&](const auto& v, Check& c) {
            std::vector<const char*> kinds;
            const std::vector<Block> blocks = transform_blocks(c, kinds);
            for (std::size_t n = 0; n < blocks.size(); ++n) {
                Block want = blocks[n], got = blocks[n];
                f.reference()(want.c);
                v.fn(got.c);
                if (!c.same(
                        want.c, got.c, 64, [&] { return format("block %zu (%s)", n, kinds[n]); }, sample_position))
                    return;
            }
        },
        [in = &typical_blocks()](IdctFunction fn, std::size_t i) {
            alignas(64) std::int16_t work[64];
            std::memcpy(work, (*in)[i & 255].c, sizeof work);
            fn(work);
            clobber();
        });
}

// ---- The fused forms ----------------------------------------------------------

// The decoder's separate steps, the reference of every fused form.
void separate_add_c(std::int16_t* block, std::uint8_t* dst, int stride) {
    packed_idct_c(block);
    block_kernels_scalar.add(dst, stride, block);
    block_kernels_scalar.clear(block);
}
void separate_store_c(std::int16_t* block, std::uint8_t* dst, int stride) {
    packed_idct_c(block);
    block_kernels_scalar.store(dst, stride, block);
    block_kernels_scalar.clear(block);
}
#if defined(__x86_64__) || defined(__i386__)
// The same steps with the SSE2 kernels, for scale.
void separate_add_sse2(std::int16_t* block, std::uint8_t* dst, int stride) {
    packed_idct_sse2(block);
    block_kernels_sse2.add(dst, stride, block);
    block_kernels_sse2.clear(block);
}
void separate_store_sse2(std::int16_t* block, std::uint8_t* dst, int stride) {
    packed_idct_sse2(block);
    block_kernels_sse2.store(dst, stride, block);
    block_kernels_sse2.clear(block);
}
#endif
// The coefficient writes and the call alone, which every timing carries.
void nothing(std::int16_t*, std::uint8_t*, int) {}

// A destination plane with room around the 8x8 area, to see that nothing
// beyond it is written; strides from the tightest to the field lines of the
// widest picture.
struct Plane {
    static constexpr int margin = 3, side = 8 + 2 * margin;
    int stride, fill;
    std::vector<std::uint8_t> bytes;
    std::uint8_t* area() { return bytes.data() + margin * stride + margin; }
};

constexpr int strides[] = {Plane::side, 19, 23, 720, 1441, 2 * MAX_PICTURE_SIDE};
constexpr int fill_kinds[] = {0, 3, 2, 1};  // random, all 0, all 255, the two mixed

void random_plane(Check& c, Plane& p) {
    p.stride = strides[c.rng()() % std::size(strides)];
    p.fill = static_cast<int>(c.rng()() % 4);
    p.bytes.assign(std::size_t(p.stride) * Plane::side, 0x5a);
    for (int y = 0; y < Plane::side; ++y)
        c.fill(p.bytes.data() + std::size_t(y) * p.stride, Plane::side, fill_kinds[p.fill]);
}

// One block through the reference and the variant on the same plane: the
// same bytes, and the variant's block left clear. False on a difference. The
// planes are kept from one block to the next (their memory with them).
struct FusedCase {
    Plane want, got;
    bool matches(IdctWriteFunction reference, IdctWriteFunction variant, const Block& in, Check& c,
                 const std::function<std::string()>& what) {
        random_plane(c, want);
        got = want;
        Block a = in, b = in;
        reference(a.c, want.area(), want.stride);
        variant(b.c, got.area(), got.stride);
        const Block zero;
        auto described = [&] {
            return what() + format(", stride %d, %s destination", want.stride, Check::fill_name(fill_kinds[want.fill]));
        };
        if (!c.same(
                zero.c, b.c, 64, [&] { return described() + ": the block left behind"; }, sample_position))
            return false;
        return c.same(want.bytes, got.bytes, described, plane_position(want.stride, Plane::margin, Plane::margin));
    }
};

std::vector<Block> fused_blocks(Check& c, std::vector<const char*>& kinds) {
    std::vector<Block> blocks;
    // Single coefficients at every position, small, at the coefficient
    // range's ends and at the 16-bit extremes.
    for (int k = 0; k < 64; ++k)
        for (int v : {-32768, -32767, -2048, -2047, -129, -1, 1, 128, 2047, 32767}) {
            Block b;
            b.c[k] = static_cast<std::int16_t>(v);
            blocks.push_back(b);
            kinds.push_back("one coefficient");
        }
    for (int n = 0; n < 12000; ++n) {
        Block b;
        switch (n % 4) {
            case 0:  // every coefficient +-2048 or at the 16-bit extremes, random signs
                for (auto& v : b.c)
                    v = static_cast<std::int16_t>(c.uniform(0, 1) ? (n % 8 ? 2047 : 32767) : (n % 8 ? -2048 : -32768));
                kinds.push_back("extremes everywhere");
                break;
            case 1:
                for (auto& v : b.c) v = static_cast<std::int16_t>(c.uniform(-2048, 2047));
                kinds.push_back("dense");
                break;
            case 2:
                for (auto& v : b.c) v = static_cast<std::int16_t>(c.uniform(-32768, 32767));
                kinds.push_back("dense, 16 bits");
                break;
            default:  // sparse like coded blocks: a few terms, mostly low frequencies, some rows empty
                for (int i = c.uniform(1, 6); i > 0; --i)
                    b.c[c.uniform(0, 1) ? c.uniform(0, 3) * 8 + c.uniform(0, 3) : c.uniform(0, 63)] =
                        static_cast<std::int16_t>(n % 20 == 3 ? c.uniform(-32768, 32767) : c.uniform(-300, 300));
                kinds.push_back("sparse");
        }
        blocks.push_back(b);
    }
    return blocks;
}

// A block as the coefficient decoder leaves it: its non-zero terms, which it
// writes one by one into a cleared block; the timings do the same.
struct SparseBlock {
    std::vector<std::pair<std::uint8_t, std::int16_t>> terms;
};

std::vector<SparseBlock> sparse_of(const std::vector<Block>& blocks) {
    std::vector<SparseBlock> out;
    for (const Block& b : blocks) {
        SparseBlock s;
        for (int k = 0; k < 64; ++k)
            if (b.c[k]) s.terms.push_back({static_cast<std::uint8_t>(k), b.c[k]});
        out.push_back(s);
    }
    return out;
}

// DC-only blocks for the timings: intra DC values of 8 and 9 bits'
// precision, and inter ones.
std::vector<Block> timed_dc_blocks() {
    std::vector<Block> out(256);
    std::mt19937 rng(8);
    for (int n = 0; n < 256; ++n)
        out[n].c[0] = static_cast<std::int16_t>(n % 3 == 0       ? 8 * static_cast<int>(rng() % 256)
                                                    : n % 3 == 1 ? 4 * static_cast<int>(rng() % 512)
                                                                 : static_cast<int>(rng() % 401) - 200);
    return out;
}

// One block a call, written into a 720-sample plane left to right.
auto timed_writes(const std::vector<Block>& blocks) {
    struct State {
        std::vector<SparseBlock> in;
        std::vector<std::uint8_t> dst;
        Block work;
    };
    auto s = std::make_shared<State>();
    s->in = sparse_of(blocks);
    s->dst.resize(720 * 16);
    std::mt19937 rng(3);
    for (auto& v : s->dst) v = static_cast<std::uint8_t>(rng());
    return [s](IdctWriteFunction fn, std::size_t i) {
        for (const auto& [k, v] : s->in[i % s->in.size()].terms) s->work.c[k] = v;
        clobber();
        fn(s->work.c, s->dst.data() + 8 * (i % 90), 720);
    };
}

void check_fused(bool store) {
    Function<IdctWriteFunction> f(store ? "idct/store" : "idct/add", "separate_c",
                                  store ? separate_store_c : separate_add_c);
    f.variant("fused_c", store ? packed_idct_store_c : packed_idct_add_c);
#if defined(__x86_64__) || defined(__i386__)
    f.for_scale("separate_sse2", store ? separate_store_sse2 : separate_add_sse2, cpu().sse2)
        .variant("fused_sse2", store ? packed_idct_store_sse2 : packed_idct_add_sse2, cpu().sse2)
        .variant("fused_avx2", store ? packed_idct_store_avx2 : packed_idct_add_avx2, cpu().avx2);
#endif
    f.for_scale("coefficients_only", nothing);
    f.run(
        [&](const auto& v, Check& c) {
            std::vector<const char*> kinds;
            const std::vector<Block> blocks = fused_blocks(c, kinds);
            FusedCase t;
            for (std::size_t n = 0; n < blocks.size(); ++n)
                if (!t.matches(f.reference(), v.fn, blocks[n], c,
                               [&] { return format("block %zu (%s)", n, kinds[n]); }))
                    return;
        },
        timed_writes(typical_blocks()));
}

// Blocks whose coefficients lie in rows 0-3 and columns 0-3 only: the
// corner forms' input.
std::vector<Block> corner_blocks(Check& c, std::vector<const char*>& kinds) {
    std::vector<Block> blocks;
    auto corner = [](int k) { return (k >> 2) * 8 + (k & 3); };  // k = 0 ... 15
    for (int k = 0; k < 16; ++k)
        for (int v : {-32768, -32767, -2048, -2047, -129, -1, 1, 128, 2047, 32767}) {
            Block b;
            b.c[corner(k)] = static_cast<std::int16_t>(v);
            blocks.push_back(b);
            kinds.push_back("one coefficient");
        }
    for (int n = 0; n < 20000; ++n) {
        Block b;
        switch (n % 4) {
            case 0:
                for (int k = 0; k < 16; ++k)
                    b.c[corner(k)] =
                        static_cast<std::int16_t>(c.uniform(0, 1) ? (n % 8 ? 2047 : 32767) : (n % 8 ? -2048 : -32768));
                kinds.push_back("extremes in the corner");
                break;
            case 1:
                for (int k = 0; k < 16; ++k) b.c[corner(k)] = static_cast<std::int16_t>(c.uniform(-2048, 2047));
                kinds.push_back("dense corner");
                break;
            case 2:
                for (int k = 0; k < 16; ++k) b.c[corner(k)] = static_cast<std::int16_t>(c.uniform(-32768, 32767));
                kinds.push_back("dense corner, 16 bits");
                break;
            default:
                for (int i = c.uniform(1, 5); i > 0; --i)
                    b.c[corner(c.uniform(0, 15))] =
                        static_cast<std::int16_t>(n % 20 == 3 ? c.uniform(-32768, 32767) : c.uniform(-300, 300));
                kinds.push_back("sparse corner");
        }
        blocks.push_back(b);
    }
    return blocks;
}

void check_corner(bool store) {
    Function<IdctWriteFunction> f(store ? "idct/corner_store" : "idct/corner_add", "separate_c",
                                  store ? separate_store_c : separate_add_c);
    f.variant("fused_c", store ? packed_idct_store_c : packed_idct_add_c)
        .variant("corner_c", store ? packed_idct_corner_store_c : packed_idct_corner_add_c);
#if defined(__x86_64__) || defined(__i386__)
    f.for_scale("separate_sse2", store ? separate_store_sse2 : separate_add_sse2, cpu().sse2)
        .for_scale("fused_sse2", store ? packed_idct_store_sse2 : packed_idct_add_sse2, cpu().sse2)
        .for_scale("fused_avx2", store ? packed_idct_store_avx2 : packed_idct_add_avx2, cpu().avx2)
        .variant("corner_sse2", store ? packed_idct_corner_store_sse2 : packed_idct_corner_add_sse2, cpu().sse2)
        .variant("corner_avx2", store ? packed_idct_corner_store_avx2 : packed_idct_corner_add_avx2, cpu().avx2);
#endif
    f.for_scale("coefficients_only", nothing);
    f.run(
        [&](const auto& v, Check& c) {
            std::vector<const char*> kinds;
            const std::vector<Block> blocks = corner_blocks(c, kinds);
            FusedCase t;
            for (std::size_t n = 0; n < blocks.size(); ++n)
                if (!t.matches(f.reference(), v.fn, blocks[n], c,
                               [&] { return format("block %zu (%s)", n, kinds[n]); }))
                    return;
        },
        timed_writes(typical_blocks()));  // their terms lie in the corner
}

// The DC-only forms, and the full forms with DC-only blocks, for every DC value.
void check_dc(bool store) {
    Function<IdctWriteFunction> f(store ? "idct/dc_store" : "idct/dc_add", "separate_c",
                                  store ? separate_store_c : separate_add_c);
    f.variant("fused_c", store ? packed_idct_store_c : packed_idct_add_c)
        .variant("dc_c", store ? packed_idct_dc_store_c : packed_idct_dc_add_c);
#if defined(__x86_64__) || defined(__i386__)
    f.for_scale("separate_sse2", store ? separate_store_sse2 : separate_add_sse2, cpu().sse2)
        .variant("fused_sse2", store ? packed_idct_store_sse2 : packed_idct_add_sse2, cpu().sse2)
        .variant("dc_sse2", store ? packed_idct_dc_store_sse2 : packed_idct_dc_add_sse2, cpu().sse2)
        .variant("fused_avx2", store ? packed_idct_store_avx2 : packed_idct_add_avx2, cpu().avx2);
#endif
    f.for_scale("coefficients_only", nothing);
    f.run(
        [&](const auto& v, Check& c) {
            FusedCase t;
            for (int dc = -32768; dc <= 32767; ++dc) {
                Block in;
                in.c[0] = static_cast<std::int16_t>(dc);
                if (!t.matches(f.reference(), v.fn, in, c, [&] { return format("DC %d", dc); })) return;
            }
        },
        timed_writes(timed_dc_blocks()));
}

}  // namespace

void check_idct() {
    check_transform();
    check_fused(false);
    check_fused(true);
    check_dc(false);
    check_dc(true);
    check_corner(false);
    check_corner(true);
}

}  // namespace checkasm
