// TEMPORARY slow reference
#include <cstdlib>
#include <cstdio>
#include "input/bitstream.h"

// Copies a run of slices, start codes 01 to AF, into one buffer and records where each begins,
// until another start code or the cap ends the run. The ending code is only peeked, so it stays in
// the stream, yet its four bytes are stored and counted in valid.
void gather_slices(SliceGather& g, std::size_t cap) {
    g.bytes.clear();
    g.starts.clear();
    g.terminated = false;
    next_start_code();
    for (;;) {
        const std::uint32_t code = peek_bits(32);
        const std::uint32_t c = code & 0xFF;
        if (c < 0x01 || c > 0xAF) {
            for (int i = 3; i >= 0; --i) g.bytes.push_back(static_cast<std::uint8_t>(code >> (8 * i)));
            g.valid = g.bytes.size();
            g.terminated = true;
            break;
        }
        g.starts.push_back(static_cast<std::uint32_t>(g.bytes.size()));
        for (int i = 0; i < 4; ++i) g.bytes.push_back(static_cast<std::uint8_t>(read_bits(8)));
        bool capped = false;
        for (;;) {
            if (peek_bits(24) == 1) break;
            const std::uint8_t b = static_cast<std::uint8_t>(read_bits(8));
            g.bytes.push_back(b);
            const std::size_t n = g.bytes.size();
            // The cut waits for a non-zero byte that does not complete 00 00 01, so the data can
            // run somewhat past cap.
            if (n >= cap && b != 0 && !(b == 1 && n >= 3 && g.bytes[n - 2] == 0 && g.bytes[n - 3] == 0)) {
                capped = true;
                break;
            }
        }
        if (capped) {
            g.valid = g.bytes.size();
            break;
        }
    }
    // These bytes lie beyond valid.
    for (std::size_t i = 0; i < GATHER_PADDING; i += 4)
        for (std::uint8_t b : {0, 0, 1, 0xB7}) g.bytes.push_back(b);
}
void push_back_input(const std::uint8_t*, std::size_t n) {
    if (n) { std::fprintf(stderr, "push_back_input not yet\n"); std::abort(); }
}
void end_push_back() {}
