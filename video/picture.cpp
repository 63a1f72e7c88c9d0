#include "video/picture.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "engine/info.h"
#include "engine/worker.h"
#include "idct/idct.h"
#include "input/bitstream.h"
#include "video/coefficients.h"
#include "video/slice_bits.h"
#include "video/motion.h"
#include "video/vlc.h"
#include "output/display.h"
#include "output/frame_output.h"
#include "platform/memory.h"
#include "video/headers.h"

FrameStores stores;
DecoderState decoder;
ReconstructionSettings reconstruction;
SliceStatistics slice_statistics;
BlockStore* block_store = nullptr;

namespace {

std::uint8_t* aligned_plane(std::size_t bytes) {
    // Rounded up to the alignment, and never empty, so every plane is a real
    // allocation even for a zero-sized picture.
    std::size_t size = (bytes + 63) / 64 * 64;
    if (size == 0) size = 64;
    return static_cast<std::uint8_t*>(std::aligned_alloc(64, size));
}

void free_store(FrameStore& s) {
    std::free(s.y);
    std::free(s.cb);
    std::free(s.cr);
    s = FrameStore{};
}

}  // namespace

bool picture_size_supported(int horizontal_size, int vertical_size) {
    return horizontal_size >= 1 && horizontal_size <= MAX_PICTURE_SIDE && vertical_size >= 1 &&
           vertical_size <= MAX_PICTURE_SIDE;
}

bool allocate_frame_stores() {
    stores.horizontal_size = video.horizontal_size;
    stores.vertical_size = video.vertical_size;
    stores.chroma_format = video.chroma_format;
    stores.mb_width = (video.horizontal_size + 15) / 16;
    stores.mb_height = video.progressive_sequence ? (video.vertical_size + 15) / 16 : 2 * ((video.vertical_size + 31) / 32);
    stores.coded_width = 16 * stores.mb_width;
    stores.coded_height = 16 * stores.mb_height;
    stores.chroma_width = video.chroma_format == 3 ? stores.coded_width : stores.coded_width / 2;
    stores.chroma_height = video.chroma_format == 1 ? stores.coded_height / 2 : stores.coded_height;
    static const int block_counts[4] = {0, 6, 8, 12};
    stores.block_count = block_counts[video.chroma_format & 3];

    const std::size_t w = static_cast<std::size_t>(stores.coded_width);
    const std::size_t h = static_cast<std::size_t>(stores.coded_height);
    const std::size_t luma = w * h;
    const std::size_t chroma = static_cast<std::size_t>(stores.chroma_width) * static_cast<std::size_t>(stores.chroma_height);
    FrameStore* order[3] = {&stores.backward, &stores.forward, &stores.auxiliary};
    for (FrameStore* s : order) s->y = aligned_plane(luma);
    for (FrameStore* s : order) s->cb = aligned_plane(chroma);
    for (FrameStore* s : order) s->cr = aligned_plane(chroma);
    stores.chroma422[0] = aligned_plane(luma / 2);
    stores.chroma422[1] = aligned_plane(luma / 2);
    stores.rgb = aligned_plane(3 * luma);
    stores.yuy2 = aligned_plane(2 * luma);
    stores.filtered_luma = aligned_plane(luma);

    bool ok = stores.chroma422[0] && stores.chroma422[1] && stores.rgb && stores.yuy2 && stores.filtered_luma;
    for (FrameStore* s : order) ok = ok && s->y && s->cb && s->cr;
    if (!ok) {
        release_frame_stores();
        return false;
    }
    // Fresh stores read as black rather than as whatever the heap held. The
    // stores and the RGB picture are written whole by every run that shows
    // one; their pages come in one call each rather than a fault per page.
    for (FrameStore* s : order) {
        platform::prefault(s->y, luma);
        platform::prefault(s->cb, chroma);
        platform::prefault(s->cr, chroma);
    }
    platform::prefault(stores.rgb, 3 * luma);
    for (FrameStore* s : order) {
        std::memset(s->y, 16, luma);
        std::memset(s->cb, 128, chroma);
        std::memset(s->cr, 128, chroma);
    }
    stores.target = stores.backward;
    stores.exist = 1;
    setup_overlay();
    return true;
}

void release_frame_stores() {
    free_store(stores.forward);
    free_store(stores.backward);
    free_store(stores.auxiliary);
    stores.target = FrameStore{};
    for (auto*& p : stores.chroma422) { std::free(p); p = nullptr; }
    std::free(stores.rgb);
    stores.rgb = nullptr;
    std::free(stores.yuy2);
    stores.yuy2 = nullptr;
    std::free(stores.filtered_luma);
    stores.filtered_luma = nullptr;
    stores.exist = 0;
}

