// The bitstream reader: sectors of the input set become a stream of bits,
// served from a 64-bit window. In program-stream mode only video payload
// reaches the window; the demultiplexer is asked for the next video packet
// whenever a payload is used up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "input/file_set.h"
#include "platform/cpu.h"

struct BitReader {
    alignas(64) std::uint8_t buffer[SECTOR_SIZE];
    int byte_count = 0;  // bytes delivered by the last read into the buffer
    // Offsets into the buffer rather than pointers: the read pointer may stand
    // beyond the buffer end by up to a packet's length in program-stream mode.
    std::int64_t rd = SECTOR_SIZE;
    std::int64_t packet_end = SECTOR_SIZE;
    // The unread bits, first bit at the top; below them zeros. 33 to 64 of
    // them between operations, so any peek of up to 32 bits is one shift.
    // The input is taken a 32-bit word at a time, as soon as 32 or fewer
    // bits are left.
    std::uint64_t window = 0;
    int available = 64;
    int program_stream = 0;
    std::int64_t video_payload_count = 0;
    // Refills since the end of the input was reached. From the end of the data
    // on, the reader delivers sequence-end codes (exhausted: whole sectors of
    // them), so that any search for a start code ends whatever the input holds.
    std::int64_t refills_after_end = 0;
    bool exhausted = false;
    // Where the real data of the input ends: the sector read (counted since
    // init_bitstream) that met the end, and the bytes of it that are data.
    std::int64_t sectors_read = 0;
    std::int64_t end_sector = -1;
    int end_bytes = 0;

    // Unread bits of the word being consumed, 1 ... 32; the word after it is
    // in the window too.
    int bits_left() const { return available - 32; }
};

extern BitReader bits;

void init_bitstream();
// The reader back to its start-up state (program-stream mode off).
void reset_bitstream();
// Program-stream mode: on once a pack header is seen before the first
// sequence header, off for a new set.
void set_program_stream_mode(int on);
// The video payload bytes delivered since the last call (the bit rate shown).
std::int64_t take_video_payload_count();
// At a start-code prefix: true once the input has ended and the prefix lies
// beyond its real data, so that pictures in the last part of a sector are
// not lost while the bytes refilled from the start of the last file are
// never taken for more stream.
bool at_end_of_input();
void fill_buffer();
// Reads the next sector and moves the read pointer and the packet end back by
// a sector, keeping the read pointer's offset past the old end.
void refill_by_offset();
// The next 32 bits of the input where they do not lie whole in the buffer
// and the current packet.
std::uint32_t fetch_next_word_slow();

// The next 32 bits of the input: the slow path of the bit operations, with
// its common case inline.
inline std::uint32_t fetch_next_word() {
    const std::int64_t rd = bits.rd;
    if (rd < SECTOR_SIZE - 4 && (!bits.program_stream || rd < bits.packet_end - 4)) {
        const std::uint8_t* p = bits.buffer + rd;
        bits.rd = rd + 4;
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    }
    return fetch_next_word_slow();
}

// The window with `available` bits after n more were consumed: topped up by
// a word when 32 or fewer are left.
inline void consume_bits(std::uint64_t& window, int& available, int n) {
    window <<= n;
    available -= n;
    if (available <= 32) {
        window |= std::uint64_t(fetch_next_word()) << (32 - available);
        available += 32;
    }
}

// n from 1 to 32.
inline std::uint32_t peek_bits(int n) { return static_cast<std::uint32_t>(bits.window >> (64 - n)); }

inline void skip_bits(int n) { consume_bits(bits.window, bits.available, n); }

inline std::uint32_t read_bits(int n) {
    const std::uint32_t v = peek_bits(n);
    skip_bits(n);
    return v;
}

inline void byte_align() {
    const int r = bits.available % 8;
    if (r) skip_bits(r);
}

// The bit window in local variables, for inner loops that read many codes:
// the compiler keeps it in registers. Load it, read through it, and store it
// back before anything else touches the reader.
struct BitWindow {
    std::uint64_t window;
    int available;

    BitWindow() : window(bits.window), available(bits.available) {}
    void store() const {
        bits.window = window;
        bits.available = available;
    }
    std::uint32_t peek(int n) const { return static_cast<std::uint32_t>(window >> (64 - n)); }
    void skip(int n) { consume_bits(window, available, n); }
    std::uint32_t read(int n) {
        const std::uint32_t v = peek(n);
        skip(n);
        return v;
    }
};

