// Slice and macroblock decoding into the current target (private to the
// video subsystem): where each block of a macroblock goes, and the decoding
// of slices from either reader of video/slice_bits.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "video/coefficients.h"
#include "video/picture.h"
#include "video/slice_bits.h"

// Where each block of a macroblock goes, made once per picture: the plane,
// the offset from the macroblock's corner in it and the line step, for
// frame and for field DCT.
struct BlockPlacement {
    std::uint8_t* const* plane[12] = {};  // &stores.target.y, .cb or .cr
    std::ptrdiff_t offset[2][12] = {};
    int stride[2][12] = {};
    // The macroblock's corner: luminance and chrominance lines per macroblock
    // row of 16 lines, and the chrominance's horizontal and vertical scale.
    std::ptrdiff_t luma_row = 0, chroma_row = 0;
    int chroma_shift_x = 0, chroma_shift_y = 0;
};

extern BlockPlacement placement;

// For a frame picture or a field picture, in the stores' format.
void place_blocks(bool frame);
void reset_block_placement();

// What a thread decoding slices needs of its own.
struct SliceDecoding {
    BlockStore* blocks = nullptr;  // clear between macroblocks
    ScaledMatrices matrices;
};

// One slice decoded from memory, as the decoding left it.
struct SliceOutcome {
    bool stop = false;        // the picture's decoding ends with it
    bool error = false;       // it ended on the error path (not shown)
    bool overflow = false;    // it has macroblocks past last_written, not written
    int status = 0;           // at a stop
    int quantiser_scale = 0;  // at its end
};

// The first macroblock of the slice whose start code r stands at, as its
// header gives it; -1 where the decoding stops before one.
int first_slice_macroblock(MemoryBits& r, SliceDecoding& c, int mba_max);
// Decodes the slice whose start code r stands at, writing its macroblocks
// up to last_written; an error is reported, not shown.
SliceOutcome decode_slice_from_memory(MemoryBits& r, SliceDecoding& c, int mba_max, bool frame, int last_written);
// Decodes the picture's slices one after the other from the input, from
// the status and quantiser scale given, which it leaves as the decoding
// ends; errors are shown as they come.
void decode_slices_from_input(SliceDecoding& c, int mba_max, bool frame, int& status, int& quantiser_scale);
