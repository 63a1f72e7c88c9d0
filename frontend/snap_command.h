// kestrel snap: the pictures at many sectors in one process, each the BMP
// sectorsnap writes for its sector, or a PNG of the same pixels.
#pragma once

#include <string>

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

int snap_command(int argc, char** argv);
