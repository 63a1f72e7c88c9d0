// Tables of ATSC A/52 used by the AC-3 decoder, under their names there.
#pragma once

#include <cstdint>

namespace ac3_tables {

extern const std::uint16_t frame_words_48k[19];  // by frmsizecod / 2
extern const std::uint16_t frame_words_44k[19];  // odd codes add one word
extern const std::uint16_t frame_words_32k[19];

extern const std::uint8_t bndtab[50];
extern const std::uint8_t bndsz[50];
extern const std::uint8_t masktab[256];
extern const std::uint16_t latab[256];
extern const std::uint16_t hth[3][50];
extern const std::uint8_t baptab[64];
extern const int slowdec[4];
extern const int fastdec[4];
extern const int slowgain[4];
extern const int dbpbtab[4];
extern const int floortab[8];
extern const int fastgain[8];

// Bits of the asymmetric quantizers, by bap 6..15 (index bap).
extern const std::uint8_t qntztab[16];

// The A/52 transform window: Kaiser-Bessel derived, alpha 5, held to five
// decimals as the standard prints it.
extern const double window[256];

}  // namespace ac3_tables
