// The transforms fused with the block write, the DC-only and the corner
// forms: the DC rule of the packed transform, the fused forms of the table
// for every algorithm held byte for byte to its transform and the portable
// write (with the block left all zero and nothing written outside the 8x8
// area), the scan places the corner forms are used for, and the forms the
// processor gets. kestrel_checkasm (tests/checkasm) holds every
// packed fused form to the separate steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "idct/idct.h"
#include "platform/cpu.h"
#include "video/coefficients.h"
#include "video/picture.h"

namespace {

struct alignas(64) Block {
    std::int16_t c[64] = {};
};

// A destination plane with room around the 8x8 area, to see that nothing
// beyond it is written.
struct Plane {
    static constexpr int margin = 3, side = 8 + 2 * margin;
    int stride;
    std::vector<std::uint8_t> bytes;
    Plane(int stride_, std::mt19937& rng, int fill) : stride(stride_), bytes(std::size_t(stride_) * side, 0x5a) {
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side && x < stride; ++x) {
                const unsigned r = rng();
                // Random bytes, all 0, all 255, or the two extremes mixed.
                bytes[std::size_t(y) * stride + x] = static_cast<std::uint8_t>(fill == 0       ? r
                                                                                   : fill == 1 ? 0
                                                                                   : fill == 2 ? 255
                                                                                               : (r & 1) * 255);
            }
    }
    std::uint8_t* area() { return bytes.data() + margin * stride + margin; }
};

// The decoder's separate steps: transform, write, clear.
void separate(IdctFunction transform, bool store, Block& b, Plane& p) {
    if (transform) transform(b.c);
    (store ? block_kernels_scalar.store : block_kernels_scalar.add)(p.area(), p.stride, b.c);
    b = Block{};
}

const int strides[] = {Plane::side, 19, 23, 720, 1441};

void expect_fused_matches(IdctFunction transform, IdctWriteFunction fused, bool store, const Block& in,
                          std::mt19937& rng, const std::string& what) {
    const int stride = strides[rng() % 5];
    const int fill = static_cast<int>(rng() % 4);
    Plane want(stride, rng, fill);
    Plane got = want;
    Block a = in, b = in;
    separate(transform, store, a, want);
    fused(b.c, got.area(), got.stride);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(b.c[k], 0) << what << ": coefficient " << k << " left behind";
    if (want.bytes != got.bytes) {
        for (std::size_t i = 0; i < want.bytes.size(); ++i)
            ASSERT_EQ(got.bytes[i], want.bytes[i])
                << what << (store ? " store" : " add") << ", stride " << stride << ", row "
                << int(i) / stride - Plane::margin << ", column " << int(i) % stride - Plane::margin;
    }
}

std::vector<Block> test_blocks() {
    std::vector<Block> blocks;
    std::mt19937 rng(922);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Single coefficients at every position, small, at the coefficient range's
    // ends and at the 16-bit extremes.
    for (int k = 0; k < 64; ++k)
        for (int v : {-32768, -32767, -2048, -2047, -129, -1, 1, 128, 2047, 32767}) {
            Block b;
            b.c[k] = static_cast<std::int16_t>(v);
            blocks.push_back(b);
        }
    for (int n = 0; n < 12000; ++n) {
        Block b;
        switch (n % 4) {
            case 0:  // every coefficient +-2048 or at the 16-bit extremes, random signs
                for (auto& c : b.c)
                    c = static_cast<std::int16_t>(uniform(0, 1) ? (n % 8 ? 2047 : 32767) : (n % 8 ? -2048 : -32768));
                break;
            case 1:  // dense, in the coefficient range
                for (auto& c : b.c) c = static_cast<std::int16_t>(uniform(-2048, 2047));
                break;
            case 2:  // dense, all of 16 bits
                for (auto& c : b.c) c = static_cast<std::int16_t>(uniform(-32768, 32767));
                break;
            default:  // sparse like coded blocks: a few terms, mostly low frequencies, some rows empty
                for (int i = uniform(1, 6); i > 0; --i)
                    b.c[uniform(0, 1) ? uniform(0, 3) * 8 + uniform(0, 3) : uniform(0, 63)] =
                        static_cast<std::int16_t>(n % 20 == 3 ? uniform(-32768, 32767) : uniform(-300, 300));
        }
        blocks.push_back(b);
    }
    return blocks;
}

TEST(IdctFused, DcRuleHoldsForEveryDcValue) {
    // The packed transform of each DC-only block against the rule.
    int uneven = 0;
    for (int dc = -32768; dc <= 32767; ++dc) {
        Block in;
        in.c[0] = static_cast<std::int16_t>(dc);
        Block out = in;
        packed_idct_c(out.c);
        const int k = packed_idct_dc_value(in.c[0]);
        const bool flat = packed_idct_dc_flat(in.c[0]);
        uneven += !flat;
        for (int i = 0; i < 64; ++i) {
            const int row = i / 8;
            ASSERT_EQ(out.c[i], k - (!flat && (row == 3 || row == 4))) << "dc " << dc << ", sample " << i;
        }
    }
    EXPECT_EQ(uneven, 1023);  // dc = 4 mod 8 from -4092 to 4084
}

