// Picture decoding: the reconstruction of one coded picture into the frame
// stores, handed on in display order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "video/block_write.h"
#include "video/frame_stores.h"
#include "video/headers.h"

// Each picture of a run that decodes nothing (indexing, pre-scale), after its
// bookkeeping: its own record and, where a frame is due in display order,
// what frame output would have received (null when none is due).
using IndexSink = void (*)(const PictureRecord& picture, const PictureRecord* due, int frame_index);

struct DecoderState {
    int second_field = 0;
    int decoded_frame_count = 0;
};

// The block store: a macroblock's blocks of 64 coefficients; twelve, so that
// 4:4:4 streams fit as well as 4:2:0 (six) and 4:2:2 (eight). Allocated with
// the host window, and decoding needs it there; the threads that decode
// slices beside the worker have one each.
struct alignas(64) BlockStore {
    alignas(64) std::int16_t block[12][64];
};

// The slices of a picture are decoded from a copy of the picture's slice
// data: side by side on the cores the process may use (up to eight), or,
// off, one after the other. The pictures, statuses and positions are the
// same either way.
struct ReconstructionSettings {
    bool threaded = true;
    // Threads to share the slices among, the worker included: 0 for a count
    // from the picture's size and the cores the process may use (up to
    // eight; where that is one, the slices are decoded one after the
    // other). 1 decodes side by side on the worker alone, which tests and
    // benchmarks use.
    int threads = 0;
    // Beyond this many bytes of a picture's slices the copy stops (damage
    // can leave megabytes without another start code); where a slice needs
    // more, the copy goes on from there, and where none does, the next
    // start code is looked for in the input without copying.
    std::size_t gather_cap = std::size_t(8) << 20;
    // A slice whose decoding reads more than this is damaged (macroblock
    // stuffing or slice information without end): the copy would have to
    // hold all of it. The largest picture a stream can have, 4:2:2 at the
    // highest level, is a few megabytes; the slice is abandoned there, shown
    // as an error, and the next start code looked for without copying.
    std::size_t slice_limit = std::size_t(8) << 20;
    // The tap of the runs that decode nothing (kestrel info counts there).
    IndexSink index_sink = nullptr;
    // B pictures a run hands over before this frame index are not decoded
    // (no picture refers to one; their store keeps what it held): a run that
    // wants only a picture further on (kestrel frame) passes them over. 0
    // decodes every picture.
    int decode_b_from = 0;
    // The last frame index a run wants made, or -1 for all: a reference
    // picture that arrives once every picture up to it is decoded only hands
    // over the reference before it (the last one wanted, where that is a
    // reference picture), so its own slices are passed over.
    int decode_until = -1;
};

extern DecoderState decoder;
extern ReconstructionSettings reconstruction;
extern BlockStore* block_store;

void reset_decoder_state();
void reset_reconstruction_settings();
// Every record of the picture decoder back to its start-up state, the
// helper threads ended (no worker may be running).
void reset_picture_decoding();

void reconstruct_picture();
