// The project file: a saved range of the input set, its files, the decoding
// settings and one line per group of pictures (where it starts, how each of
// its pictures plays). Written by the range run of Save Project, read back by
// Load Project.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/worker.h"
#include "input/file_set.h"

enum ProjectVariant { PROJECT_VARIANT_CURRENT = 0, PROJECT_VARIANT_1_76 = 1 };

// Every name formed on the output base name (the project "BASE.ksp", the
// audio files beside it, "BASE Track 1 ... .ac3" and the like) must fit the
// original's name buffers of 260 characters: the base leaves room for a
// suffix of up to 40 characters.
constexpr std::size_t PROJECT_SUFFIX_ROOM = 40;
constexpr std::size_t MAX_PROJECT_BASE_LENGTH = MAX_PATH_LENGTH - PROJECT_SUFFIX_ROOM;

struct ProjectState {
    std::FILE* file = nullptr;
    int variant = PROJECT_VARIANT_CURRENT;
    std::string base;  // the output base name: the path without ".ksp"
    std::string path;  // base + ".ksp"
    // What the run wrote, for the caller's report.
    long long gop_lines = 0;
    long long pictures = 0;
    bool header_written = false;  // this run's header is in the file
    bool ended = false;           // the closing lines are written
    bool interrupted = false;     // ... and say INTERRUPTED
    bool write_failed = false;    // the stream reported an error when it was closed
};

extern ProjectState project;

// Closes an open project file and forgets it.
void reset_project();
// Opens "BASE.ksp" ("w+") for the next Save Project run (closing an earlier
// one); false when the file cannot be created, errno saying why: EINVAL for
// a variant other than 0 or 1, or an input file whose name holds a line
// feed (its path line could not be read back); ENOENT for an empty base;
// ENAMETOOLONG for a base longer than MAX_PROJECT_BASE_LENGTH.
bool open_project_file(const std::string& base, int variant);
// The header (worker_main, step 5); it also starts the counts of the run.
// Without an open project file it writes nothing.
void write_project_header();
// Writes the line of the collected GOP entries (final: the last one, " 9")
// and empties the list; an empty list writes no line. Without an open
// project file nothing is written, but the lines and pictures are counted.
void write_gop_line(int final_line);
// The last GOP line and "FINISHED"/"INTERRUPTED" (the stop flag) with, in
// variant 0, the FILM percentage (0.00% when no picture was reported).
void write_project_end();
// Flushes and closes the project file (end_run, and the process's end at a
// GOP of 500 pictures).
void close_project_file();

// A project file as read back, checked.
struct ProjectFile {
    std::vector<std::string> files;
    int stream_type = 0;
    int variant = PROJECT_VARIANT_CURRENT;
    // Each setting is kept only when its line matched.
    bool has_idct = false;
    int idct = 0;
    bool has_scale = false;
    int yuvrgb_scale = 0;
    bool has_luminance = false;
    int gamma = 0, offset = 0;
    bool has_picture_size = false;
    std::array<int, 6> picture_size{};  // clip left, right, top, bottom, width and height reduction
    bool has_field_operation = false;
    int field_operation = 0;
    int frame_rate = 0;
    bool has_location = false;
    FileSector mark_in, mark_out;
};

// One GOP line as read back: where its I picture lies and the values of its
// pictures in display order (field_flags, with 0x10 on the pictures this GOP
// decodes alone in the current variant).
struct ProjectGop {
    int file = 0;
    std::int64_t sector = 0;
    std::vector<std::uint8_t> values;
};

// The GOP lines of a project file's text (after its header), checked: each
// "7 FILE SECTOR VALUE..." with a file the header lists, values the variant
// writes, and the last line ending in " 9". False with *error saying why.
bool parse_gop_lines(const std::string& text, const ProjectFile& header, std::vector<ProjectGop>* gops,
                     std::string* error);
// The whole project file read and parsed with its GOP lines (up to
// PROJECT_GOP_READ_LIMIT bytes: some 300,000 GOPs, forty hours of DVD video;
// a GOP line holds at most the 499 pictures the bookkeeping records); false
// with *error saying why.
constexpr std::size_t PROJECT_GOP_READ_LIMIT = std::size_t(16) << 20;
bool read_project_gops(const std::string& path, ProjectFile* header, std::vector<ProjectGop>* gops, std::string* error);
// Its first half: the file's text (within the same limit) and its header
// parsed, for parse_gop_lines to take up.
bool read_project_header(const std::string& path, std::string* text, ProjectFile* header, std::string* error);

// Parses and checks a project file's text; false with *error saying why.
// Checks what the text alone can tell (the files' sizes are checked by
// load_project): header "KestrelMFCProjectFile" or "KestrelProjectFile",
// 1 ... 256 files, paths of 1 ... 259 characters exactly as long as their
// length says, Stream_Type 0 or 1, the settings inside what the commands and
// dialogs set, and a Location whose files are listed and whose mark in comes
// before its mark out. Lines end in "\n" or "\r\n".
bool parse_project_text(const std::string& text, ProjectFile* out, std::string* error);
// Load Project up to the settings: stops and waits for a run, closes the
// inputs, reads the file, opens its files and measures the set, takes its
// stream type and picture filters. The caller applies the settings it holds
// (the front end writes them) and then starts the set's first run with
// start_loaded_project. False, with the reason shown and an empty set, when
// the file or one of its inputs cannot be read.
bool load_project(const std::string& path, ProjectFile* loaded);
// The marks of the loaded project and the first run of its set.
void start_loaded_project(const ProjectFile& loaded);