TEST(IdctFused, TableFormsFollowEveryAlgorithm) {
    // Through the table the decoder may always write with the fused pointers,
    // whatever the algorithm: the same bytes as its transform and the write.
    init_reference_idct();
    init_float_idct();
    const std::vector<Block> blocks = test_blocks();
    std::mt19937 rng(64);
    for (int a : {0, 1, 2, 3, 4, 5, 6}) {
        select_idct(a, platform::probe_cpu());
        const IdctTable t = idct;
        ASSERT_TRUE(t.transform_add && t.transform_store && t.dc_add && t.dc_store && t.corner_add && t.corner_store)
            << "algorithm " << a;
        const std::string what = "algorithm " + std::to_string(a);
        for (std::size_t n = 0; n < blocks.size(); n += 7) {
            for (bool store : {false, true})
                ASSERT_NO_FATAL_FAILURE(expect_fused_matches(t.transform, store ? t.transform_store : t.transform_add,
                                                             store, blocks[n], rng, what));
            Block dc;
            dc.c[0] = blocks[n].c[0];
            for (bool store : {false, true})
                ASSERT_NO_FATAL_FAILURE(
                    expect_fused_matches(t.transform, store ? t.dc_store : t.dc_add, store, dc, rng, what + " dc"));
            // The same block's rows 0-3 and columns 0-3 alone, through the
            // corner forms.
            Block corner;
            for (int k = 0; k < 64; ++k)
                if (k / 8 < 4 && k % 8 < 4) corner.c[k] = blocks[n].c[k];
            for (bool store : {false, true})
                ASSERT_NO_FATAL_FAILURE(expect_fused_matches(
                    t.transform, store ? t.corner_store : t.corner_add, store, corner, rng, what + " corner"));
        }
    }
    select_idct(0, platform::probe_cpu());
}

TEST(IdctFused, PackedFormsFollowTheProcessor) {
    // The fastest forms the probe allows, the twins without x86 SIMD; a table
    // never yet selected already writes blocks.
    const IdctTable fresh;
    EXPECT_TRUE(fresh.transform_add && fresh.transform_store && fresh.dc_add && fresh.dc_store && fresh.corner_add &&
                fresh.corner_store);
    platform::CpuFeatures none, sse2, avx2;
    sse2.x86 = sse2.mmx = sse2.sse_mmx = sse2.sse2 = true;
    avx2 = sse2;
    avx2.avx2 = true;
    struct Forms {
        IdctWriteFunction add, store, dc_add, dc_store, corner_add, corner_store;
    };
    struct Case {
        const char* cpu;
        platform::CpuFeatures features;
        Forms want;
    } cases[] = {
        {"none",
         none,
         {packed_idct_add_c, packed_idct_store_c, packed_idct_dc_add_c, packed_idct_dc_store_c, packed_idct_corner_add_c,
          packed_idct_corner_store_c}},
#if defined(__x86_64__) || defined(__i386__)
        {"sse2",
         sse2,
         {packed_idct_add_sse2, packed_idct_store_sse2, packed_idct_dc_add_sse2, packed_idct_dc_store_sse2,
          packed_idct_corner_add_sse2, packed_idct_corner_store_sse2}},
        {"avx2",
         avx2,
         {packed_idct_add_avx2, packed_idct_store_avx2, packed_idct_dc_add_sse2, packed_idct_dc_store_sse2,
          packed_idct_corner_add_avx2, packed_idct_corner_store_avx2}},
#endif
    };
    for (const Case& c : cases)
        for (int a : {1, 2, 5}) {
            select_idct(a, c.features);
            SCOPED_TRACE(std::string(c.cpu) + ", algorithm " + std::to_string(a));
            EXPECT_EQ(idct.transform_add, c.want.add);
            EXPECT_EQ(idct.transform_store, c.want.store);
            EXPECT_EQ(idct.dc_add, c.want.dc_add);
            EXPECT_EQ(idct.dc_store, c.want.dc_store);
            EXPECT_EQ(idct.corner_add, c.want.corner_add);
            EXPECT_EQ(idct.corner_store, c.want.corner_store);
        }
    select_idct(0, platform::probe_cpu());
}

TEST(IdctFused, CornerEndCoversOnlyTheCorner) {
    // The decoder sends a block through the corner forms when it ends at
    // corner_scan_end or before: every place up to there, in either scan,
    // lies in rows 0-3 and columns 0-3.
    for (int scan = 0; scan < 2; ++scan)
        for (int k = 0; k < corner_scan_end; ++k) {
            const int place = scan_tables[scan][k];
            EXPECT_TRUE(place / 8 < 4 && place % 8 < 4) << "scan " << scan << ", index " << k << ": place " << place;
        }
}

}  // namespace
