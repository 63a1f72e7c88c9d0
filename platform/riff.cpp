/*
 * Walks the chunks of a RIFF file on disk, reading headers and only the data asked for. Call open,
 * then descend_form, then find_chunk as often as needed; until the form is entered its end is 0
 * and no chunk is found. The searches share one cursor, which a match leaves at the start of the
 * chunk's data, so ascend must follow to carry on behind it. Reading data does not move that
 * cursor.
 */
#include "platform/riff.h"

#include <algorithm>
#include <cstring>

#include "platform/file.h"

namespace platform {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    // The top byte is widened first, as 0x80 or more shifted by 24 would not fit an int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

bool RiffReader::open(const std::string& path) {
    close();
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) return false;
    length_ = std::max<std::int64_t>(platform::file_length(file_), 0);
    form_start_ = form_end_ = position_ = 0;
    return true;
}

void RiffReader::close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    length_ = 0;
}

bool RiffReader::descend_form(const char* type) {
    std::uint8_t head[12];
    if (!file_ || std::fseek(file_, 0, SEEK_SET) != 0 || std::fread(head, 1, 12, file_) != 12) return false;
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, type, 4) != 0) return false;
    form_start_ = position_ = 12;
    // The stored size counts from byte 8. In a 500-byte file a size of 1000 gives 500, not 1008.
    form_end_ = std::min<std::int64_t>(8 + std::int64_t{le32(head + 4)}, length_);
    return true;
}

bool RiffReader::find_chunk(const char* id, RiffChunk* chunk) {
    if (!file_) return false;
    while (position_ + 8 <= form_end_) {
        std::uint8_t head[8];
        if (std::fseek(file_, static_cast<long>(position_), SEEK_SET) != 0 || std::fread(head, 1, 8, file_) != 8)
            return false;
        RiffChunk c;
        std::memcpy(c.id, head, 4);
        c.size = le32(head + 4);
        c.data_offset = position_ + 8;
        if (std::memcmp(c.id, id, 4) == 0) {
            *chunk = c;
            position_ = c.data_offset;
            return true;
        }
        // No match: skip the body and try the next header.
        ascend(c);
    }
    return false;
}

std::size_t RiffReader::read(const RiffChunk& chunk, void* data, std::size_t n) {
    if (!file_ || chunk.data_offset >= length_) return 0;
    // Cut at the end of the file: a 100-byte chunk with data at 460 of 500 yields at most 40.
    const std::int64_t available = std::min<std::int64_t>(chunk.size, length_ - chunk.data_offset);
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), available));
    if (std::fseek(file_, static_cast<long>(chunk.data_offset), SEEK_SET) != 0) return 0;
    return std::fread(data, 1, n, file_);
}

void RiffReader::ascend(const RiffChunk& chunk) {
    // Chunks are padded to even length: data at 20 with size 5 leads to 26.
    position_ = chunk.data_offset + std::int64_t{chunk.size} + (chunk.size & 1);
}

}  // namespace platform
