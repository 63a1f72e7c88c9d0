// The command-line frame extraction, callable from tests in-process.
#pragma once

#include <string>

// Longest accepted paths: the buffers of the original tool.
constexpr std::size_t MAX_VOB_NAME = 259;
constexpr std::size_t MAX_BMP_NAME = 255;

// C atoi semantics, saturating instead of overflowing.
int parse_sector(const char* text);
int sectorsnap_main(int argc, char** argv);
