// The BMP writer: the picture just converted to RGB, reduced by two factors,
// as an uncompressed 24-bit BMP file.
#pragma once

#include <cstdint>
#include <string>

enum class BmpResult { none, written, cannot_write, nothing_left };

struct BmpTarget;
// Where a reduced picture goes in place of a BMP file: another format's
// writer, which the engine does not know (kestrel snap's PNG). It gets the
// rows the BMP would hold: bottom-up, B, G, R, no padding.
using PictureWriter = BmpResult (*)(const BmpTarget& target, const std::uint8_t* bgr, int width, int height);

// The BMP asked for: frame output writes the next picture it renders through
// RGB there, and only while a request is pending. A failed write leaves the
// request pending, so the next picture tries again.
struct BmpTarget {
    std::string path = "/temp/dvd.bmp";
    float x_factor = 1.0f;
    float y_factor = 1.0f;
    PictureWriter writer = nullptr;  // null: a BMP file
    bool pending = false;
    BmpResult result = BmpResult::none;  // of the last try
};

extern BmpTarget bmp_target;

void request_bmp(const std::string& path, float x_factor, float y_factor, PictureWriter writer = nullptr);
void reset_bmp_target();
// The pending request withdrawn (its path and result kept): a request that
// failed must not be written later by a picture nobody asked for.
void cancel_bmp_request();
// Frame output, after rendering a picture into the RGB buffer: writes it
// when a BMP is pending; on success the output colour space goes back to
// YUY2 and the request is answered.
void answer_bmp_request(std::uint8_t* rgb, int width, int height);

struct BmpSize {
    int width = 0;   // w': columns per row
    int height = 0;  // h: rows
};
// The reduced size of a W' x H' picture; width 0 when nothing can be written.
BmpSize bmp_size(int out_width, int out_height, float x_factor, float y_factor);

// Writes a width x height bottom-up RGB picture, reduced by the target's
// factors, to its path (through the target's writer where it has one). The rows are gathered inside rgb. Nothing is
// written when the reduction leaves no pixel or the file cannot be opened, and a file that could not be written whole
// is removed.
BmpResult write_bmp(const BmpTarget& target, std::uint8_t* rgb, int width, int height);
