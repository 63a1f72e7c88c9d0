// The command-line frame extraction, callable from tests in-process.
#pragma once

#include <string>

// The BMP path and the two reduction factors the BMP writer reads.
struct SnapRequest {
    std::string bmp_path = "/temp/dvd.bmp";
    float x_factor = 1.0f;
    float y_factor = 1.0f;
};

extern SnapRequest snap_request;

// Longest accepted paths: the buffers of the original tool.
constexpr std::size_t MAX_VOB_NAME = 259;
constexpr std::size_t MAX_BMP_NAME = 255;

// C atoi semantics, saturating instead of overflowing.
int parse_sector(const char* text);
int sectorsnap_main(int argc, char** argv);
