// Slice and macroblock decoding into the current target (private to the
// video subsystem): where each block of a macroblock goes, and the decoding
// of slices from a copy of a picture's slice data in memory.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "idct/idct.h"
#include "input/bitstream.h"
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
    // The write of a block by the scan index it ends at, for predicted and
    // for intra blocks: only its first coefficient (a flat, or nearly flat,
    // transform written without the transform proper), in the corner (a
    // transform of a quarter of the block), anywhere.
    IdctWriteFunction write_by_end[2][65] = {};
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

// How a slice is decoded from memory.
struct SliceSetup {
    int status = 0, quantiser_scale = 0;  // as the slice's start finds them
    int last_written = INT_MAX;           // the last macroblock it may write
    // Where the bits of the input in memory end for the slice (a peek of 32
    // bits from there reaches the last), and the first macroblock not yet
    // written by an earlier try.
    std::uint64_t decided_end = UINT64_MAX;
    int write_from = 0;
};

// One slice decoded from memory, as the decoding left it.
struct SliceOutcome {
    std::uint64_t end = 0;    // bits into the memory where the decoding left the reader
    bool stop = false;        // the picture's decoding ends with it
    bool error = false;       // it ended on the error path (not shown)
    bool overflow = false;    // it has macroblocks past last_written, not written
    bool undecided = false;   // it read past decided_end: nothing written from there
    int written_end = 0;      // past the last macroblock written
    int status = 0;           // at a stop
    int quantiser_scale = 0;  // at its end
};

// The first macroblock of the slice whose start code r stands at, as its
// header gives it; -1 where the decoding stops before one.
int first_slice_macroblock(MemoryBits& r, SliceDecoding& c, int mba_max);
// Decodes the slice whose start code r stands at; an error is reported, not
// shown.
SliceOutcome decode_slice_from_memory(MemoryBits& r, SliceDecoding& c, int mba_max, bool frame,
                                      const SliceSetup& setup);
// Decodes the picture's slices one after the other from the gathered copy
// g, the search for the next start code beginning at byte `from`, from the
// status and quantiser scale given, which it leaves as the decoding ends;
// errors are shown as they come. Where the copy cannot decide a slice (it
// runs past the copy), the gathering goes on and the slice is decoded again
// from its start, writing only what it did not; where no start code follows
// in the copy, the input is gathered from anew. The reader is left at the
// end of the copy. Returns how often the gathering went on.
int decode_slices_from_copy(SliceDecoding& c, MemoryBits& r, SliceGather& g, std::size_t from, int mba_max, bool frame,
                            int& status, int& quantiser_scale);
