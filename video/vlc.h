// Variable-length code tables of the video syntax, built once from the code
// lists of the standard's Annex B and indexed by fixed-width peeks.
#pragma once

#include <cstdint>

struct VlcEntry {
    std::int16_t value;
    std::uint8_t length;  // 0: no code matches
};

struct DctEntry {
    std::uint8_t run;  // 64 end of block, 65 escape
    std::uint8_t level;
    std::uint8_t length;  // without the sign bit; 0: no code matches
};

constexpr int DCT_EOB = 64;
constexpr int DCT_ESCAPE = 65;

struct VlcTables {
    VlcEntry mb_address_increment[2048];  // 11-bit peek; value 34 escape, 35 stuffing
    VlcEntry mb_type_p[64];               // 6-bit peek
    VlcEntry mb_type_b[64];
    VlcEntry coded_block_pattern[512];  // 9-bit peek
    VlcEntry motion_code[1024];         // 10-bit peek of the whole code, sign not included
    VlcEntry dc_size_luma[512];         // 9-bit peek
    VlcEntry dc_size_chroma[1024];      // 10-bit peek
    // Coefficients by ranges of the next 16 bits c.
    DctEntry first[12];     // c >> 12, minus 4: Table B-14, first coefficient of a non-intra block
    DctEntry next[12];      // c >> 12, minus 4: Table B-14, other coefficients
    DctEntry table0[60];    // c >> 8, minus 4, c from 1024 to 16383: Table B-14
    DctEntry table0a[252];  // c >> 8, minus 4, c from 1024: Table B-15
    DctEntry table1[8];     // c >> 6, minus 8: Table B-14
    DctEntry table1a[8];    // Table B-15
    DctEntry table2[16];    // c >> 4, minus 16
    DctEntry table3[16];    // c >> 3, minus 16
    DctEntry table4[16];    // c >> 2, minus 16
    DctEntry table5[16];    // c >> 1, minus 16
    DctEntry table6[16];    // c - 16
};

constexpr int MBA_ESCAPE = 34;
constexpr int MBA_STUFFING = 35;

extern VlcTables vlc;

void init_vlc_tables();
