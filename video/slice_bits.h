// The reader the slice decoder reads from: a reader over a picture's slice
// data copied into memory, each decoding thread with its own. It serves bits
// from a 64-bit window with 33 to 64 bits in it between operations, so any
// peek of up to 32 bits is one shift. The count is kept as 32 minus the
// bits in the window, so that the test for a refill is the sign of the
// addition that counts the bits off, and the count is the new word's shift.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/bitstream.h"

// The bits of data in memory from `next` on: the state a reader over memory
// and its local copies share.
struct MemoryCursor {
    std::uint64_t window = 0;
    int missing = 32;  // 32 minus the bits in the window: -32 to -1 between operations
    const std::uint8_t* next = nullptr;  // the next word to load
    const std::uint8_t* last = nullptr;  // the last place a whole word can be loaded from

    // Past the data the reader delivers sequence-end codes, so that every
    // search for a start code ends.
    static constexpr std::uint32_t END_CODE = 0x000001B7u;
    std::uint32_t load() {
        if (next > last) return END_CODE;
        const std::uint8_t* p = next;
        next += 4;
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    }
    std::uint32_t peek(int n) const { return static_cast<std::uint32_t>(window >> (64 - n)); }
    void skip(int n) {
        window <<= n;
        missing += n;
        if (missing >= 0) {
            // The new word goes right below the 32 - missing bits left.
            window |= std::uint64_t(load()) << missing;
            missing -= 32;
        }
    }
    std::uint32_t read(int n) {
        const std::uint32_t v = peek(n);
        skip(n);
        return v;
    }
    // Bits consumed since `base`.
    std::uint64_t position_from(const std::uint8_t* base) const {
        return 8 * static_cast<std::uint64_t>(next - base) - static_cast<std::uint64_t>(32 - missing);
    }
};

struct MemoryBits : MemoryCursor {
    const std::uint8_t* base = nullptr;

    // Reading from byte `offset` of `size` bytes at `data`.
    void start(const std::uint8_t* data, std::size_t size, std::size_t offset) {
        base = data;
        last = size >= 4 ? data + size - 4 : data - 1;
        next = data + offset;
        const std::uint64_t hi = load();
        window = (hi << 32) | load();
        missing = 32 - 64;
    }
    // Bits consumed since the start of the data (not of the reading).
    std::uint64_t position() const { return position_from(base); }

    // A local copy, which the compiler keeps in registers: handed back
    // before a call that reads through the reader itself and taken up again
    // after it. The end of the data (`last`) never changes, so only the rest
    // goes to and fro.
    struct Window : MemoryCursor {
        explicit Window(const MemoryBits& r) : MemoryCursor(r) {}
        void store(MemoryBits& r) const {
            r.window = window;
            r.missing = missing;
            r.next = next;
        }
        void take(const MemoryBits& r) {
            window = r.window;
            missing = r.missing;
            next = r.next;
        }
    };
};
