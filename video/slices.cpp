#include "video/slices.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/info.h"
#include "idct/idct.h"
#include "video/decode_status.h"
#include "video/headers.h"
#include "video/motion.h"
#include "video/vlc.h"

BlockPlacement placement;

void reset_block_placement() { placement = BlockPlacement{}; }

void place_blocks(bool frame) {
    BlockPlacement& p = placement;
    const std::ptrdiff_t W = stores.coded_width, CW = stores.chroma_width;
    const int cf = video.chroma_format;
    const std::ptrdiff_t lines = frame ? 1 : 2;  // a field's lines lie every other line of the store
    p.chroma_shift_x = cf == 3 ? 0 : 1;
    p.chroma_shift_y = cf == 1 ? 1 : 0;
    p.luma_row = lines * W;
    p.chroma_row = lines * CW;
    const IdctWriteFunction forms[2][3] = {{idct.dc_add, idct.corner_add, idct.transform_add},
                                           {idct.dc_store, idct.corner_store, idct.transform_store}};
    for (int intra = 0; intra < 2; ++intra)
        for (int end = 0; end <= 64; ++end)
            p.write_by_end[intra][end] = forms[intra][(end > 1) + (end > corner_scan_end)];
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

namespace {

constexpr int MB_INTRA = 1, MB_PATTERN = 2, MB_BACKWARD = 4, MB_FORWARD = 8, MB_QUANT = 16;

const std::uint8_t non_linear_quantiser_scale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
                                                     24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

inline int quantiser_scale_of(int code) { return video.q_scale_type ? non_linear_quantiser_scale[code] : 2 * code; }

// Decodes macroblock_address_increment; STATUS_BAD_ADDRESS_INCREMENT on an
// invalid code.
template <class R>
[[gnu::always_inline]] inline int decode_address_increment(R& r, int& status) {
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
            status = STATUS_BAD_ADDRESS_INCREMENT;
            return 1;
        }
        const VlcEntry& e = vlc.mb_address_increment[v];
        r.skip(e.length);
        return increment + e.value;
    }
}

// The macroblock loop reads through a register copy of the slice's reader
// (MemoryBits::Window), handed back around each call that reads on its own.
using Window = MemoryBits::Window;

// Where each block of the slice's macroblocks goes, by its bit in the coded
// block pattern: its place in the picture's first macroblock, its
// coefficients, where its end is told, and its line step.
struct BlockSpot {
    std::uint8_t* start;
    std::int16_t* block;
    const std::uint8_t* end;
    std::ptrdiff_t stride;
};

// What the macroblock decoded last leaves for the next: a skipped
// macroblock repeats its prediction.
struct MacroblockState {
    int macroblock_type = 0, motion_type = 0, dct_type = 0, pattern = 0;
};

struct MacroblockDecoder {
    MemoryBits& r;
    SliceDecoding& c;
    int status = 0;
    int quantiser_scale = 0;
    int MBA = 0, MBAmax = 0;
    // MBA's column and row, followed as MBA goes on: no division for each
    // macroblock.
    int mb_column = 0, mb_row = 0;
    int dc_dct_pred[3] = {};
    MotionState m;
    int block_count = 6;
    bool frame = true;
    std::uint8_t ends[12] = {};
    // An error is reported, and shown where the decoding of one slice after
    // the other is known to reach it.
    bool error_seen = false;
    // Side by side: only the macroblocks of the slice's territory are
    // written.
    int last_written = INT_MAX;
    bool overflow = false;
    // One after the other from memory: the bits up to decided_end are the
    // input's, and a macroblock decoded past them is not written but ends
    // the decoding, undecided. Those below write_from were written by an
    // earlier try; written_end follows the last one written.
    std::uint64_t decided_end = UINT64_MAX;
    int write_from = 0, written_end = 0;
    bool undecided = false;

