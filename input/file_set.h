// The input file set: up to 256 files that read as one stream of bytes. Every
// position in the engine is a byte offset into the concatenation of the files.
#pragma once

#include <array>
#include <cstdint>
#include <string>

constexpr int MAX_INPUT_FILES = 256;
// A path must fit the name buffers of the original tool: 259 characters.
constexpr std::size_t MAX_PATH_LENGTH = 259;
constexpr int SECTOR_SIZE = 2048;

struct FileSet {
    int count = 0;
    std::array<std::string, MAX_INPUT_FILES> names;
    std::array<int, MAX_INPUT_FILES> fds{};
    std::array<std::int64_t, MAX_INPUT_FILES> sizes{};
    std::int64_t total_size = 0;
    int current = 0;             // file the bitstream reader reads from
    std::int64_t file_base = 0;  // sum of the sizes of the files before it
    int end_of_data = 0;         // the last file is exhausted
};

extern FileSet file_set;

struct MappedPosition {
    int file = 0;
    std::int64_t offset = 0;
    std::int64_t base = 0;
};

// Opens the set from one name (numbering on through the following files with
// auto_increment), measures it and starts the first run. The caller reads the
// file count afterwards.
int open_input_files(const char* name, int auto_increment);
// Position to (file, offset in file, file base). An offset equal to a file's
// size stays in that file; one beyond the set stays in the last file.
MappedPosition map_position(std::int64_t position);
// (file, sector) to position.
std::int64_t position_of(int file, std::int64_t sector);
// Sum of the sizes of the files before `file`.
std::int64_t size_before(int file);
// Called after a 2048-byte read into the read buffer delivered only
// bytes_read bytes: moves on to the next file (or sets end_of_data and rereads
// from the start of the last file) and completes the sector.
void switch_to_next_file(int bytes_read);
// Takes every file's length and sums them into the total size.
void measure_file_set();
// Closes the files from the last to the first.
void close_input_files();
// The next name of a numbered set: VTS_01_1.VOB -> VTS_01_2.VOB.
bool next_file_name(const std::string& path, std::string* next);
// Opens one file for reading (regular files and block devices); -1 on failure.
int open_stream_file(const std::string& path);
// Low-level access to a file of the set.
int read_file(int file, std::uint8_t* buffer, int bytes);
bool seek_file(int file, std::int64_t offset);
std::int64_t tell_file(int file);
