// The PNG encoder of kestrel snap: the picture the BMP writer would store, as
// an 8-bit RGB PNG file's bytes. Its own small library beside the engine, so
// that only the programs that write PNG files link libpng.
#pragma once

#include <cstdint>
#include <string>

// The reduced picture (bottom-up B, G, R rows without padding, as the BMP
// holds them) encoded top-down as RGB into *png; false when libpng failed
// (out of memory). Safe to call on several threads at once.
bool encode_png(const std::uint8_t* bgr, int width, int height, std::string* png);
