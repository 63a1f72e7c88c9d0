#include "input/bitstream.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "input/demux.h"

BitReader bits;

namespace {

// The terminator pattern: sequence_end_code over and over, from byte `from`
// of the buffer on.
void fill_with_end_codes(int from = 0) {
    static const std::uint8_t code[4] = {0, 0, 1, 0xB7};
    for (int i = from; i < SECTOR_SIZE; ++i) bits.buffer[i] = code[(i - from) % 4];
    if (from == 0) bits.byte_count = SECTOR_SIZE;
}

// Reads one sector of the current file into the buffer, switching files on a
// short read.
void read_sector() {
    ++bits.sectors_read;
    const int ended_before = file_set.end_of_data;
    if (ended_before) {
        // Past the data only sequence-end codes: what the file switch reread
        // of the last file is never taken for stream, by the header search
        // or by a picture's slices.
        ++bits.refills_after_end;
        bits.exhausted = true;
        fill_with_end_codes();
        return;
    }
    bits.byte_count = read_file(file_set.current, bits.buffer, SECTOR_SIZE);
    const int bytes = bits.byte_count;
    const int data = bytes < SECTOR_SIZE ? switch_to_next_file(bytes) : SECTOR_SIZE;
    if (!ended_before && file_set.end_of_data) {
        bits.end_sector = bits.sectors_read;
        bits.end_bytes = data;
        fill_with_end_codes(data);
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

void reset_bitstream() {
    bits.byte_count = 0;
    bits.rd = bits.packet_end = SECTOR_SIZE;
    bits.window = 0;
    bits.available = 64;
    bits.program_stream = 0;
    bits.video_payload_count = 0;
    bits.refills_after_end = 0;
    bits.exhausted = false;
    bits.sectors_read = 0;
    bits.end_sector = -1;
    bits.end_bytes = 0;
}

void set_program_stream_mode(int on) { bits.program_stream = on; }

std::int64_t take_video_payload_count() {
    const std::int64_t count = bits.video_payload_count;
    bits.video_payload_count = 0;
    return count;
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
        bits.window =
            std::uint64_t((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3])
            << 32;
        bits.rd = 4;
    }
    bits.window |= fetch_next_word();
    bits.available = 64;
}

std::size_t find_start_code_prefix_portable(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    std::size_t i = 0;
    // Eight positions at a time: lane j of a | b is 0 only where p[i + j] and
    // p[i + j + 1] both are. The zero-lane test has no misses (it may flag
    // lanes above a real zero), and flagged words are checked byte by byte.
    for (; i + 10 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 1, 8);
        const std::uint64_t x = a | b;
        if (((x - ones) & ~x & highs) == 0) continue;
        for (std::size_t j = i; j < i + 8; ++j)
            if (p[j] == 0 && p[j + 1] == 0 && p[j + 2] == 1) return j;
    }
    for (; i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    return n;
}

const BitstreamKernels bitstream_kernels_scalar = {find_start_code_prefix_portable};
BitstreamKernels bitstream_kernels = bitstream_kernels_scalar;

void select_bitstream_kernels(const platform::CpuFeatures& cpu) {
    if (cpu.avx2 && bitstream_kernels_avx2.find_start_code_prefix) bitstream_kernels = bitstream_kernels_avx2;
    else if (cpu.sse2 && bitstream_kernels_sse2.find_start_code_prefix) bitstream_kernels = bitstream_kernels_sse2;
    else bitstream_kernels = bitstream_kernels_scalar;
}

namespace {

inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// End of the bytes from rd on that the word fetches take straight from the
// buffer without a refill or a packet change: the sector's end, in
// program-stream mode the packet's if that comes first.
inline std::int64_t run_end() {
    return bits.program_stream && bits.packet_end < SECTOR_SIZE ? bits.packet_end : SECTOR_SIZE;
}

// Shortest run worth a search; any shorter one is gone through byte by byte.
constexpr std::int64_t MIN_RUN = 32;

// At a byte boundary with a run of at least MIN_RUN bytes from rd on: true
// where the window's bytes are the ones in the buffer just before rd, so that
// the search can go on in the buffer from the window's first byte.
inline bool window_in_buffer(std::int64_t rd, int available) {
    return rd >= available / 8 &&
        (load_be64(bits.buffer + rd - available / 8) >> (64 - available) << (64 - available)) == bits.window;
}

// Consumes n bytes from the window's first on, where window_in_buffer holds
// and the words fetched for them lie in the run: n bytes (n a multiple of 4)
// consumed leave `available` as it was, rd moved on by n and the window
// holding the bytes before the new rd, with no other change; the last n mod
// 4 go through the window.
inline void consume_in_buffer(std::int64_t rd, int available, std::size_t n) {
    const std::int64_t new_rd = rd + static_cast<std::int64_t>(n & ~std::size_t(3));
    bits.rd = new_rd;
    bits.window =
        (new_rd >= 8 ? load_be64(bits.buffer + new_rd - 8) << (64 - available)
                     : load_be64(bits.buffer + new_rd - available / 8) >> (64 - available) << (64 - available));
    if (n & 3) skip_bits(8 * static_cast<int>(n & 3));
}

// The copy: bytes written over the front of the vector, and cut to their
// number at the end. It is grown only where they need more than the last
// gather left it, by what they need and a few kilobytes (growing zeroes the
// new bytes, and std::vector's capacity grows by doubling anyway). Its
// capacity is kept from call to call.
class GatherOutput {
public:
    // Writing from byte `size` on (what is before it stays).
    explicit GatherOutput(std::vector<std::uint8_t>& v, std::size_t size = 0,
                          const SliceGather::Watch* watch = nullptr)
        : v_(v), size_(size), watch_(watch) {}
    std::size_t size() const { return size_; }
    const SliceGather::Watch* watch() const { return watch_; }
    void put(const std::uint8_t* p, std::size_t n) {
        std::memcpy(room(n), p, n);
        size_ += n;
    }
    // The first n bytes of w, from its top.
    void put_bytes(std::uint32_t w, int n) {
        std::uint8_t* p = room(4);
        p[0] = static_cast<std::uint8_t>(w >> 24);
        p[1] = static_cast<std::uint8_t>(w >> 16);
        p[2] = static_cast<std::uint8_t>(w >> 8);
        p[3] = static_cast<std::uint8_t>(w);
        size_ += static_cast<std::size_t>(n);
    }
    void finish() { v_.resize(size_); }

private:
    std::uint8_t* room(std::size_t n) {
        if (v_.size() - size_ < n) {
            if (watch_ && watch_->moving && v_.capacity() < size_ + n + 4096) watch_->moving(watch_->data);
            v_.resize(size_ + n + 4096);
        }
        return v_.data() + size_;
    }
    std::vector<std::uint8_t>& v_;
    std::size_t size_;
    const SliceGather::Watch* watch_;
};

// Copies and consumes slice data, and slice start codes with their data,
// the last byte consumed being a slice start code's: up to a start-code
// prefix (true; its code is not consumed) or to the stop point of the cap
// (false). The reader stands at a byte boundary throughout.
//
// Where the window's bytes are the ones in the buffer just before rd and a
// run follows, the bytes from the window's first on are searched and copied
// in the buffer, and consumed by moving on whole words (consume_in_buffer).
// Elsewhere the ordinary operations go through the window and do the refills
// and packet changes.
bool copy_slices(GatherOutput& out, std::vector<std::uint32_t>& starts, std::size_t cap,
                 const SliceGather::Watch* watch = nullptr) {
    bool last_nonzero = true;
    for (;;) {
        if (last_nonzero && out.size() >= cap) return false;
        const std::int64_t rd = bits.rd;
        const std::int64_t end = run_end();
        const int available = bits.available;
        // (At least 8 bytes readable from the window's first.)
        if (end - rd >= MIN_RUN && window_in_buffer(rd, available)) {
            const std::uint8_t* base = bits.buffer + rd - available / 8;
            // Prefixes beginning before c have their start code in the run,
            // and the bytes before c can be consumed by whole words.
            const std::size_t c = static_cast<std::size_t>(end - rd) & ~std::size_t(3);
            const std::size_t at = out.size();  // where base[0] goes
            std::size_t pos = 0;                // bytes of base taken
            bool stop = false, prefix = false;
            for (;;) {
                if (last_nonzero && at + pos >= cap) {
                    stop = true;
                    break;
                }
                if (pos >= c) break;
                const std::size_t q = pos + bitstream_kernels.find_start_code_prefix(base + pos, c + 2 - pos);
                const std::size_t data_end = std::min(q, c);
                if (at + data_end >= cap) {
                    std::size_t j = cap > at + pos ? cap - at - 1 : pos;
                    while (j < data_end && base[j] == 0) ++j;
                    if (j < data_end) {
                        pos = j + 1;
                        stop = true;
                        break;
                    }
                }
                if (q >= c) {
                    pos = c;
                    last_nonzero = base[c - 1] != 0;
                    break;
                }
                const std::uint8_t id = base[q + 3];
                if (id == 0 || id > 0xAF) {
                    pos = q;
                    prefix = true;
                    break;
                }
                starts.push_back(static_cast<std::uint32_t>(at + q));
                pos = q + 4;
                last_nonzero = true;
            }
            out.put(base, pos);
            consume_in_buffer(rd, available, pos);
            if (watch && watch->progress) watch->progress(watch->data, out.size());
            if (stop) return false;
            if (prefix) return true;
            continue;
        }
        // Elsewhere through the window: by a word where none of its bytes
        // begins a pair of zeros (the window has at least five), else as
        // the start-code search goes, by as many bytes as cannot begin a
        // prefix; one at a time near the cap.
        const std::uint32_t word = static_cast<std::uint32_t>(bits.window >> 32);
        if (word >> 8 == 0x000001) return true;
        int n = 1;
        if (out.size() + 4 < cap) {
            const std::uint32_t pairs = word | static_cast<std::uint32_t>(bits.window >> 24);
            if (((pairs - 0x01010101u) & ~pairs & 0x80808080u) == 0) n = 4;
            else if (word & 0xFF00) n = 3;
            else if (word & 0xFF0000) n = 2;
        }
        out.put_bytes(word, n);
        skip_bits(8 * n);
        last_nonzero = (word >> (32 - 8 * n) & 0xFF) != 0;
    }
}

}  // namespace

void skip_to_start_code(bool past_slices) {
    for (;;) {
        const std::int64_t rd = bits.rd;
        const std::int64_t end = run_end();
        const int available = bits.available;
        if (end - rd >= MIN_RUN && window_in_buffer(rd, available)) {
            // Prefixes beginning before c have their start code in the run,
            // and the bytes before c can be consumed by whole words (up to
            // c + 3: the last ones go through the window).
            const std::uint8_t* base = bits.buffer + rd - available / 8;
            const std::size_t c = static_cast<std::size_t>(end - rd) & ~std::size_t(3);
            // The end of the input is not reached inside a run.
            const bool skip_slices = past_slices && !file_set.end_of_data;
            std::size_t pos = 0;
            bool found = false;
            while (pos < c) {
                const std::size_t q = pos + bitstream_kernels.find_start_code_prefix(base + pos, c + 2 - pos);
                if (q >= c) {
                    pos = c;
                    break;
                }
                if (!skip_slices || !is_slice_code(base[q + 3])) {
                    pos = q;
                    found = true;
                    break;
                }
                pos = q + 4;
            }
            consume_in_buffer(rd, available, pos);
            if (found) return;
            continue;
        }
        // Elsewhere (near the run's end, after a refill or a packet change)
        // through the window: on by as many bytes as cannot begin a prefix.
        // Of three bytes b0 b1 b2 that are not a prefix, a b2 other than 0
        // rules out a prefix at all three positions, and b1 other than 0 with
        // b2 = 0 rules out the first two.
        const std::uint32_t v = peek_bits(24);
        if (v == 0x000001) {
            if (!past_slices || file_set.end_of_data || !is_slice_code(peek_bits(32) & 0xFF)) return;
            skip_bits(32);
            continue;
        }
        skip_bits((v & 0xFF) ? 24 : (v & 0xFF00) ? 16 : 8);
    }
}

namespace {

// The gathering from a start-code prefix on (the reader stands at it).
void gather_from_prefix(GatherOutput& out, SliceGather& g, std::size_t cap) {
    for (;;) {
        const std::uint32_t code = peek_bits(32);
        out.put_bytes(code, 4);
        const std::uint32_t id = code & 0xFF;
        if (id == 0 || id > 0xAF) {
            g.terminated = true;
            break;
        }
        g.starts.push_back(static_cast<std::uint32_t>(out.size() - 4));
        skip_bits(32);
        if (!copy_slices(out, g.starts, cap, out.watch())) break;
    }
    g.valid = out.size();
    for (std::size_t i = 0; i < GATHER_PADDING; i += 4) out.put_bytes(0x000001B7, 4);
    out.finish();
}

}  // namespace

void gather_slices(SliceGather& g, std::size_t cap) {
    GatherOutput out(g.bytes, 0, &g.watch);
    g.starts.clear();
    g.terminated = false;
    next_start_code();
    gather_from_prefix(out, g, cap);
}

void gather_on(SliceGather& g, std::size_t cap) {
    GatherOutput out(g.bytes, g.terminated ? g.valid - 4 : g.valid);
    if (g.terminated) {
        // The first byte of the terminating start code, now slice data: a
        // prefix that begins inside the code is found.
        g.terminated = false;
        out.put_bytes(peek_bits(8) << 24, 1);
        skip_bits(8);
    }
    if (copy_slices(out, g.starts, std::max(cap, out.size() + 1))) {
        gather_from_prefix(out, g, cap);
        return;
    }
    g.valid = out.size();
    for (std::size_t i = 0; i < GATHER_PADDING; i += 4) out.put_bytes(0x000001B7, 4);
    out.finish();
}