    MacroblockDecoder(MemoryBits& reader, SliceDecoding& context, int mba_max, bool frame_picture)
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
            r.skip(8);                    // intra_slice, slice_picture_id_enable, slice_picture_id
            while (r.read(1)) r.skip(8);  // extra_information_slice
        }
        return extension;
    }

    // The error path: the macroblock is dropped, the slice abandoned.
    void error_path() {
        error_seen = true;
        status = STATUS_OK;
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
        mb_row = MBA / stores.mb_width;
        mb_column = MBA - mb_row * stores.mb_width;
        reset_slice_state();
        // The picture structure and frame_pred_frame_dct decide much of
        // each macroblock's syntax: a loop for each.
        const int type = video.picture_coding_type;
        return !frame                    ? decode_macroblocks<false, false>(type)
            : video.frame_pred_frame_dct ? decode_macroblocks<true, true>(type)
                                         : decode_macroblocks<true, false>(type);
    }

    // The picture's settings the macroblocks ask for, read once for the
    // slice.
    struct Settings {
        bool concealment_vectors;
        int chroma_format;
        bool bottom;
        // f_code minus one, for each direction; forbidden: an f_code of 0.
        int range[2][2];
        bool forbidden[2];
    };

    // One coded macroblock; false when an error was found (status set).
    template <bool FRAME, bool FPFD, int TYPE>
    [[gnu::always_inline]] bool decode_macroblock(Window& w, MacroblockState& s, const Settings& k, int bx, int by) {
        int macroblock_type = s.macroblock_type;
        if (TYPE == I_PICTURE) {
            if (w.read(1)) macroblock_type = MB_INTRA;
            else if (w.read(1)) macroblock_type = MB_INTRA | MB_QUANT;
            else status = STATUS_BAD_MACROBLOCK_TYPE;
        } else {
            const std::uint32_t v = w.peek(6);
            const VlcEntry& e = TYPE == P_PICTURE ? vlc.mb_type_p[v] : vlc.mb_type_b[v];
            if (v == 0 || e.length == 0) {
                status = STATUS_BAD_MACROBLOCK_TYPE;
            } else {
                w.skip(e.length);
                macroblock_type = e.value;
            }
        }
        s.macroblock_type = macroblock_type;
        if (status) return false;

        const bool intra = macroblock_type & MB_INTRA;
        const bool concealment = intra && k.concealment_vectors;
        int motion_type;
        if (macroblock_type & (MB_FORWARD | MB_BACKWARD)) {
            motion_type = FPFD ? 2 : static_cast<int>(w.read(2));
        } else if (concealment) {
            motion_type = FRAME ? 2 : 1;
        } else {
            motion_type = 2;
        }
        s.motion_type = motion_type;
        int motion_vector_count, mv_format;
        if (FRAME) {
            motion_vector_count = motion_type == 1 ? 2 : 1;
            mv_format = motion_type == 2 ? 1 : 0;
        } else {
            motion_vector_count = motion_type == 2 ? 2 : 1;
            mv_format = 0;
        }
        const int dmv = motion_type == 3;
        const int mvscale = mv_format == 0 && FRAME;
        s.dct_type = FRAME && !FPFD && (macroblock_type & (MB_INTRA | MB_PATTERN)) ? static_cast<int>(w.read(1)) : 0;
        if (macroblock_type & MB_QUANT) quantiser_scale = quantiser_scale_of(static_cast<int>(w.read(5)));

        if ((macroblock_type & MB_FORWARD) || concealment) {
            // f_code 0 is forbidden and has no vector range: a damaged picture.
            if (k.forbidden[0]) {
                status = STATUS_FORBIDDEN_F_CODE;
                return false;
            }
            w.store(r);
            decode_motion_vectors(r, m, 0, motion_vector_count, mv_format, k.range[0][0], k.range[0][1], dmv, mvscale,
                                  status);
            w.take(r);
            if (status == STATUS_BAD_MOTION_CODE) return false;
        }
        if (macroblock_type & MB_BACKWARD) {
            if (k.forbidden[1]) {
                status = STATUS_FORBIDDEN_F_CODE;
                return false;
            }
            w.store(r);
            decode_motion_vectors(r, m, 1, motion_vector_count, mv_format, k.range[1][0], k.range[1][1], 0, mvscale,
                                  status);
            w.take(r);
            if (status == STATUS_BAD_MOTION_CODE) return false;
        }
        if (concealment) w.skip(1);
        if (FRAME && motion_type == 2 && (macroblock_type & (MB_FORWARD | MB_BACKWARD)))
            prefetch_frame_prediction(bx, by, macroblock_type, m);

        int pattern;
        if (macroblock_type & MB_PATTERN) {
            const std::uint32_t v = w.peek(9);
            if (v == 0) {
                status = STATUS_BAD_BLOCK_PATTERN;
                s.pattern = 0;
                return false;
            }
            const VlcEntry& e = vlc.coded_block_pattern[v];
            w.skip(e.length);
            pattern = e.value;
            if (k.chroma_format == 2) pattern = (pattern << 2) | static_cast<int>(w.read(2));
            else if (k.chroma_format == 3) pattern = (pattern << 6) | static_cast<int>(w.read(6));
        } else {
            pattern = intra ? (1 << block_count) - 1 : 0;
        }
        s.pattern = pattern;

        // Only coded blocks are decoded, transformed and written. The blocks
        // are clear: the writes leave them so.
        if (pattern) {
            w.store(r);
            const bool decoded = decode_macroblock_blocks(r, ends, c.blocks->block, pattern, block_count, intra,
                                                          dc_dct_pred, quantiser_scale, c.matrices, status);
            w.take(r);
            if (!decoded) {
                // The blocks decoded so far are not written: clear them here.
                std::memset(c.blocks, 0, sizeof(BlockStore));
                return false;
            }
        }

        if (!intra) dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
        if (intra && !k.concealment_vectors) reset_vectors();
        if (TYPE == P_PICTURE && !(macroblock_type & (MB_FORWARD | MB_INTRA))) {
            reset_forward_vectors();
            if (FRAME) {
                s.motion_type = 2;
            } else {
                s.motion_type = 1;
                m.motion_vertical_field_select[0][0] = k.bottom;
            }
        }
        return true;
    }

    // And the picture's coding type: I, P or B.
    template <bool FRAME, bool FPFD>
    bool decode_macroblocks(int type) {
        return type == I_PICTURE ? decode_macroblocks<FRAME, FPFD, I_PICTURE>()
            : type == P_PICTURE  ? decode_macroblocks<FRAME, FPFD, P_PICTURE>()
                                 : decode_macroblocks<FRAME, FPFD, B_PICTURE>();
    }

    template <bool FRAME, bool FPFD, int TYPE>
    bool decode_macroblocks() {
        Window w(r);
        const bool stop = macroblock_loop<FRAME, FPFD, TYPE>(w);
        w.store(r);
        return stop;
    }

    template <bool FRAME, bool FPFD, int TYPE>
    [[gnu::always_inline]] bool macroblock_loop(Window& w) {
        Settings k;
        k.concealment_vectors = video.concealment_motion_vectors;
        k.chroma_format = video.chroma_format;
        k.bottom = video.picture_structure == BOTTOM_FIELD;
        for (int d = 0; d < 2; ++d) {
            k.forbidden[d] = video.f_code[d][0] == 0 || video.f_code[d][1] == 0;
            k.range[d][0] = video.f_code[d][0] - 1;
            k.range[d][1] = video.f_code[d][1] - 1;
        }
        const int mb_width = stores.mb_width;
        const std::uint8_t* const base = r.base;
        std::int16_t(*const blocks)[64] = c.blocks->block;

        const BlockPlacement& p = placement;
        BlockSpot spots[2][12];
        for (int dct = 0; dct < 2; ++dct)
            for (int comp = 0; comp < block_count; ++comp)
                spots[dct][block_count - 1 - comp] =
                    BlockSpot{*p.plane[comp] + p.offset[dct][comp], blocks[comp], &ends[comp], p.stride[dct][comp]};
        // The pattern's lowest bits are the chrominance blocks'.
        const int chroma_bits = block_count - 4;
        // A position past decided_end (8 (next - base) less the bits still
        // in the window) needs the next word to load past this: the position
        // itself is only made there.
        const std::uintptr_t guard =
            reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(decided_end / 8);
        // The macroblock's corner, from the planes' first: luminance and
        // chrominance.
        int bx = 16 * mb_column, by = 16 * mb_row;
        const std::ptrdiff_t chroma_step = 16 >> p.chroma_shift_x;
        std::ptrdiff_t luma = p.luma_row * by + bx;
        std::ptrdiff_t chroma = p.chroma_row * (by >> p.chroma_shift_y) + (bx >> p.chroma_shift_x);

        MacroblockState s;
        int pending = 1;
        for (;;) {
            if (pending == 0) {
                if (w.peek(23) == 0) {
                    if (status) error_path();
                    return false;
                }
                if (status) {
                    error_path();
                    return false;
                }
                pending = decode_address_increment(w, status);
                if (status) {
                    error_path();
                    return false;
                }
            }
            if (pending == 1) {
                if (!decode_macroblock<FRAME, FPFD, TYPE>(w, s, k, bx, by)) {
                    error_path();
                    return false;
                }
            } else {
                // Skipped macroblocks: the first sets what all of them
                // repeat, and none reads a bit.
                s.pattern = 0;
                dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
                if (TYPE == P_PICTURE) reset_forward_vectors();
                if (FRAME) {
                    s.motion_type = 2;
                } else {
                    s.motion_type = 1;
                    m.motion_vertical_field_select[0][0] = m.motion_vertical_field_select[0][1] = k.bottom;
                }
                s.macroblock_type &= ~MB_INTRA;
            }
            if (reinterpret_cast<std::uintptr_t>(w.next) > guard && w.position_from(base) > decided_end) [[unlikely]] {
                undecided = true;
                if (s.pattern) std::memset(c.blocks, 0, sizeof(BlockStore));
                return true;
            }
            const bool intra = s.macroblock_type & MB_INTRA;
            // With frame_pred_frame_dct every prediction is of motion type 2,
            // which every direction knows.
            const bool possible = intra || FPFD || prediction_possible(s.macroblock_type, s.motion_type);
            // The skipped macroblocks of a run after the first go through
            // here alone.
            for (;;) {
                if (MBA > last_written || MBA < write_from) [[unlikely]] {
                    if (MBA > last_written) overflow = true;
                    else written_end = MBA + 1;
                    if (s.pattern) std::memset(c.blocks, 0, sizeof(BlockStore));
                } else {
                    written_end = MBA + 1;
                    if (!intra) predict_macroblock(bx, by, s.macroblock_type, s.motion_type, m);
                    // Only the coded blocks: uncoded blocks of a predicted
                    // macroblock add nothing.
                    const BlockSpot* spot = spots[s.dct_type];
                    const IdctWriteFunction* writes = p.write_by_end[intra];
                    const auto put = [&](int bit, std::uint8_t end, std::ptrdiff_t corner) {
                        const BlockSpot& b = spot[bit];
                        writes[end](b.block, b.start + corner, static_cast<int>(b.stride));
                    };
                    const std::uint32_t pattern = static_cast<std::uint32_t>(s.pattern);
                    if (chroma_bits == 2) {
                        // 4:2:0, block by block.
                        if (pattern & 32) put(5, ends[0], luma);
                        if (pattern & 16) put(4, ends[1], luma);
                        if (pattern & 8) put(3, ends[2], luma);
                        if (pattern & 4) put(2, ends[3], luma);
                        if (pattern & 2) put(1, ends[4], chroma);
                        if (pattern & 1) put(0, ends[5], chroma);
                    } else {
                        for (std::uint32_t bits = pattern; bits; bits &= bits - 1) {
                            const int bit = __builtin_ctz(bits);
                            put(bit, *spot[bit].end, bit < chroma_bits ? chroma : luma);
                        }
                    }
                }
                if (!possible) status = STATUS_NO_PREDICTION;
                ++MBA;
                bx += 16;
                luma += 16;
                chroma += chroma_step;
                if (++mb_column == mb_width) {
                    mb_column = 0;
                    ++mb_row;
                    bx = 0;
                    by += 16;
                    luma = p.luma_row * by;
                    chroma = p.chroma_row * (by >> p.chroma_shift_y);
                }
                --pending;
                if (MBA >= MBAmax) return true;
                if (pending <= 1) break;
            }
        }
    }
};

}  // namespace

