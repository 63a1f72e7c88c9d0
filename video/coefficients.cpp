#include "video/coefficients.h"

#include "engine/worker.h"
#include "input/bitstream.h"
#include "video/headers.h"
#include "video/vlc.h"

const std::uint8_t scan_tables[2][64] = {
    {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
     41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
     30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63},
    {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
     4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
     52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63},
};

namespace {

inline const DctEntry* lookup(std::uint32_t c, bool first, bool table_one) {
    if (c >= 16384 && !table_one) return first ? &vlc.first[(c >> 12) - 4] : &vlc.next[(c >> 12) - 4];
    if (c >= 1024) return table_one ? &vlc.table0a[(c >> 8) - 4] : &vlc.table0[(c >> 8) - 4];
    if (c >= 512) return table_one ? &vlc.table1a[(c >> 6) - 8] : &vlc.table1[(c >> 6) - 8];
    if (c >= 256) return &vlc.table2[(c >> 4) - 16];
    if (c >= 128) return &vlc.table3[(c >> 3) - 16];
    if (c >= 64) return &vlc.table4[(c >> 2) - 16];
    if (c >= 32) return &vlc.table5[(c >> 1) - 16];
    if (c >= 16) return &vlc.table6[c - 16];
    return nullptr;
}

// The common short codes with their sign bit, looked up by the next 12
// bits in one step: run and level, the length with the sign, or 0 where the
// long path has to decide (long codes, escapes, no match).
struct FastCode {
    std::uint8_t run;     // DCT_EOB for end of block
    std::uint8_t level;
    std::uint8_t length;  // code and sign; 0: take the long path
    std::uint8_t sign;
};

enum FastMode { FAST_FIRST = 0, FAST_NEXT = 1, FAST_TABLE_ONE = 2 };

struct FastTables {
    FastCode code[3][4096];
    FastTables() {
        for (int mode = 0; mode < 3; ++mode)
            for (std::uint32_t v = 0; v < 4096; ++v) {
                FastCode f{0, 0, 0, 0};
                const DctEntry* e = lookup(v << 4, mode == FAST_FIRST, mode == FAST_TABLE_ONE);
                if (e && e->length != 0) {
                    if (e->run == DCT_EOB && e->length <= 12) {
                        f = FastCode{DCT_EOB, 0, e->length, 0};
                    } else if (e->run < DCT_EOB && e->length + 1 <= 12) {
                        const std::uint8_t sign = static_cast<std::uint8_t>((v >> (11 - e->length)) & 1);
                        f = FastCode{e->run, e->level, static_cast<std::uint8_t>(e->length + 1), sign};
                    }
                }
                code[mode][v] = f;
            }
    }
};

// Built on first use, from the code tables.
const FastTables& fast_tables() {
    static const FastTables tables;
    return tables;
}

inline int decode_dc_difference(BitWindow& w, int component) {
    int size;
    const std::uint32_t p5 = w.peek(5);
    if (component == 0) {
        const VlcEntry& e = p5 < 31 ? vlc.dc_size_luma[p5 << 4] : vlc.dc_size_luma[w.peek(9)];
        size = e.value;
        w.skip(e.length);
    } else {
        const VlcEntry& e = p5 < 31 ? vlc.dc_size_chroma[p5 << 5] : vlc.dc_size_chroma[w.peek(10)];
        size = e.value;
        w.skip(e.length);
    }
    if (size == 0) return 0;
    const int v = static_cast<int>(w.read(size));
    return (v >> (size - 1)) ? v : v - (1 << size) + 1;
}

}  // namespace

namespace {

// One loop for each kind of block, so that the choices made once per block
// are not made again for every coefficient.
template <bool INTRA, bool TABLE_ONE>
void decode_coefficients(std::int16_t* block, int component, int* dc_pred, const int* matrix) {
    const std::uint8_t* scan = scan_tables[video.alternate_scan & 1];
    const int qs = video.quantiser_scale;
    BitWindow w;
    int i;
    constexpr bool intra = INTRA;
    constexpr bool table_one = TABLE_ONE;
    if (intra) {
        *dc_pred += decode_dc_difference(w, component);
        block[0] = static_cast<std::int16_t>(*dc_pred << (3 - video.intra_dc_precision));
        i = 1;
    } else {
        i = 0;
    }
    const FastTables& fast = fast_tables();
    // Only the first coefficient of a non-intra block has its own table.
    constexpr int next_mode = table_one ? FAST_TABLE_ONE : FAST_NEXT;
    int mode = intra ? next_mode : FAST_FIRST;
    for (;;) {
        int level;
        int sign;
        const FastCode& f = fast.code[mode][w.peek(12)];
        if (f.length != 0) {
            w.skip(f.length);
            if (f.run == DCT_EOB) {
                w.store();
                return;
            }
            i += f.run;
            level = f.level;
            sign = f.sign;
        } else {
            const std::uint32_t c = w.peek(16);
            const DctEntry* e = lookup(c, mode == FAST_FIRST, table_one);
            if (!e || e->length == 0) {
                w.store();
                run.decode_status = 1;
                return;
            }
            if (e->run < DCT_EOB) {
                // The code and its sign bit in one read.
                const std::uint32_t v = w.read(e->length + 1);
                i += e->run;
                level = e->level;
                sign = static_cast<int>(v & 1);
            } else if (e->run == DCT_EOB) {
                w.skip(e->length);
                w.store();
                return;
            } else {
                w.skip(e->length);
                const std::uint32_t v = w.read(18);
                i += static_cast<int>(v >> 12);
                const int field = static_cast<int>(v & 0xFFF);
                sign = field >= 2048;
                level = sign ? 4096 - field : field;
            }
        }
        // A run past the last coefficient is a damaged block: nothing is
        // written outside it.
        if (i > 63) {
            w.store();
            run.decode_status = 1;
            return;
        }
        const int j = scan[i];
        int value = intra ? (level * matrix[j] * qs) >> 4 : ((2 * level + 1) * matrix[j] * qs) >> 5;
        if (sign) value = -value;
        block[j] = static_cast<std::int16_t>(value);
        ++i;
        mode = next_mode;
    }
}

}  // namespace

void decode_block_coefficients(std::int16_t* block, int intra, int component, int* dc_pred, const int* matrix) {
    if (!intra) decode_coefficients<false, false>(block, component, dc_pred, matrix);
    else if (video.intra_vlc_format) decode_coefficients<true, true>(block, component, dc_pred, matrix);
    else decode_coefficients<true, false>(block, component, dc_pred, matrix);
}
