// kestrel snap: the pictures at many sectors in one process, each the BMP
// sectorsnap writes for its sector, or a PNG of the same pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The output pattern: a file name with one %d (or %0Nd) for the sector and
// %% for a percent sign. It is read here and never handed to printf.
struct SnapPattern {
    std::string prefix, suffix;  // around the sector, %% already made %
    int width = 0;               // N of %0Nd: the sector padded with zeros to it
    bool png = false;            // the name ends in .png (any case)
};

// False, with the reason in *why, for a pattern without exactly one
// conversion or with any other conversion printf would read.
bool parse_snap_pattern(const std::string& pattern, SnapPattern* out, std::string* why);
// The file name for a sector, as printf would fill the conversion.
std::string snap_file_name(const SnapPattern& pattern, long long sector);

// The reduced picture the BMP writer handed to kestrel snap's PNG path
// (snap_capture_picture, its PictureWriter), taken by the command to be
// encoded beside the decoding of the next sectors.
struct SnapCapture {
    std::vector<std::uint8_t> bgr;  // bottom-up B, G, R rows, as the BMP holds them
    int width = 0, height = 0;
    bool taken = false;
};
extern SnapCapture snap_capture;
void reset_snap_capture();

int snap_command(int argc, char** argv);