int first_slice_macroblock(MemoryBits& r, SliceDecoding& c, int mba_max) {
    MacroblockDecoder d(r, c, mba_max, true);
    return d.start_slice(r.read(32));
}

SliceOutcome decode_slice_from_memory(MemoryBits& r, SliceDecoding& c, int mba_max, bool frame,
                                      const SliceSetup& setup) {
    MacroblockDecoder d(r, c, mba_max, frame);
    d.status = setup.status;
    d.quantiser_scale = setup.quantiser_scale;
    d.last_written = setup.last_written;
    d.decided_end = setup.decided_end;
    d.write_from = d.written_end = setup.write_from;
    const std::uint32_t code = r.read(32);
    SliceOutcome o;
    o.stop = d.decode_slice(code);
    o.end = r.position();
    o.undecided = d.undecided || o.end > setup.decided_end;
    o.written_end = d.written_end;
    o.error = d.error_seen;
    o.overflow = d.overflow;
    o.status = d.status;
    o.quantiser_scale = d.quantiser_scale;
    return o;
}

int decode_slices_from_copy(SliceDecoding& c, MemoryBits& r, SliceGather& g, std::size_t from, int mba_max, bool frame,
                            int& status, int& quantiser_scale) {
    const std::size_t cap = reconstruction.gather_cap;
    int gone_on = 0;
    std::size_t pos = from;
    for (;;) {
        const auto next = std::lower_bound(g.starts.begin(), g.starts.end(), pos);
        if (next == g.starts.end()) {
            // The start code that ends the copy is not a slice's: the reader
            // stands at it.
            if (g.terminated) {
                status = STATUS_SLICES_ENDED_EARLY;
                return gone_on;
            }
            // No start code from here to the copy's end, nor across it: the
            // search goes on in the input.
            gather_slices(g, cap);
            pos = 0;
            continue;
        }
        const std::size_t at = *next;
        SliceSetup setup;
        setup.status = status;
        setup.quantiser_scale = quantiser_scale;
        SliceOutcome o;
        bool abandoned = false;
        for (;;) {
            // No peek (32 bits at most) from up to here reaches past the
            // bytes of the input in the copy.
            setup.decided_end = g.terminated ? 8 * std::uint64_t(g.valid - 4)
                : g.valid >= 4               ? 8 * std::uint64_t(g.valid) - 32
                                             : 0;
            r.start(g.bytes.data(), g.bytes.size(), at);
            o = decode_slice_from_memory(r, c, mba_max, frame, setup);
            if (!o.undecided) break;
            if (g.valid - at >= reconstruction.slice_limit) {
                abandoned = true;
                break;
            }
            // More of the input, at least as much again as the slice had.
            setup.write_from = o.written_end;
            gather_on(g, g.valid + std::max(cap, g.valid - at));
            ++gone_on;
        }
        if (abandoned) {
            // As after an error in the slice: what it wrote stays, the error
            // is shown and the decoding goes on at the next start code, here
            // looked for in the input past the copy.
            info_set_text(INFO_STATUS, "V.E.!");
            status = STATUS_OK;
            quantiser_scale = o.quantiser_scale;
            pos = g.valid;
            continue;
        }
        if (o.error) info_set_text(INFO_STATUS, "V.E.!");
        status = o.status;
        quantiser_scale = o.quantiser_scale;
        if (o.stop) return gone_on;
        // The next start code from the byte boundary after the slice's end.
        pos = static_cast<std::size_t>((o.end + 7) / 8);
    }
}
