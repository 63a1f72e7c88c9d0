#include "input/bitstream.h"

#include <cstring>

#include "input/demux.h"

BitReader bits;

namespace {

// The terminator pattern: sequence_end_code over and over.
void fill_with_end_codes() {
    for (int i = 0; i < SECTOR_SIZE; i += 4) {
        bits.buffer[i] = 0;
        bits.buffer[i + 1] = 0;
        bits.buffer[i + 2] = 1;
        bits.buffer[i + 3] = 0xB7;
    }
    bits.byte_count = SECTOR_SIZE;
}

// Reads one sector of the current file into the buffer, switching files on a
// short read.
void read_sector() {
    ++bits.sectors_read;
    const int ended_before = file_set.end_of_data;
    if (ended_before) {
        ++bits.refills_after_end;
        const int last = file_set.count - 1;
        const std::int64_t last_size = last >= 0 ? file_set.sizes[last] : 0;
        if (bits.exhausted || bits.refills_after_end > last_size / SECTOR_SIZE + 2) {
            bits.exhausted = true;
            fill_with_end_codes();
            return;
        }
    }
    bits.byte_count = read_file(file_set.current, bits.buffer, SECTOR_SIZE);
    const int bytes = bits.byte_count;
    if (bytes < SECTOR_SIZE) switch_to_next_file(bytes);
    if (!ended_before && file_set.end_of_data) {
        bits.end_sector = bits.sectors_read;
        bits.end_bytes = bytes;
    }
}

}  // namespace

bool at_end_of_input() {
    if (!file_set.end_of_data) return false;
    if (bits.end_sector < 0) return true;
    // The prefix is the first byte not yet consumed: behind it in the window
    // are the rest of the current word and the next word.
    std::int64_t pos = bits.rd - bits.available / 8;
    std::int64_t sector = bits.sectors_read;
    if (pos < 0) {
        pos += SECTOR_SIZE;
        --sector;
    }
    return sector > bits.end_sector || (sector == bits.end_sector && pos >= bits.end_bytes);
}

namespace {

inline std::uint8_t ps_fetch_byte() {
    while (bits.rd >= bits.packet_end) next_video_packet();
    while (bits.rd >= SECTOR_SIZE) refill_by_offset();
    return bits.buffer[bits.rd++];
}

}  // namespace

void refill_by_offset() {
    read_sector();
    bits.rd -= SECTOR_SIZE;
    bits.packet_end -= SECTOR_SIZE;
}

void fill_buffer() {
    read_sector();
    bits.rd = 0;
    if (bits.program_stream) bits.packet_end -= SECTOR_SIZE;
    else bits.video_payload_count += bits.byte_count;
}

std::uint32_t fetch_next_word_slow() {
    if (bits.program_stream && bits.rd >= bits.packet_end - 4) {
        std::uint32_t w = ps_fetch_byte();
        w = (w << 8) | ps_fetch_byte();
        w = (w << 8) | ps_fetch_byte();
        w = (w << 8) | ps_fetch_byte();
        return w;
    }
    if (SECTOR_SIZE - bits.rd > 4) {
        const std::uint8_t* p = bits.buffer + bits.rd;
        bits.rd += 4;
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    }
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        if (bits.rd >= SECTOR_SIZE) fill_buffer();
        w = (w << 8) | bits.buffer[bits.rd++];
    }
    return w;
}

void init_bitstream() {
    bits.rd = SECTOR_SIZE;
    bits.packet_end = SECTOR_SIZE;
    bits.refills_after_end = 0;
    bits.exhausted = false;
    bits.sectors_read = 0;
    bits.end_sector = -1;
    bits.end_bytes = 0;
    if (bits.program_stream) {
        std::uint32_t w = ps_fetch_byte();
        w = (w << 8) | ps_fetch_byte();
        w = (w << 8) | ps_fetch_byte();
        w = (w << 8) | ps_fetch_byte();
        bits.window = std::uint64_t(w) << 32;
    } else {
        fill_buffer();
        const std::uint8_t* p = bits.buffer;
        bits.window = std::uint64_t((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                    (std::uint32_t(p[2]) << 8) | p[3])
                      << 32;
        bits.rd = 4;
    }
    bits.window |= fetch_next_word();
    bits.available = 64;
}
