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

// Read-ahead: the reader asks for one sector at a time, and a seek reads
// hundreds of them; they are read from the file in larger pieces and handed
// out from here. The bytes held stand just before their file's offset, so
// that file's position is its offset less what is still held; every other
// file stands where its offset says. A seek in the file, a read from another
// one, a close or a new open under the same number lets them go. The first
// piece after that is FIRST_PIECE (a seek reads little as a rule), the
// following ones READ_AHEAD (a run through the set makes fewer reads).
constexpr int FIRST_PIECE = 64 * 1024;
constexpr int READ_AHEAD = 256 * 1024;

struct ReadAhead {
    int fd = -1;
    int begin = 0, end = 0;  // the bytes not yet handed out
    bool in_a_row = false;   // a piece was read since the last let-go
    alignas(64) std::uint8_t data[READ_AHEAD];
};

extern ReadAhead read_ahead;

// Why opening a set stopped before the name it names (the caller says so).
enum class OpenProblem { none, path_too_long, too_many_files };

struct FileSetOpening {
    OpenProblem problem = OpenProblem::none;
    std::string path;  // the full path of the file that was not opened
};

struct MappedPosition {
    int file = 0;
    std::int64_t offset = 0;
    std::int64_t base = 0;
};

// Opens the files of a set from one name, numbering on through the
// following files with auto_increment; the count says how many opened. It
// measures nothing and starts nothing (open_input_files does that).
FileSetOpening open_file_set(const char* name, int auto_increment);
// One more file at the end of the set, as it is named; false when it cannot
// be opened or the set is full. The caller measures the set afterwards.
bool add_input_file(const std::string& path);
// Closes the file at `index` and moves the following ones up one place.
void remove_input_file(int index);
// The file the reader reads from, with its base.
void set_current_file(int file);
// The reader's file and offset: that file becomes the current one, its
// offset is set and the end of the data is not reached; false when the seek
// failed.
bool seek_input(int file, std::int64_t offset);
// Everything closed and the record back to its start-up state.
void reset_file_set();
// Position to (file, offset in file, file base). An offset equal to a file's
// size stays in that file; one beyond the set stays in the last file.
MappedPosition map_position(std::int64_t position);
// (file, sector) to position.
std::int64_t position_of(int file, std::int64_t sector);
// Sum of the sizes of the files before `file`.
std::int64_t size_before(int file);
// Called after a 2048-byte read into the read buffer delivered only
// bytes_read bytes: moves on to the next file (or sets end_of_data and rereads
// from the start of the last file) and completes the sector. Returns how many
// bytes of the sector are data of the set: all of them, unless the data ended
// in it (a short last file can end in the sector the switch completes).
int switch_to_next_file(int bytes_read);
// Takes every file's length and sums them into the total size (the sizes of
// the places beyond the set read 0).
void measure_file_set();
// Closes the files from the last to the first.
void close_input_files();
// The next name of a numbered set: VTS_01_1.VOB -> VTS_01_2.VOB, numbered on
// after the last underscore of the file's own name.
bool next_file_name(const std::string& path, std::string* next);
// Opens one file for reading (regular files and block devices); -1 on failure.
int open_stream_file(const std::string& path);
// Low-level access to a file of the set.
int read_file(int file, std::uint8_t* buffer, int bytes);
bool seek_file(int file, std::int64_t offset);
std::int64_t tell_file(int file);
