// Variable-length code tables of MPEG-2 video (Annex B), in the form an
// encoder needs: value -> (code, length). Sign bits are not included; the
// writer appends them where the syntax has one.
#pragma once

#include <cstdint>

namespace streamgen {

// Constant data for writing MPEG-2 macroblock and block syntax; there are no functions and no
// state. Each code is a number and a length, to be sent as the low len bits, most significant bit
// first. The Vlc arrays are indexed directly by the value to be coded, while the two DCT tables
// are lists to be searched for a run and level. A block's coefficients must come from one DCT
// table throughout and close with that table's own end-of-block code; pairs that the table does
// not list go through the escape, which both tables share.
struct Vlc {
    // Right-aligned, so leading zeros show only in len: 0x3 with length 3 is 011, with length 4 it
    // is 0011.
    uint32_t bits;
    // Length in bits, leading zeros included; 0 marks the unused entry at index 0 of kMbaInc,
    // which has no code.
    int len;
};

// macroblock_address_increment 1..33 (index 0 unused), and the escape that
// adds 33.
inline constexpr Vlc kMbaInc[34] = {{0, 0},     {0x1, 1},   {0x3, 3},   {0x2, 3},   {0x3, 4},   {0x2, 4},   {0x3, 5},
                                    {0x2, 5},   {0x7, 7},   {0x6, 7},   {0xb, 8},   {0xa, 8},   {0x9, 8},   {0x8, 8},
                                    {0x7, 8},   {0x6, 8},   {0x17, 10}, {0x16, 10}, {0x15, 10}, {0x14, 10}, {0x13, 10},
                                    {0x12, 10}, {0x23, 11}, {0x22, 11}, {0x21, 11}, {0x20, 11}, {0x1f, 11}, {0x1e, 11},
                                    {0x1d, 11}, {0x1c, 11}, {0x1b, 11}, {0x1a, 11}, {0x19, 11}, {0x18, 11}};
// Sent once for each 33 taken off until 1..33 remains, then followed by a kMbaInc code. An
// increment of 40 is one escape and kMbaInc[7], 11 + 5 = 16 bits. 33 has its own code and needs no
// escape, and 66 is one escape and kMbaInc[33], since a remainder of 0 cannot be coded.
inline constexpr Vlc kMbaEscape = {0x8, 11};

// coded_block_pattern_420 indexed by the pattern value. The code for 0 is
// only legal when the chroma format is not 4:2:0.
inline constexpr Vlc kCbp[64] = {{0x1, 9},  {0xb, 5},  {0x9, 5},  {0xd, 6},  {0xd, 4},  {0x17, 7}, {0x13, 7}, {0x1f, 8},
                                 {0xc, 4},  {0x16, 7}, {0x12, 7}, {0x1e, 8}, {0x13, 5}, {0x1b, 8}, {0x17, 8}, {0x13, 8},
                                 {0xb, 4},  {0x15, 7}, {0x11, 7}, {0x1d, 8}, {0x11, 5}, {0x19, 8}, {0x15, 8}, {0x11, 8},
                                 {0xf, 6},  {0xf, 8},  {0xd, 8},  {0x3, 9},  {0xf, 5},  {0xb, 8},  {0x7, 8},  {0x7, 9},
                                 {0xa, 4},  {0x14, 7}, {0x10, 7}, {0x1c, 8}, {0xe, 6},  {0xe, 8},  {0xc, 8},  {0x2, 9},
                                 {0x10, 5}, {0x18, 8}, {0x14, 8}, {0x10, 8}, {0xe, 5},  {0xa, 8},  {0x6, 8},  {0x6, 9},
                                 {0x12, 5}, {0x1a, 8}, {0x16, 8}, {0x12, 8}, {0xd, 5},  {0x9, 8},  {0x5, 8},  {0x5, 9},
                                 {0xc, 5},  {0x8, 8},  {0x4, 8},  {0x4, 9},  {0x7, 3},  {0xa, 5},  {0x8, 5},  {0xc, 6}};

// motion_code magnitude 0..16; non-zero values are followed by a sign bit.
inline constexpr Vlc kMotionCode[17] = {{0x1, 1},   {0x1, 2},  {0x1, 3},  {0x1, 4},  {0x3, 6}, {0x5, 7},
                                        {0x4, 7},   {0x3, 7},  {0xb, 9},  {0xa, 9},  {0x9, 9}, {0x11, 10},
                                        {0x10, 10}, {0xf, 10}, {0xe, 10}, {0xd, 10}, {0xc, 10}};

// dct_dc_size 0..11.
inline constexpr Vlc kDcSizeLuma[12] = {{0x4, 3},  {0x0, 2},  {0x1, 2},  {0x5, 3},  {0x6, 3},   {0xe, 4},
                                        {0x1e, 5}, {0x3e, 6}, {0x7e, 7}, {0xfe, 8}, {0x1fe, 9}, {0x1ff, 9}};
// Chrominance has its own codes: size 0 is 00 here but 100 for luminance. The code is followed by
// as many bits as the size says, with a negative difference sent as difference + 2^size - 1. For
// -5 the size is 3, so 110 is followed by 010 (-5 + 7 = 2).
inline constexpr Vlc kDcSizeChroma[12] = {{0x0, 2},  {0x1, 2},  {0x2, 2},  {0x6, 3},   {0xe, 4},    {0x1e, 5},
                                          {0x3e, 6}, {0x7e, 7}, {0xfe, 8}, {0x1fe, 9}, {0x3fe, 10}, {0x3ff, 10}};

// One run and level pair with its code. The lists are not sorted as a whole: the shared long codes
// come last and start again at run 0, so a search must not stop once it has passed the wanted run.
struct DctCode {
    // Zero coefficients skipped in scan order before this one, 0..31 in these tables; longer runs
    // need the escape.
    int run;
    // Magnitude only, so a negative level is looked up by its absolute value. The largest one
    // listed depends on the run: 40 for run 0, 18 for run 1, and just 1 from run 17 on.
    int level;
    // Right-aligned, as in Vlc.
    uint32_t bits;
    // Without the sign bit: the longest codes here have 16 bits and take 17 in the stream.
    int len;
};

// The entries both DCT coefficient tables share (the long codes).
#define STREAMGEN_DCT_COMMON                                                                                           \
    {0, 16, 0x1f, 14}, {0, 17, 0x1e, 14}, {0, 18, 0x1d, 14}, {0, 19, 0x1c, 14}, {0, 20, 0x1b, 14}, {0, 21, 0x1a, 14},  \
        {0, 22, 0x19, 14}, {0, 23, 0x18, 14}, {0, 24, 0x17, 14}, {0, 25, 0x16, 14}, {0, 26, 0x15, 14},                 \
        {0, 27, 0x14, 14}, {0, 28, 0x13, 14}, {0, 29, 0x12, 14}, {0, 30, 0x11, 14}, {0, 31, 0x10, 14},                 \
        {0, 32, 0x18, 15}, {0, 33, 0x17, 15}, {0, 34, 0x16, 15}, {0, 35, 0x15, 15}, {0, 36, 0x14, 15},                 \
        {0, 37, 0x13, 15}, {0, 38, 0x12, 15}, {0, 39, 0x11, 15}, {0, 40, 0x10, 15}, {1, 6, 0x16, 13},                  \
        {1, 7, 0x15, 13}, {1, 8, 0x1f, 15}, {1, 9, 0x1e, 15}, {1, 10, 0x1d, 15}, {1, 11, 0x1c, 15}, {1, 12, 0x1b, 15}, \
        {1, 13, 0x1a, 15}, {1, 14, 0x19, 15}, {1, 15, 0x13, 16}, {1, 16, 0x12, 16}, {1, 17, 0x11, 16},                 \
        {1, 18, 0x10, 16}, {2, 5, 0x14, 13}, {3, 3, 0x1c, 12}, {3, 4, 0x13, 13}, {4, 3, 0x12, 12}, {5, 3, 0x12, 13},   \
        {6, 2, 0x1e, 12}, {6, 3, 0x14, 16}, {7, 2, 0x15, 12}, {8, 2, 0x11, 12}, {9, 2, 0x11, 13}, {10, 2, 0x10, 13},   \
        {11, 2, 0x1a, 16}, {12, 2, 0x19, 16}, {13, 2, 0x18, 16}, {14, 2, 0x17, 16}, {15, 2, 0x16, 16},                 \
        {16, 2, 0x15, 16}, {17, 1, 0x1f, 12}, {18, 1, 0x1a, 12}, {19, 1, 0x19, 12}, {20, 1, 0x17, 12},                 \
        {21, 1, 0x16, 12}, {22, 1, 0x1f, 13}, {23, 1, 0x1e, 13}, {24, 1, 0x1d, 13}, {25, 1, 0x1c, 13},                 \
        {26, 1, 0x1b, 13}, {27, 1, 0x1f, 16}, {28, 1, 0x1e, 16}, {29, 1, 0x1d, 16}, {30, 1, 0x1c, 16}, {               \
        31, 1, 0x1b, 16                                                                                                \
    }

// Table zero (non-intra blocks, and intra blocks with intra_vlc_format 0).
// Run 0 level 1 is the "11" form; the first coefficient of a non-intra
// block uses "1" instead, handled by the writer.
inline constexpr DctCode kDctTable0[] = {
    {0, 1, 0x3, 2},    {0, 2, 0x4, 4},      {0, 3, 0x5, 5},    {0, 4, 0x6, 7},    {0, 5, 0x26, 8},
    {0, 6, 0x21, 8},   {0, 7, 0xa, 10},     {0, 8, 0x1d, 12},  {0, 9, 0x18, 12},  {0, 10, 0x13, 12},
    {0, 11, 0x10, 12}, {0, 12, 0x1a, 13},   {0, 13, 0x19, 13}, {0, 14, 0x18, 13}, {0, 15, 0x17, 13},
    {1, 1, 0x3, 3},    {1, 2, 0x6, 6},      {1, 3, 0x25, 8},   {1, 4, 0xc, 10},   {1, 5, 0x1b, 12},
    {2, 1, 0x5, 4},    {2, 2, 0x4, 7},      {2, 3, 0xb, 10},   {2, 4, 0x14, 12},  {3, 1, 0x7, 5},
    {3, 2, 0x24, 8},   {4, 1, 0x6, 5},      {4, 2, 0xf, 10},   {5, 1, 0x7, 6},    {5, 2, 0x9, 10},
    {6, 1, 0x5, 6},    {7, 1, 0x4, 6},      {8, 1, 0x7, 7},    {9, 1, 0x5, 7},    {10, 1, 0x27, 8},
    {11, 1, 0x23, 8},  {12, 1, 0x22, 8},    {13, 1, 0x20, 8},  {14, 1, 0xe, 10},  {15, 1, 0xd, 10},
    {16, 1, 0x8, 10},  STREAMGEN_DCT_COMMON};

// Table one (intra blocks with intra_vlc_format 1).
inline constexpr DctCode kDctTable1[] = {
    {0, 1, 0x2, 2},   {0, 2, 0x6, 3},   {0, 3, 0x7, 4},   {0, 4, 0x1c, 5},  {0, 5, 0x1d, 5},  {0, 6, 0x5, 6},
    {0, 7, 0x4, 6},   {0, 8, 0x7b, 7},  {0, 9, 0x7c, 7},  {0, 10, 0x23, 8}, {0, 11, 0x22, 8}, {0, 12, 0xfa, 8},
    {0, 13, 0xfb, 8}, {0, 14, 0xfe, 8}, {0, 15, 0xff, 8}, {1, 1, 0x2, 3},   {1, 2, 0x6, 5},   {1, 3, 0x79, 7},
    {1, 4, 0x27, 8},  {1, 5, 0x20, 8},  {2, 1, 0x5, 5},   {2, 2, 0x7, 7},   {2, 3, 0xfc, 8},  {2, 4, 0xc, 10},
    {3, 1, 0x7, 5},   {3, 2, 0x26, 8},  {4, 1, 0x6, 6},   {4, 2, 0xfd, 8},  {5, 1, 0x7, 6},   {5, 2, 0x4, 9},
    {6, 1, 0x6, 7},   {7, 1, 0x4, 7},   {8, 1, 0x5, 7},   {9, 1, 0x78, 7},  {10, 1, 0x7a, 7}, {11, 1, 0x21, 8},
    {12, 1, 0x25, 8}, {13, 1, 0x24, 8}, {14, 1, 0x5, 9},  {15, 1, 0x7, 9},  {16, 1, 0xd, 10}, STREAMGEN_DCT_COMMON};

#undef STREAMGEN_DCT_COMMON

// Ends a block coded with table zero. A non-intra block cannot begin with it: there 10 reads as
// the short first-coefficient form, "1" with a positive sign, so such a block needs at least one
// coefficient.
inline constexpr Vlc kEob0 = {0x2, 2};
// Ends a block coded with table one, where 10 is already run 0 level 1. The two are not
// interchangeable: in table zero 0110 reads as run 1 level 1 with a positive sign.
inline constexpr Vlc kEob1 = {0x6, 4};
// Followed by six bits of run and twelve of level in two's complement, 24 bits in all. The sign is
// inside the level, so no sign bit is appended. Run 2 with level -300 is 000001, 000010, then 4096
// - 300 = 3796 as 111011010100.
inline constexpr Vlc kDctEscape = {0x1, 6};

}  // namespace streamgen