// Byte-aligned start of the next start code: where a byte-by-byte search
// stops, with the reader in the state that search leaves (the refills, packet
// changes and audio hand-overs on the way are the same, in the same order).
// past_slices: on past every slice start code (prefix and a code byte 0x01 to
// 0xAF, all 32 bits consumed) as long as the input has not ended, as a
// search that stops at each one and is then begun again after it would.
void skip_to_start_code(bool past_slices);
inline bool is_slice_code(std::uint32_t code_byte) { return code_byte - 1 < 0xAF; }
inline void next_start_code() {
    byte_align();
    if (peek_bits(24) != 0x000001) skip_to_start_code(false);
}
// The next start code that is not a slice's (any start code once the input
// has ended: the end is seen at a start code).
inline void next_start_code_past_slices() {
    byte_align();
    const std::uint32_t code = peek_bits(32);
    if (code >> 8 != 0x000001 || (is_slice_code(code & 0xFF) && !file_set.end_of_data)) skip_to_start_code(true);
}

// A picture's slices copied out of the input: from the first start code on,
// up to the first start code that is not a slice's.
struct SliceGather {
    // `valid` bytes of input, then GATHER_PADDING bytes of 00 00 01 B7 repeated.
    std::vector<std::uint8_t> bytes;
    // Offsets of the slice start codes (prefix 00 00 01 and a code byte
    // 0x01..0xAF), ascending.
    std::vector<std::uint32_t> starts;
    std::size_t valid = 0;
    bool terminated = false;
    // Told how gather_slices goes, for a reader of the copy on another
    // thread: `progress` whenever more bytes are copied, with how many in
    // all (they and the starts before them stay as they are); `moving`
    // before the bytes' storage grows elsewhere, which makes every pointer
    // into it stale. Neither may touch the gathering.
    struct Watch {
        void (*progress)(void* data, std::size_t copied) = nullptr;
        void (*moving)(void* data) = nullptr;
        void* data = nullptr;
    } watch;
};
constexpr std::size_t GATHER_PADDING = 16;

// Aligns to a byte, finds the next start-code prefix as next_start_code does
// and copies from there: every slice start code with the slice data after
// it, up to the next start-code prefix. At the first start code that is not
// a slice's, its four bytes are copied but not consumed (the reader stands at
// its prefix, as next_start_code leaves it) and the gather is terminated.
// Once `cap` bytes or more are copied, it stops instead after the first
// consumed byte that is not 0 (no prefix then lies across or ends at the stop
// point, and the point right after a slice start code counts too): not
// terminated, the reader stands right after that byte. `valid` counts the
// bytes copied (a terminating start code included); the capacity of the
// vectors is kept from call to call.
void gather_slices(SliceGather& g, std::size_t cap);
// Goes on with a gathering where it stopped, the bytes gathered so far kept:
// past its terminating start code, which becomes slice data (the reader
// moves on by one byte, so that a prefix beginning inside the code is found
// too), or from the cap's stop point; up to the next start code that is not
// a slice's or until `cap` bytes in all are copied, as gather_slices stops.
void gather_on(SliceGather& g, std::size_t cap);

// The start-code prefix search, chosen once from the processor probe; the
// packed forms give exactly their portable twin's results.
struct BitstreamKernels {
    // Offset of the first start-code prefix (00 00 01) lying whole in p[0, n),
    // or n when there is none.
    std::size_t (*find_start_code_prefix)(const std::uint8_t* p, std::size_t n);
};

// The twins until engine_init chooses.
extern BitstreamKernels bitstream_kernels;
extern const BitstreamKernels bitstream_kernels_scalar;
extern const BitstreamKernels bitstream_kernels_sse2;  // null where SSE2 is not built
extern const BitstreamKernels bitstream_kernels_avx2;  // null where AVX2 is not built
// AVX2 where the processor and the system have it, else SSE2, else the twin.
void select_bitstream_kernels(const platform::CpuFeatures& cpu);
std::size_t find_start_code_prefix_portable(const std::uint8_t* p, std::size_t n);
