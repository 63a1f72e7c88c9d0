// The PNG writer of kestrel snap: the picture the BMP writer would store, as
// an 8-bit RGB PNG file. Its own small library beside the engine, so that
// only the programs that write PNG files link libpng.
#pragma once

#include <cstdint>

#include "output/bmp.h"

// A PictureWriter: the reduced picture (bottom-up B, G, R rows, as the BMP
// holds them) written top-down as RGB to target.path. A file that could not
// be written whole is removed.
BmpResult write_png_picture(const BmpTarget& target, const std::uint8_t* bgr, int width, int height);
