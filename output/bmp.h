// The BMP writer: the picture just converted to RGB, reduced by two factors,
// as an uncompressed 24-bit BMP file.
#pragma once

#include <cstdint>
#include <string>

struct BmpTarget {
    std::string path = "/temp/dvd.bmp";
    float x_factor = 1.0f;
    float y_factor = 1.0f;
};

extern BmpTarget bmp_target;

struct BmpSize {
    int width = 0;   // w': columns per row
    int height = 0;  // h: rows
};
// The reduced size of a W' x H' picture; width 0 when nothing can be written.
BmpSize bmp_size(int out_width, int out_height, float x_factor, float y_factor);

// Writes the RGB buffer's picture to the target; on success the output colour
// space goes back to YUY2.
void write_bmp();
