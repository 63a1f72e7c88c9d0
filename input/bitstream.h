// The bitstream reader: sectors of the input set become a stream of bits,
// served from a 64-bit window kept in two 32-bit words. In program-stream mode
// only video payload reaches the window; the demultiplexer is asked for the
// next video packet whenever a payload is used up.
#pragma once

#include <cstdint>

#include "input/file_set.h"

struct BitReader {
    alignas(64) std::uint8_t buffer[SECTOR_SIZE];
    int byte_count = 0;         // bytes delivered by the last read into the buffer
    // Offsets into the buffer rather than pointers: the read pointer may stand
    // beyond the buffer end by up to a packet's length in program-stream mode.
    std::int64_t rd = SECTOR_SIZE;
    std::int64_t packet_end = SECTOR_SIZE;
    std::uint32_t current_word = 0;
    std::uint32_t next_word = 0;
    int bits_left = 32;         // unread bits of current_word, 1 ... 32
    int program_stream = 0;
    std::int64_t video_payload_count = 0;
    // Refills since the end of the input was reached. Once the last file has
    // been reread whole, the reader delivers sequence-end codes instead of
    // data, so that any search for a start code ends whatever the input holds.
    std::int64_t refills_after_end = 0;
    bool exhausted = false;
    // Where the real data of the input ends: the sector read (counted since
    // init_bitstream) that met the end, and the bytes of it that are data.
    std::int64_t sectors_read = 0;
    std::int64_t end_sector = -1;
    int end_bytes = 0;
};

extern BitReader bits;

void init_bitstream();
// At a start-code prefix: true once the input has ended and the prefix lies
// beyond its real data, so that pictures in the last part of a sector are
// not lost while the bytes refilled from the start of the last file are
// never taken for more stream.
bool at_end_of_input();
void fill_buffer();
// Reads the next sector and moves the read pointer and the packet end back by
// a sector, keeping the read pointer's offset past the old end.
void refill_by_offset();
// The word fetch: the slow path of the bit operations.
void fetch_next_word();

inline std::uint32_t low_bits(std::uint32_t v, int n) { return n >= 32 ? v : v & ((1u << n) - 1u); }

inline std::uint32_t peek_bits(int n) {
    const int b = bits.bits_left;
    if (n <= b) return (bits.current_word << (32 - b)) >> (32 - n);
    const int d = n - b;
    return (low_bits(bits.current_word, b) << d) | (bits.next_word >> (32 - d));
}

inline std::uint32_t read_bits(int n) {
    const int b = bits.bits_left;
    if (n < b) {
        std::uint32_t v = (bits.current_word << (32 - b)) >> (32 - n);
        bits.bits_left = b - n;
        return v;
    }
    std::uint32_t v = low_bits(bits.current_word, b);
    const int d = n - b;
    if (d > 0) v = (v << d) | (bits.next_word >> (32 - d));
    bits.current_word = bits.next_word;
    bits.bits_left = 32 - d;
    fetch_next_word();
    return v;
}

inline void skip_bits(int n) {
    const int b = bits.bits_left;
    if (n < b) {
        bits.bits_left = b - n;
        return;
    }
    bits.current_word = bits.next_word;
    bits.bits_left = b + 32 - n;
    fetch_next_word();
}

inline void byte_align() {
    const int b = bits.bits_left;
    const int r = b % 8;
    if (r < b) {
        bits.bits_left = b - r;
        return;
    }
    bits.current_word = bits.next_word;
    bits.bits_left = 32;
    fetch_next_word();
}

// The bit window in local variables, for inner loops that read many codes:
// the compiler keeps it in registers. Load it, read through it, and store it
// back before anything else touches the reader.
struct BitWindow {
    std::uint32_t cur, next;
    int left;

    BitWindow() : cur(bits.current_word), next(bits.next_word), left(bits.bits_left) {}
    void store() const {
        bits.current_word = cur;
        bits.next_word = next;
        bits.bits_left = left;
    }
    std::uint32_t peek(int n) const {
        if (n <= left) return (cur << (32 - left)) >> (32 - n);
        const int d = n - left;
        return (low_bits(cur, left) << d) | (next >> (32 - d));
    }
    void advance() {
        cur = next;
        fetch_next_word();
        next = bits.next_word;
    }
    void skip(int n) {
        if (n < left) {
            left -= n;
            return;
        }
        left = left + 32 - n;
        advance();
    }
    std::uint32_t read(int n) {
        if (n < left) {
            const std::uint32_t v = (cur << (32 - left)) >> (32 - n);
            left -= n;
            return v;
        }
        std::uint32_t v = low_bits(cur, left);
        const int d = n - left;
        if (d > 0) v = (v << d) | (next >> (32 - d));
        left = 32 - d;
        advance();
        return v;
    }
};

inline void next_start_code() {
    byte_align();
    while (peek_bits(24) != 0x000001) skip_bits(8);
}