namespace {

constexpr int MB_INTRA = 1, MB_PATTERN = 2, MB_BACKWARD = 4, MB_FORWARD = 8, MB_QUANT = 16;

const std::uint8_t non_linear_quantiser_scale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
                                                    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

inline int quantiser_scale_of(int code) {
    return video.q_scale_type ? non_linear_quantiser_scale[code] : 2 * code;
}

void add_block_scalar(std::uint8_t* dst, int stride, const std::int16_t* block) {
    for (int r = 0; r < 8; ++r, dst += stride, block += 8)
        for (int i = 0; i < 8; ++i) {
            const int v = dst[i] + block[i];
            dst[i] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
}

void store_block_scalar(std::uint8_t* dst, int stride, const std::int16_t* block) {
    for (int r = 0; r < 8; ++r, dst += stride, block += 8)
        for (int i = 0; i < 8; ++i) {
            const int v = block[i] + 128;
            dst[i] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
}

void clear_block_scalar(std::int16_t* block) {
    for (int i = 0; i < 64; ++i) block[i] = 0;
}

// Decodes macroblock_address_increment; status 4 on an invalid code.
template <class R>
int decode_address_increment(R& r, int& status) {
    int increment = 0;
    for (;;) {
        const std::uint32_t v = r.peek(11);
        if (v >= 1024) {
            r.skip(1);
            return increment + 1;
        }
        if (v < 24) {
            if (v == 8) {  // macroblock_escape
                r.skip(11);
                increment += 33;
                continue;
            }
            if (v == 15) {  // macroblock_stuffing
                r.skip(11);
                continue;
            }
            status = 4;
            return 1;
        }
        const VlcEntry& e = vlc.mb_address_increment[v];
        r.skip(e.length);
        return increment + e.value;
    }
}

// The cores this process may run on: two threads on one core would only
// take turns.
int usable_cores() {
    static const int cores = [] {
#if defined(__linux__)
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
#endif
        return static_cast<int>(std::thread::hardware_concurrency());
    }();
    return cores;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until done() holds. `word` is what another thread changes before
// done() can hold; `sleepers` counts the threads that want a wake-up. A spin
// of some tens of microseconds first: between two pictures the worker is
// mostly busy for less than that, and a sleeping thread takes long to wake.
constexpr int SPIN_US = 60;
template <class Done>
void wait_until(const std::atomic<std::uint32_t>& word, std::atomic<int>& sleepers, Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(SPIN_US);
    for (int spin = 1;; ++spin) {
        if (done()) return;
        cpu_relax();
        if (spin % 64 == 0 && std::chrono::steady_clock::now() > give_up) break;
    }
    for (;;) {
        const std::uint32_t seen = word.load(std::memory_order_acquire);
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        const bool ready = done();
        if (!ready) word.wait(seen, std::memory_order_acquire);
        sleepers.fetch_sub(1, std::memory_order_seq_cst);
        if (ready || done()) return;
    }
}

// Wakes the threads that sleep on word after it changed. With both sides
// sequentially consistent, either a sleeper sees the new value before it
// sleeps or the changer sees it counted.
inline void wake(std::atomic<std::uint32_t>& word, std::atomic<int>& sleepers) {
    if (sleepers.load(std::memory_order_seq_cst)) word.notify_all();
}

// Where each block of a macroblock goes, made once per picture: the plane,
// the offset from the macroblock's corner in it and the line step, for
// frame and for field DCT.
struct BlockPlacement {
    std::uint8_t* const* plane[12];  // &stores.target.y, .cb or .cr
    std::ptrdiff_t offset[2][12];
    int stride[2][12];
    // The macroblock's corner: luminance and chrominance lines per macroblock
    // row of 16 lines, and the chrominance's horizontal and vertical scale.
    std::ptrdiff_t luma_row, chroma_row;
    int chroma_shift_x, chroma_shift_y;
};
BlockPlacement placement;

void place_blocks(bool frame) {
    BlockPlacement& p = placement;
    const std::ptrdiff_t W = stores.coded_width, CW = stores.chroma_width;
    const int cf = video.chroma_format;
    const std::ptrdiff_t lines = frame ? 1 : 2;  // a field's lines lie every other line of the store
    p.chroma_shift_x = cf == 3 ? 0 : 1;
    p.chroma_shift_y = cf == 1 ? 1 : 0;
    p.luma_row = lines * W;
    p.chroma_row = lines * CW;
    for (int dct = 0; dct < 2; ++dct)
        for (int comp = 0; comp < 12; ++comp) {
            const int b0 = comp & 1, b1 = (comp >> 1) & 1;
            if (comp < 4) {
                p.plane[comp] = &stores.target.y;
                if (!frame) {
                    p.offset[dct][comp] = 2 * W * 8 * b1 + 8 * b0;
                    p.stride[dct][comp] = static_cast<int>(2 * W);
                } else if (dct) {
                    p.offset[dct][comp] = W * b1 + 8 * b0;
                    p.stride[dct][comp] = static_cast<int>(2 * W);
                } else {
                    p.offset[dct][comp] = W * 8 * b1 + 8 * b0;
                    p.stride[dct][comp] = static_cast<int>(W);
                }
            } else {
                p.plane[comp] = (comp & 1) ? &stores.target.cr : &stores.target.cb;
                const int h8 = comp & 8;
                if (!frame) {
                    p.offset[dct][comp] = 2 * CW * 8 * b1 + h8;
                    p.stride[dct][comp] = static_cast<int>(2 * CW);
                } else if (dct && cf != 1) {
                    p.offset[dct][comp] = CW * b1 + h8;
                    p.stride[dct][comp] = static_cast<int>(2 * CW);
                } else {
                    p.offset[dct][comp] = CW * 8 * b1 + h8;
                    p.stride[dct][comp] = static_cast<int>(CW);
                }
            }
        }
}

// One decoded macroblock, as its reconstruction needs it.
struct Macroblock {
    int bx, by;
    int macroblock_type, motion_type, dct_type, pattern;
    const MotionState* m;
    const std::uint8_t* ends;  // of each coded block
};

void write_blocks(const Macroblock& mb, std::int16_t (*blocks)[64], int block_count) {
    const BlockPlacement& p = placement;
    const int dct = mb.dct_type ? 1 : 0;
    const bool intra = mb.macroblock_type & MB_INTRA;
    const std::ptrdiff_t luma = p.luma_row * mb.by + mb.bx;
    const std::ptrdiff_t chroma = p.chroma_row * (mb.by >> p.chroma_shift_y) + (mb.bx >> p.chroma_shift_x);
    // Blocks with only the first coefficient have a flat (or nearly flat)
    // transform, written without the transform proper.
    const IdctWriteFunction write = intra ? idct.transform_store : idct.transform_add;
    const IdctWriteFunction write_dc = intra ? idct.dc_store : idct.dc_add;
    // Only the coded blocks: uncoded blocks of a predicted macroblock add
    // nothing.
    for (std::uint32_t bits = static_cast<std::uint32_t>(mb.pattern) << (32 - block_count), comp = 0; bits;
         bits <<= 1, ++comp) {
        const int skipped = __builtin_clz(bits);
        bits <<= skipped;
        comp += static_cast<std::uint32_t>(skipped);
        std::uint8_t* dst = *p.plane[comp] + (comp < 4 ? luma : chroma) + p.offset[dct][comp];
        (mb.ends[comp] == 1 ? write_dc : write)(blocks[comp], dst, p.stride[dct][comp]);
    }
}

void reconstruct_macroblock(const Macroblock& mb, std::int16_t (*blocks)[64], int block_count) {
    if (!(mb.macroblock_type & MB_INTRA)) predict_macroblock(mb.bx, mb.by, mb.macroblock_type, mb.motion_type, *mb.m);
    write_blocks(mb, blocks, block_count);
}

// The pixels of a slice's territory (macroblocks first to last), kept in
// one piece before a slice decoded side by side writes them, so that the
// writes of a slice the decoding turns out never to reach can be taken back.
// Row by row, each row's part of every line in one copy.
struct TerritoryPixels {
    template <bool KEEP>
    static std::uint8_t* copy(int first, int last, std::uint8_t* kept) {
        const int mbw = stores.mb_width;
        const int sx = placement.chroma_shift_x, sy = placement.chroma_shift_y;
        for (int row = first / mbw; row <= last / mbw; ++row) {
            const int c0 = row == first / mbw ? first % mbw : 0;
            const int c1 = row == last / mbw ? last % mbw : mbw - 1;
            const std::ptrdiff_t by = 16 * row, bx = 16 * c0;
            const std::size_t width = 16 * static_cast<std::size_t>(c1 - c0 + 1);
            auto lines = [&](std::uint8_t* at, std::ptrdiff_t step, int count, std::size_t n) {
                for (int k = 0; k < count; ++k, at += step, kept += n) {
                    if (KEEP) std::memcpy(kept, at, n);
                    else std::memcpy(at, kept, n);
                }
            };
            lines(stores.target.y + placement.luma_row * by + bx, placement.luma_row, 16, width);
            const std::ptrdiff_t c = placement.chroma_row * (by >> sy) + (bx >> sx);
            lines(stores.target.cb + c, placement.chroma_row, 16 >> sy, width >> sx);
            lines(stores.target.cr + c, placement.chroma_row, 16 >> sy, width >> sx);
        }
        return kept;
    }
    // The bytes a territory's copy takes.
    static std::size_t bytes(int first, int last) {
        const std::size_t macroblocks = static_cast<std::size_t>(last - first + 1);
        return macroblocks * (256 + 2 * (256 >> (placement.chroma_shift_x + placement.chroma_shift_y)));
    }
};

// Kept copies of territories, grown as needed and never cleared byte by byte.
struct KeptPixels {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0, capacity = 0;
    std::uint8_t* append(std::size_t n) {
        if (size + n > capacity) {
            const std::size_t grown = std::max<std::size_t>(2 * capacity, size + n + 65536);
            std::unique_ptr<std::uint8_t[]> more(new std::uint8_t[grown]);
            if (size) std::memcpy(more.get(), data.get(), size);
            data = std::move(more);
            capacity = grown;
        }
        std::uint8_t* p = data.get() + size;
        size += n;
        return p;
    }
    void clear() { size = 0; }
};

// What one decoding thread keeps for itself.
struct SliceContext {
    BlockStore* blocks = nullptr;  // clear between macroblocks
    ScaledMatrices matrices;
    MemoryBits reader;
    KeptPixels kept;  // the pixels of territories before this thread wrote them
};

// A slice decoded side by side, as the decoding one slice after the other
// would have left it.
struct SliceResult {
    std::uint64_t end = 0;    // bits into the gathered data where the slice's decoding left the reader
    bool stop = false;        // the picture's decoding ends with it
    bool error = false;       // it ended on the error path
    bool overflow = false;    // it has macroblocks outside its territory, not written
    int status = 0;           // at a stop
    int quantiser_scale = 0;  // at its end
    // The macroblocks it may write: from its first one to the next slice's
    // first; see assign_territories.
    int first = 0, last = -1;
    SliceContext* kept_by = nullptr;  // the thread that kept the territory's pixels, where
    std::size_t kept_begin = 0;
};
std::vector<SliceResult> results;

template <class R>
struct MacroblockDecoder {
    R& r;
    SliceContext& c;
    int status = 0;
    int quantiser_scale = 0;
    int MBA = 0, MBAmax = 0, pending = 0;
    int dc_dct_pred[3] = {};
    MotionState m;
    int macroblock_type = 0, motion_type = 0, dct_type = 0, pattern = 0;
    int block_count = 6;
    bool frame = true;
    std::uint8_t ends[12] = {};
    // Decoding from the input shows an error at once; slices decoded from
    // memory report it, and the worker shows it where the decoding reaches
    // the slice.
    bool show_errors = true;
    bool error_seen = false;
    // Side by side: only the macroblocks of the slice's territory are
    // written.
    int last_written = INT_MAX;
    bool overflow = false;

    MacroblockDecoder(R& reader, SliceContext& context, int mba_max, bool frame_picture)
        : r(reader), c(context), MBAmax(mba_max), block_count(stores.block_count), frame(frame_picture) {}

    void reset_slice_state() {
        dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
        reset_vectors();
    }
    void reset_vectors() {
        for (auto& v : m.PMV)
            for (auto& s : v) s[0] = s[1] = 0;
    }
    void reset_forward_vectors() { m.PMV[0][0][0] = m.PMV[0][0][1] = m.PMV[1][0][0] = m.PMV[1][0][1] = 0; }

    // The slice header: returns slice_vertical_position_extension and sets
    // the quantiser scale.
    int parse_slice_header() {
        const int extension = video.vertical_size > 2800 ? static_cast<int>(r.read(3)) : 0;
        quantiser_scale = quantiser_scale_of(static_cast<int>(r.read(5)));
        if (r.read(1)) {
            r.skip(8);  // intra_slice, slice_picture_id_enable, slice_picture_id
            while (r.read(1)) r.skip(8);  // extra_information_slice
        }
        return extension;
    }

    // One coded macroblock; false when an error was found (status set).
    bool decode_macroblock() {
        const int type = video.picture_coding_type;
        if (type == I_PICTURE) {
            if (r.read(1)) macroblock_type = MB_INTRA;
            else if (r.read(1)) macroblock_type = MB_INTRA | MB_QUANT;
            else status = 2;
        } else {
            const std::uint32_t v = r.peek(6);
            const VlcEntry& e = type == P_PICTURE ? vlc.mb_type_p[v] : vlc.mb_type_b[v];
            if (v == 0 || e.length == 0) {
                status = 2;
            } else {
                r.skip(e.length);
                macroblock_type = e.value;
            }
        }
        if (status) return false;

        const bool intra = macroblock_type & MB_INTRA;
        const bool concealment = intra && video.concealment_motion_vectors;
        if (macroblock_type & (MB_FORWARD | MB_BACKWARD)) {
            motion_type = frame && video.frame_pred_frame_dct ? 2 : static_cast<int>(r.read(2));
        } else if (concealment) {
            motion_type = frame ? 2 : 1;
        } else {
            motion_type = 2;
        }
        int motion_vector_count, mv_format;
        if (frame) {
            motion_vector_count = motion_type == 1 ? 2 : 1;
            mv_format = motion_type == 2 ? 1 : 0;
        } else {
            motion_vector_count = motion_type == 2 ? 2 : 1;
            mv_format = 0;
        }
        const int dmv = motion_type == 3;
        const int mvscale = mv_format == 0 && frame;
        dct_type = frame && !video.frame_pred_frame_dct && (macroblock_type & (MB_INTRA | MB_PATTERN))
                       ? static_cast<int>(r.read(1))
                       : 0;
        if (macroblock_type & MB_QUANT) quantiser_scale = quantiser_scale_of(static_cast<int>(r.read(5)));

        if ((macroblock_type & MB_FORWARD) || concealment) {
            // f_code 0 is forbidden and has no vector range: a damaged picture.
            if (video.f_code[0][0] == 0 || video.f_code[0][1] == 0) {
                status = 10;
                return false;
            }
            decode_motion_vectors(r, m, 0, motion_vector_count, mv_format, video.f_code[0][0] - 1,
                                  video.f_code[0][1] - 1, dmv, mvscale, status);
            if (status == 10) return false;
        }
        if (macroblock_type & MB_BACKWARD) {
            if (video.f_code[1][0] == 0 || video.f_code[1][1] == 0) {
                status = 10;
                return false;
            }
            decode_motion_vectors(r, m, 1, motion_vector_count, mv_format, video.f_code[1][0] - 1,
                                  video.f_code[1][1] - 1, 0, mvscale, status);
            if (status == 10) return false;
        }
        if (concealment) r.skip(1);

        if (macroblock_type & MB_PATTERN) {
            const std::uint32_t v = r.peek(9);
            if (v == 0) {
                status = 3;
                pattern = 0;
                return false;
            }
            const VlcEntry& e = vlc.coded_block_pattern[v];
            r.skip(e.length);
            pattern = e.value;
            if (video.chroma_format == 2) pattern = (pattern << 2) | static_cast<int>(r.read(2));
            else if (video.chroma_format == 3) pattern = (pattern << 6) | static_cast<int>(r.read(6));
        } else {
            pattern = intra ? (1 << block_count) - 1 : 0;
        }

        // Only coded blocks are decoded, transformed and written. The blocks
        // are clear: the writes leave them so.
        if (pattern && !decode_macroblock_blocks(r, ends, c.blocks->block, pattern, block_count, intra, dc_dct_pred,
                                                 quantiser_scale, c.matrices, status)) {
            // The blocks decoded so far are not written: clear them here.
            std::memset(c.blocks, 0, sizeof(BlockStore));
            return false;
        }

        if (!intra) dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
        if (intra && !video.concealment_motion_vectors) reset_vectors();
        if (type == P_PICTURE && !(macroblock_type & (MB_FORWARD | MB_INTRA))) {
            reset_forward_vectors();
            if (frame) {
                motion_type = 2;
            } else {
                motion_type = 1;
                m.motion_vertical_field_select[0][0] = video.picture_structure == BOTTOM_FIELD;
            }
        }
        return true;
    }

    void skipped_macroblock() {
        pattern = 0;
        dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
        if (video.picture_coding_type == P_PICTURE) reset_forward_vectors();
        if (frame) {
            motion_type = 2;
        } else {
            motion_type = 1;
            const int bottom = video.picture_structure == BOTTOM_FIELD;
            m.motion_vertical_field_select[0][0] = m.motion_vertical_field_select[0][1] = bottom;
        }
        macroblock_type &= ~MB_INTRA;
    }

    // The error path: the macroblock is dropped, the slice abandoned.
    void error_path() {
        if (show_errors) info_set_text(INFO_STATUS, "V.E.!");
        error_seen = true;
        status = 0;
    }

    void write_macroblock() {
        if (MBA > last_written) {
            overflow = true;
            if (pattern) std::memset(c.blocks, 0, sizeof(BlockStore));
            return;
        }
        const Macroblock mb{16 * (MBA % stores.mb_width), 16 * (MBA / stores.mb_width), macroblock_type, motion_type,
                            dct_type, pattern, &m, ends};
        reconstruct_macroblock(mb, c.blocks->block, block_count);
    }

    // The slice header and the first address increment, after the slice's
    // start code: the slice's first macroblock, or -1 where the picture's
    // slices end before it (an invalid increment, a status left from
    // before, an address outside the picture).
    int start_slice(std::uint32_t code) {
        const int extension = parse_slice_header();
        const int increment = decode_address_increment(r, status);
        if (status) return -1;
        const int mba = ((extension << 7) + static_cast<int>(code & 0xFF) - 1) * stores.mb_width + increment - 1;
        return mba >= 0 && mba < MBAmax ? mba : -1;
    }

    // One slice, after its start code: true when the picture's slices end
    // here, false when the decoding goes on at the next start code.
    bool decode_slice(std::uint32_t code) {
        MBA = start_slice(code);
        if (MBA < 0) return true;
        reset_slice_state();
        pending = 1;
        for (;;) {
            if (pending == 0) {
                if (r.peek(23) == 0) {
                    if (status) error_path();
                    return false;
                }
                if (status) {
                    error_path();
                    return false;
                }
                pending = decode_address_increment(r, status);
                if (status) {
                    error_path();
                    return false;
                }
            }
            if (pending == 1) {
                if (!decode_macroblock()) {
                    error_path();
                    return false;
                }
            } else {
                skipped_macroblock();
            }
            write_macroblock();
            if (!(macroblock_type & MB_INTRA) && !prediction_possible(macroblock_type, motion_type)) status = 5;
            ++MBA;
            --pending;
            if (MBA >= MBAmax) return true;
        }
    }

    // Every slice of the picture, one after the other. A start code that is
    // not a slice's ends them before the last macroblock (status 10) and is
    // left unread: the header that follows begins there.
    void decode_slices() {
        for (;;) {
            r.next_start_code();
            const std::uint32_t code = r.peek(32);
            if (code < 0x101 || code > 0x1AF) {
                status = 10;
                return;
            }
            r.skip(32);
            if (decode_slice(code)) return;
        }
    }
};

// The threads that decode slices beside the worker. Started when first
// needed and never joined: they wait for pictures for the life of the
// process.
class SlicePool {
public:
    static constexpr int MAX_THREADS = 8;

    // The threads a picture's slices are shared among, the worker included.
    int threads() const {
        if (reconstruction.threads > 0) return std::min(reconstruction.threads, MAX_THREADS);
        const int cores = usable_cores();
        return cores < MAX_THREADS ? (cores < 1 ? 1 : cores) : MAX_THREADS;
    }
    // Runs task(index, context) for every index below count, spread over the
    // threads; returns when all are done.
    template <class Task>
    void run(std::uint32_t count, SliceContext& own, Task task) {
        start_helpers();
        own.kept.clear();
        for (auto& h : helpers_) h->kept.clear();
        task_ = [&task](std::uint32_t index, SliceContext& context) { task(index, context); };
        done_.store(0, std::memory_order_relaxed);
        ++job_;
        // The count first: a thread that sees the new picture's claims sees
        // its count too.
        count_.store((job_ << 32) | count, std::memory_order_seq_cst);
        claim_.store(job_ << 32, std::memory_order_seq_cst);
        published_.store(static_cast<std::uint32_t>(job_), std::memory_order_seq_cst);
        wake(published_, helpers_sleeping_);
        work(own);
        wait_until(done_, worker_sleeping_, [&] { return done_.load(std::memory_order_acquire) == count; });
    }

private:
    void start_helpers() {
        const int wanted = threads() - 1;
        while (static_cast<int>(helpers_.size()) < wanted) {
            auto context = std::make_unique<SliceContext>();
            context->blocks = static_cast<BlockStore*>(std::aligned_alloc(64, sizeof(BlockStore)));
            if (!context->blocks) return;
            std::memset(context->blocks, 0, sizeof(BlockStore));
            SliceContext* c = context.get();
            helpers_.push_back(std::move(context));
            std::thread([this, c] { serve(*c); }).detach();
        }
    }
    // Takes slices of the current picture until none is left.
    void work(SliceContext& context) {
        for (;;) {
            std::uint64_t c = claim_.load(std::memory_order_acquire);
            const std::uint64_t k = count_.load(std::memory_order_acquire);
            if ((k >> 32) != (c >> 32)) continue;  // between the two stores of a new picture
            const std::uint64_t count = k & 0xFFFFFFFFu;
            if ((c & 0xFFFFFFFFu) >= count) return;
            if (!claim_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) continue;
            task_(static_cast<std::uint32_t>(c & 0xFFFFFFFFu), context);
            if (done_.fetch_add(1, std::memory_order_seq_cst) + 1 == count) wake(done_, worker_sleeping_);
        }
    }
    bool slices_left() const {
        const std::uint64_t c = claim_.load(std::memory_order_acquire);
        const std::uint64_t k = count_.load(std::memory_order_acquire);
        return (k >> 32) == (c >> 32) && (c & 0xFFFFFFFFu) < (k & 0xFFFFFFFFu);
    }
    void serve(SliceContext& context) {
        for (;;) {
            wait_until(published_, helpers_sleeping_, [&] { return slices_left(); });
            work(context);
        }
    }

    std::vector<std::unique_ptr<SliceContext>> helpers_;
    std::function<void(std::uint32_t, SliceContext&)> task_;
    std::uint64_t job_ = 0;
    // The picture's number above, the next slice to take below.
    alignas(64) std::atomic<std::uint64_t> claim_{0};
    std::atomic<std::uint64_t> count_{0};  // the picture's number above, the count of its slices below
    std::atomic<int> helpers_sleeping_{0};
    std::atomic<std::uint32_t> published_{0};  // the picture's number, what the helpers sleep on
    alignas(64) std::atomic<std::uint32_t> done_{0};
    std::atomic<int> worker_sleeping_{0};
};

// Left alive at exit: its threads may still wait on it.
SlicePool& pool() {
    static SlicePool* p = new SlicePool;
    return *p;
}

SliceContext& worker_context() {
    static SliceContext c;
    c.blocks = block_store;
    return c;
}

SliceGather gathered;
std::vector<std::uint32_t> order;  // in which the slices are taken

// The first macroblock a slice of the gathered data decodes, as its header
// gives it; -1 where its decoding stops before one.
int first_macroblock(std::uint32_t index, SliceContext& c, int mba_max) {
    c.reader.start(gathered.bytes.data(), gathered.bytes.size(), gathered.starts[index]);
    MacroblockDecoder<MemoryBits> d(c.reader, c, mba_max, true);
    return d.start_slice(c.reader.read(32));
}

// The macroblocks each slice may write while the slices are decoded side
// by side: from its first one up to the next first one of any slice, so
// that no two slices write the same macroblock at once. A slice whose first
// macroblock another one shares writes none. (In a sound picture the slices
// follow each other and each writes just its own.)
void assign_territories(int mba_max, SliceContext& c) {
    const std::uint32_t n = static_cast<std::uint32_t>(results.size());
    std::vector<std::pair<int, std::uint32_t>> firsts;
    firsts.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const int first = first_macroblock(i, c, mba_max);
        if (first >= 0) firsts.emplace_back(first, i);
    }
    std::sort(firsts.begin(), firsts.end());
    for (std::size_t k = 0; k < firsts.size();) {
        std::size_t same = k + 1;
        while (same < firsts.size() && firsts[same].first == firsts[k].first) ++same;
        const int next = same < firsts.size() ? firsts[same].first : mba_max;
        if (same == k + 1) {
            results[firsts[k].second].first = firsts[k].first;
            results[firsts[k].second].last = next - 1;
        }
        k = same;
    }
}

// Decodes slice `index` of the gathered data on its own, as the decoding of
// one slice after the other would if it reached it. Side by side it writes
// only its territory, keeping the pixels first; else all it decodes.
void decode_gathered_slice(std::uint32_t index, SliceContext& c, int mba_max, bool frame, bool side_by_side) {
    const std::size_t start = gathered.starts[index];
    c.reader.start(gathered.bytes.data(), gathered.bytes.size(), start);
    MacroblockDecoder<MemoryBits> d(c.reader, c, mba_max, frame);
    SliceResult& res = results[index];
    d.show_errors = false;
    if (side_by_side) {
        d.last_written = res.last;
        res.kept_by = &c;
        res.kept_begin = c.kept.size;
        if (res.first <= res.last)
            TerritoryPixels::copy<true>(res.first, res.last, c.kept.append(TerritoryPixels::bytes(res.first, res.last)));
    }
    const std::uint32_t code = c.reader.read(32);
    res.stop = d.decode_slice(code);
    res.end = c.reader.position();
    res.error = d.error_seen;
    res.status = d.status;
    res.quantiser_scale = d.quantiser_scale;
    if (side_by_side) res.overflow = d.overflow;
}

// The slices of a picture decoded side by side from a copy of them, with the
// result of decoding them one after the other: the slices the decoding
// reaches, in its order; the macroblocks several slices write, in slice
// order; the errors, statuses and the reader's position as it would leave
// them. Where that needs input beyond the copy (damage that runs a slice on
// past the picture's end, or more slice data than is gathered), the decoding
// goes on one slice after the other from the input, from the first slice
// that the copy cannot decide.
void decode_side_by_side(int mba_max, bool frame) {
    gather_slices(gathered, reconstruction.gather_cap);
    ++slice_statistics.pictures;
    const std::uint32_t n = static_cast<std::uint32_t>(gathered.starts.size());
    // Where the reader stands: at a start code that is not a slice's, or
    // after the last byte gathered.
    const std::size_t reader_at = gathered.terminated ? gathered.valid - 4 : gathered.valid;
    // How far a slice's decoding may go with every bit it looked at inside
    // the copy: no peek (32 bits at most) reaches past the valid bytes.
    const std::uint64_t exact_end =
        gathered.terminated ? 8 * std::uint64_t(reader_at) : 8 * std::uint64_t(reader_at) - 32;

    results.assign(n, SliceResult{});
    SliceContext& own = worker_context();
    if (n > 0) {
        assign_territories(mba_max, own);
        // The longest slices first, so that the threads run out of work at
        // about the same time.
        order.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
        auto length = [&](std::uint32_t i) { return (i + 1 < n ? gathered.starts[i + 1] : gathered.valid) - gathered.starts[i]; };
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return length(a) > length(b); });
        pool().run(n, own, [&](std::uint32_t k, SliceContext& c) { decode_gathered_slice(order[k], c, mba_max, frame, true); });
    }

    // The way the decoding of one slice after the other goes through them.
    std::vector<std::uint32_t> reached;
    int status = 0;
    bool end_code = false;  // it comes to the start code that ends the picture's slices
    bool stopped = false;
    std::size_t go_on_from = 0;  // else: from here, from the input
    std::uint32_t j = 0;         // the slice whose start code the decoding stands at; n: the one ending the gathering
    for (;;) {
        if (j >= n) {
            end_code = true;
            break;
        }
        const SliceResult& res = results[j];
        if (res.end > exact_end) {
            go_on_from = gathered.starts[j];
            break;
        }
        reached.push_back(j);
        if (res.error) info_set_text(INFO_STATUS, "V.E.!");
        if (res.stop) {
            status = res.status;
            stopped = true;
            break;
        }
        // The next start code from the byte boundary after the slice's end.
        const std::size_t from = static_cast<std::size_t>((res.end + 7) / 8);
        const auto next = std::lower_bound(gathered.starts.begin() + j + 1, gathered.starts.end(), from);
        if (next != gathered.starts.end()) {
            j = static_cast<std::uint32_t>(next - gathered.starts.begin());
        } else if (gathered.terminated) {
            j = n;
        } else {
            go_on_from = from;
            break;
        }
    }

    // The writes of slices the decoding does not reach are taken back. So
    // are those of the reached slices from the first one with macroblocks
    // outside its territory on, and these are written again in their order:
    // where slices share macroblocks the later one's stand, and a macroblock
    // whose prediction averages with what the picture held (damage: a motion
    // type without a prediction) sees what it would.
    std::vector<bool> again(n, true);
    for (std::uint32_t k : reached) {
        if (results[k].overflow) break;
        again[k] = false;
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        const SliceResult& res = results[k];
        if (!again[k] || !res.kept_by || res.first > res.last) continue;
        ++slice_statistics.taken_back;
        TerritoryPixels::copy<false>(res.first, res.last, res.kept_by->kept.data.get() + res.kept_begin);
    }
    int quantiser_scale = video.quantiser_scale;
    bool written_again = false;
    for (std::uint32_t k : reached) {
        if (again[k]) {
            decode_gathered_slice(k, own, mba_max, frame, false);
            written_again = true;
        }
        quantiser_scale = results[k].quantiser_scale;
    }
    if (written_again) ++slice_statistics.written_again;
    video.quantiser_scale = quantiser_scale;

    if (end_code) {
        run.decode_status = 10;
    } else if (stopped) {
        run.decode_status = status;
    } else {
        // On from the input: the part of the copy not decided is put back in
        // front of it.
        ++slice_statistics.gone_on_from_input;
        push_back_input(gathered.bytes.data() + go_on_from, reader_at - go_on_from);
        InputBits input;
        MacroblockDecoder<InputBits> d(input, own, mba_max, frame);
        d.quantiser_scale = quantiser_scale;
        d.decode_slices();
        end_push_back();
        run.decode_status = d.status;
        video.quantiser_scale = d.quantiser_scale;
    }
}

}  // namespace

