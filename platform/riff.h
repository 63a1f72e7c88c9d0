// The RIFF chunk reader: a RIFF file's form and the chunks inside it, found
// by their ids, with their sizes and the offsets of their data. Whatever
// sizes a damaged file claims, the walk stays inside the form and the file,
// and a read never goes past the file's end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

struct RiffChunk {
    char id[4] = {};
    std::uint32_t size = 0;        // as the chunk's header claims it
    std::int64_t data_offset = 0;  // of its first data byte in the file
};

class RiffReader {
public:
    RiffReader() = default;
    RiffReader(const RiffReader&) = delete;
    RiffReader& operator=(const RiffReader&) = delete;
    ~RiffReader() { close(); }

    // Opens the file for reading, buffered; false when it cannot be opened.
    bool open(const std::string& path);
    void close();
    std::int64_t file_length() const { return length_; }

    // The "RIFF" form at the file's start with this form type ("WAVE");
    // its chunks are walked from its first one. The form ends where its size
    // says or where the file ends, whichever comes first.
    bool descend_form(const char* type);
    // The next chunk with this id from the current position inside the form,
    // the chunks before it skipped (with their pad bytes); the position is
    // left at its data. False when the form ends first.
    bool find_chunk(const char* id, RiffChunk* chunk);
    // The walk again from the form's first chunk.
    void rewind_form() { position_ = form_start_; }
    // Up to n bytes of the chunk's data from its start, no more than the
    // chunk claims and the file holds; returns the count read.
    std::size_t read(const RiffChunk& chunk, void* data, std::size_t n);
    // Past the chunk and its pad byte: the next find goes on from there.
    void ascend(const RiffChunk& chunk);

private:
    std::FILE* file_ = nullptr;
    std::int64_t length_ = 0;
    std::int64_t form_start_ = 0, form_end_ = 0;
    std::int64_t position_ = 0;
};

}  // namespace platform
