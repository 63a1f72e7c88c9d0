// The AP-922 fixed-point transform in portable form: the twin of the x86
// kernels (packed_x86.cpp) and the packed transform of other processors.
// Its arithmetic is that of the packed instructions, step for step:
//   row pass: 16 x 16 -> 32-bit products summed modulo 2^32 (multiply-add and
//   32-bit add wrap), arithmetic shift by 11, signed saturation to 16 bits;
//   column pass: 16-bit saturating adds and subtracts, the high 16 bits of
//   signed 16 x 16 products, arithmetic shift by 6.
#include "idct/idct.h"
#include "idct/packed_tables.h"

using namespace packed_idct;

namespace {

inline std::int16_t saturate(std::int32_t v) {
    return static_cast<std::int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}
inline std::int16_t adds(std::int16_t a, std::int16_t b) { return saturate(std::int32_t(a) + b); }
inline std::int16_t subs(std::int16_t a, std::int16_t b) { return saturate(std::int32_t(a) - b); }
inline std::int16_t mulhi(std::int16_t a, std::int16_t b) {
    return static_cast<std::int16_t>((std::int32_t(a) * b) >> 16);
}
// A product of two 16-bit values, as a term of a wrapping 32-bit sum.
inline std::uint32_t term(std::int16_t x, std::int16_t c) {
    return static_cast<std::uint32_t>(std::int32_t(x) * std::int32_t(c));
}
inline std::int16_t row_output(std::uint32_t sum) { return saturate(static_cast<std::int32_t>(sum) >> row_shift); }

void row(std::int16_t* x, int r) {
    const auto& m = row_multipliers[row_pair[r]];
    const std::int16_t c4 = m[C4], c2 = m[C2], c6 = m[C6], c1 = m[C1], c3 = m[C3], c5 = m[C5], c7 = m[C7];

    // Even part from x0 x2 x4 x6, odd part from x1 x3 x5 x7; unsigned so
    // that the sums wrap as the 32-bit lanes do.
    const std::uint32_t a0 = term(x[0], c4) + term(x[2], c2) + term(x[4], c4) + term(x[6], c6);
    const std::uint32_t a1 = term(x[0], c4) + term(x[2], c6) - term(x[4], c4) - term(x[6], c2);
    const std::uint32_t a2 = term(x[0], c4) - term(x[2], c6) - term(x[4], c4) + term(x[6], c2);
    const std::uint32_t a3 = term(x[0], c4) - term(x[2], c2) + term(x[4], c4) - term(x[6], c6);
    const std::uint32_t b0 = term(x[1], c1) + term(x[3], c3) + term(x[5], c5) + term(x[7], c7);
    const std::uint32_t b1 = term(x[1], c3) - term(x[3], c7) - term(x[5], c1) - term(x[7], c5);
    const std::uint32_t b2 = term(x[1], c5) - term(x[3], c1) + term(x[5], c7) + term(x[7], c3);
    const std::uint32_t b3 = term(x[1], c7) - term(x[3], c5) + term(x[5], c3) - term(x[7], c1);
    const std::uint32_t rounder = static_cast<std::uint32_t>(row_rounder[r]);

    x[0] = row_output(a0 + rounder + b0);
    x[1] = row_output(a1 + rounder + b1);
    x[2] = row_output(a2 + rounder + b2);
    x[3] = row_output(a3 + rounder + b3);
    x[4] = row_output(a3 + rounder - b3);
    x[5] = row_output(a2 + rounder - b2);
    x[6] = row_output(a1 + rounder - b1);
    x[7] = row_output(a0 + rounder - b0);
}

void column(std::int16_t* c) {
    const std::int16_t x0 = c[0], x1 = c[8], x2 = c[16], x3 = c[24];
    const std::int16_t x4 = c[32], x5 = c[40], x6 = c[48], x7 = c[56];

    const std::int16_t tp17 = adds(x1, mulhi(x7, tan1));
    const std::int16_t tm17 = subs(mulhi(x1, tan1), x7);
    const std::int16_t tp35 = adds(x3, adds(mulhi(x5, tan3_minus_1), x5));
    const std::int16_t tm35 = subs(adds(mulhi(x3, tan3_minus_1), x3), x5);

    const std::int16_t b0 = adds(tp17, tp35);
    const std::int16_t b3 = subs(tm17, tm35);
    const std::int16_t u = subs(tp17, tp35);
    const std::int16_t v = adds(tm17, tm35);
    std::int16_t b1 = mulhi(adds(u, v), cos4);
    b1 = adds(b1, b1);
    std::int16_t b2 = mulhi(subs(u, v), cos4);
    b2 = adds(b2, b2);

    const std::int16_t tp26 = adds(x2, mulhi(x6, tan2));
    const std::int16_t tm26 = subs(mulhi(x2, tan2), x6);
    const std::int16_t tp04 = adds(x0, x4);
    const std::int16_t tm04 = subs(x0, x4);

    const std::int16_t a0 = adds(tp04, tp26);
    const std::int16_t a3 = subs(tp04, tp26);
    const std::int16_t a1 = adds(tm04, tm26);
    const std::int16_t a2 = subs(tm04, tm26);

    c[0] = static_cast<std::int16_t>(adds(a0, b0) >> column_shift);
    c[8] = static_cast<std::int16_t>(adds(a1, b1) >> column_shift);
    c[16] = static_cast<std::int16_t>(adds(a2, b2) >> column_shift);
    c[24] = static_cast<std::int16_t>(adds(a3, b3) >> column_shift);
    c[32] = static_cast<std::int16_t>(subs(a3, b3) >> column_shift);
    c[40] = static_cast<std::int16_t>(subs(a2, b2) >> column_shift);
    c[48] = static_cast<std::int16_t>(subs(a1, b1) >> column_shift);
    c[56] = static_cast<std::int16_t>(subs(a0, b0) >> column_shift);
}

}  // namespace

void packed_idct_c(std::int16_t* block) {
    for (int r = 0; r < 8; ++r) row(block + 8 * r, r);
    for (int x = 0; x < 8; ++x) column(block + x);
}