const BlockKernels block_kernels_scalar = {add_block_scalar, store_block_scalar, clear_block_scalar};
BlockKernels block_kernels = block_kernels_scalar;

void select_block_kernels(const platform::CpuFeatures& cpu) {
    block_kernels = cpu.sse2 && block_kernels_sse2.add ? block_kernels_sse2 : block_kernels_scalar; }

namespace {

// Decodes every slice of the picture into the target.
void decode_slices(bool frame) {
    const int mba_max = stores.mb_width * (frame ? stores.mb_height : stores.mb_height / 2);
    // Clear, as the transforms leave the blocks they write.
    std::memset(block_store, 0, sizeof(BlockStore));
    invalidate_scaled_matrices();
    place_blocks(frame);
    // Side by side where there are cores for it (or one thread is asked
    // for). A status left from before ends the decoding at the first slice:
    // nothing to share.
    if (reconstruction.threaded && (pool().threads() > 1 || reconstruction.threads == 1) && run.decode_status == 0) {
        decode_side_by_side(mba_max, frame);
        return;
    }
    InputBits input;
    MacroblockDecoder<InputBits> d(input, worker_context(), mba_max, frame);
    d.status = run.decode_status;
    d.quantiser_scale = video.quantiser_scale;
    d.decode_slices();
    run.decode_status = d.status;
    video.quantiser_scale = d.quantiser_scale;
}

}  // namespace

