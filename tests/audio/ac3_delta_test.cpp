#include <gtest/gtest.h>

#include <cstring>

#include "audio/ac3.h"

namespace {

// Delta bit allocation moves the masking curve of whole bands: a positive
// step takes bits away from them, a negative one gives bits, and every other
// band keeps its pointers.
TEST(Ac3DeltaBitAllocation, SegmentsShiftTheMaskOfTheirBandsOnly) {
    std::uint8_t exps[256];
    for (int i = 0; i < 256; ++i) exps[i] = static_cast<std::uint8_t>(4 + (i * 7) % 9);
    Ac3BitAllocation p;
    p.sdcycod = 2;
    p.fdcycod = 1;
    p.sgaincod = 1;
    p.dbpbcod = 2;
    p.floorcod = 7;
    p.csnroffst = 15;
    p.fsnroffst = 0;
    p.fgaincod = 4;
    std::uint8_t plain[256] = {}, up[256] = {}, down[256] = {};
    ac3_bit_allocation(exps, 0, 100, p, plain);

    Ac3Delta d;
    d.deltbae = 1;
    d.deltnseg = 1;  // two segments
    d.deltoffst[0] = 10;
    d.deltlen[0] = 3;    // bands 10, 11, 12
    d.deltba[0] = 7;     // +4 steps of 6 dB
    d.deltoffst[1] = 5;  // band 13 + 5 = 18
    d.deltlen[1] = 2;    // bands 18, 19
    d.deltba[1] = 7;
    p.delta = &d;
    ac3_bit_allocation(exps, 0, 100, p, up);
    d.deltba[0] = d.deltba[1] = 0;  // -4 steps
    ac3_bit_allocation(exps, 0, 100, p, down);

    // Bands below 28 are one bin wide: band b is bin b.
    int changed_up = 0, changed_down = 0;
    for (int bin = 0; bin < 100; ++bin) {
        const bool in_segment = (bin >= 10 && bin <= 12) || bin == 18 || bin == 19;
        if (!in_segment) {
            EXPECT_EQ(up[bin], plain[bin]) << bin;
            EXPECT_EQ(down[bin], plain[bin]) << bin;
            continue;
        }
        EXPECT_LE(up[bin], plain[bin]) << bin;
        EXPECT_GE(down[bin], plain[bin]) << bin;
        changed_up += up[bin] != plain[bin];
        changed_down += down[bin] != plain[bin];
    }
    EXPECT_GT(changed_up, 0);
    EXPECT_GT(changed_down, 0);
}

// The pointers at both ends of their table: the weakest exponent byte any
// row can hold (also beyond the 0-24 a stream can send) under the highest
// mask gets no bits, the strongest under the lowest gets the most, and no
// bin is written outside start..end-1.
TEST(Ac3BitAllocation, ExtremeExponentsAndOffsetsGiveTheEndsOfThePointerTable) {
    struct Case {
        int exponent, csnroffst, fsnroffst, floorcod, bap;
    } cases[] = {
        {255, 0, 0, 0, 0},   // psd far below any mask
        {24, 0, 0, 0, 0},    // the weakest exponent a stream sends
        {0, 63, 15, 7, 15},  // full power, offsets and floor at their ends
    };
    for (const Case& c : cases) {
        std::uint8_t exps[256];
        std::memset(exps, c.exponent, sizeof exps);
        Ac3BitAllocation p;
        p.csnroffst = c.csnroffst;
        p.fsnroffst = c.fsnroffst;
        p.floorcod = c.floorcod;
        std::uint8_t bap[258];
        std::memset(bap, 0xEE, sizeof bap);
        ac3_bit_allocation(exps, 0, 253, p, bap + 1);
        EXPECT_EQ(bap[0], 0xEE);
        EXPECT_EQ(bap[254], 0xEE);
        for (int bin = 0; bin < 253; ++bin) ASSERT_EQ(bap[bin + 1], c.bap) << c.exponent << " bin " << bin;
    }
}

}  // namespace
