// Constants of the AP-922 fixed-point transform, shared by the portable form
// and the x86 kernels so that both read the very same numbers.
#pragma once

#include <array>
#include <cstdint>

namespace packed_idct {

// Row multipliers per row pair (rows 0/4, 1/7, 2/6, 3/5), in the order
// c4, c2, c6, c1, c3, c5, c7: round(16384 * s * sqrt(2) cos(k pi / 16)) with
// the pair's prescale s, which the column pass's tangent form relies on.
enum { C4, C2, C6, C1, C3, C5, C7 };
inline constexpr std::int16_t row_multipliers[4][7] = {
    {16384, 21407, 8867, 22725, 19266, 12873, 4520},
    {22725, 29692, 12299, 31521, 26722, 17855, 6270},
    {21407, 27969, 11585, 29692, 25172, 16819, 5906},
    {19266, 25172, 10426, 26722, 22654, 15137, 5315},
};
inline constexpr int row_pair[8] = {0, 1, 2, 3, 0, 3, 2, 1};

// Added to each row result before the shift by 11. Row 0's 65536 carries the
// column pass's rounding (32 = half of 64); the others offset the bias of the
// truncating column multiplications.
inline constexpr std::int32_t row_rounder[8] = {65536, 3597, 2260, 1203, 0, 120, 512, 512};
inline constexpr int row_shift = 11;

// What the row pass makes of an all-zero row: its rounder shifted down.
constexpr std::int16_t zero_row_output(int r) {
    const std::int32_t v = row_rounder[r] >> row_shift;
    return static_cast<std::int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Column constants: tangents times 65536 (tan(3 pi/16) as tan - 1, its input
// added back), cos(pi/4) times 32768 (its product doubled).
inline constexpr std::int16_t tan1 = 13036;
inline constexpr std::int16_t tan2 = 27146;
inline constexpr std::int16_t tan3_minus_1 = -21746;
inline constexpr std::int16_t cos4 = 23170;
inline constexpr int column_shift = 6;

// A block whose only non-zero coefficient is dc: the row pass leaves
// sat16(8 dc + 32) in row 0 and the rounders' 1 in rows 1 and 2, which the
// column pass adds to rows 0 and 7 (+1 +1, +1 -1) and takes from rows 3 and 4
// (-1) before its shift by 6; the others get row 0's value as it is. 8 dc + 32
// is a multiple of 8, so +2 never reaches the next multiple of 64: all but
// rows 3 and 4 get dc_value, those one less when 8 dc + 32 is an unsaturated
// multiple of 64.
constexpr int dc_value(std::int16_t dc) {
    const int v = (dc + 4) >> 3;
    return v < -512 ? -512 : (v > 511 ? 511 : v);
}
constexpr bool dc_flat(std::int16_t dc) { return (dc & 7) != 4 || dc <= -4100 || dc >= 4092; }
constexpr int dc_middle_value(std::int16_t dc) { return dc_value(dc) - (dc_flat(dc) ? 0 : 1); }  // rows 3 and 4

// The multiply-add groups of one row pair, four words each. Each group meets
// a register holding one coefficient pair twice: (x0 x2 x0 x2), (x4 x6 x4 x6),
// (x1 x3 x1 x3) or (x5 x7 x5 x7); one multiply-add then gives two outputs'
// partial sums.
//   0: x0 x2 -> a0 a1     1: x4 x6 -> a0 a1
//   2: x0 x2 -> a2 a3     3: x4 x6 -> a2 a3
//   4: x1 x3 -> b0 b1     5: x5 x7 -> b0 b1
//   6: x1 x3 -> b2 b3     7: x5 x7 -> b2 b3
constexpr std::array<std::int16_t, 32> row_groups(int pair) {
    const auto& m = row_multipliers[pair];
    const std::int16_t c4 = m[C4], c2 = m[C2], c6 = m[C6], c1 = m[C1], c3 = m[C3], c5 = m[C5], c7 = m[C7];
    return {{
        c4,
        c2,
        c4,
        c6,  //
        c4,
        c6,
        std::int16_t(-c4),
        std::int16_t(-c2),  //
        c4,
        std::int16_t(-c6),
        c4,
        std::int16_t(-c2),  //
        std::int16_t(-c4),
        c2,
        c4,
        std::int16_t(-c6),  //
        c1,
        c3,
        c3,
        std::int16_t(-c7),  //
        c5,
        c7,
        std::int16_t(-c1),
        std::int16_t(-c5),  //
        c5,
        std::int16_t(-c1),
        c7,
        std::int16_t(-c5),  //
        c7,
        c3,
        c3,
        std::int16_t(-c1),  //
    }};
}

// The 128-bit layout: groups 0+2, 1+3, 4+6, 5+7 side by side, so that one
// multiply-add gives all four even or odd partial sums of one input pair.
constexpr std::array<std::int16_t, 32> row_groups_wide(int pair) {
    const std::array<std::int16_t, 32> g = row_groups(pair);
    std::array<std::int16_t, 32> w{};
    const int order[8] = {0, 2, 1, 3, 4, 6, 5, 7};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) w[4 * i + j] = g[4 * order[i] + j];
    return w;
}

}  // namespace packed_idct