void reconstruct_picture() {
    const bool frame_picture = video.picture_structure == FRAME_PICTURE;
    if (frame_picture && decoder.second_field) decoder.second_field = 0;
    picture_bookkeeping();
    const int type = video.picture_coding_type;
    // Picture types other than I, P and B have no decoding process: such a
    // picture is passed over and leaves the stores and the counts alone.
    if (type < I_PICTURE || type > B_PICTURE) return;
    if (!run.project_saving && !run.prescale) {
        if (type == B_PICTURE) {
            stores.target = stores.auxiliary;
        } else {
            if (!decoder.second_field) std::swap(stores.forward, stores.backward);
            stores.target = stores.backward;
        }
        if (video.picture_structure == BOTTOM_FIELD) {
            stores.target.y += stores.coded_width;
            stores.target.cb += stores.chroma_width;
            stores.target.cr += stores.chroma_width;
        }
        // A field has half the frame's macroblock rows. The stores of a
        // progressive sequence can have an odd count, and a field picture
        // there (damage: progressive sequences have none) must not decode a
        // half row past the last frame line.
        if (stores.block_count > 0 && block_store) decode_slices(frame_picture);

        const bool complete = frame_picture || decoder.second_field;
        if (decoder.decoded_frame_count != 0 && complete) {
            if (type == B_PICTURE)
                output_frame(&stores.auxiliary, records.current, decoder.decoded_frame_count - 1);
            else
                output_frame(&stores.forward, records.previous_reference, decoder.decoded_frame_count - 1);
        } else if (decoder.decoded_frame_count == 0 && run.process_mode != MODE_RANGE && complete) {
            output_frame(&stores.backward, records.latest_reference, 0);
            end_run();
        }
    }
    if (!frame_picture) decoder.second_field ^= 1;
    if (!decoder.second_field) ++decoder.decoded_frame_count;
}
