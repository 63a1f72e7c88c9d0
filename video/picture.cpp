#include "video/picture.h"

#include <cstring>

#include "engine/worker.h"
#include "output/frame_output.h"
#include "video/coefficients.h"
#include "video/headers.h"
#include "video/slice_threads.h"
#include "video/slices.h"

DecoderState decoder;
ReconstructionSettings reconstruction;
BlockStore* block_store = nullptr;

void reset_decoder_state() { decoder = DecoderState{}; }

void reset_reconstruction_settings() { reconstruction = ReconstructionSettings{}; }

void reset_picture_decoding() {
    reset_slice_threads();
    reset_decoder_state();
    reset_reconstruction_settings();
    reset_block_placement();
    reset_side_by_side();
    reset_slice_statistics();
}

namespace {

// Decodes every slice of the picture into the target.
void decode_slices(bool frame) {
    const int mba_max = stores.mb_width * (frame ? stores.mb_height : stores.mb_height / 2);
    // Clear, as the transforms leave the blocks they write.
    std::memset(block_store, 0, sizeof(BlockStore));
    invalidate_scaled_matrices();
    place_blocks(frame);
    decode_picture_slices(mba_max, frame);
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
        target_frame_store(type == B_PICTURE, decoder.second_field != 0, video.picture_structure == BOTTOM_FIELD);
        // A field has half the frame's macroblock rows. The stores of a
        // progressive sequence can have an odd count, and a field picture
        // there (damage: progressive sequences have none) must not decode a
        // half row past the last frame line.
        const bool passed_over = type == B_PICTURE
            ? reconstruction.decode_b_from > 0 && decoder.decoded_frame_count - 1 < reconstruction.decode_b_from
            : reconstruction.decode_until >= 0 && decoder.decoded_frame_count - 1 >= reconstruction.decode_until;
        if (stores.block_count > 0 && block_store && !passed_over) decode_slices(frame_picture);

        const bool complete = frame_picture || decoder.second_field;
        if (decoder.decoded_frame_count != 0 && complete) {
            if (type == B_PICTURE) output_frame(&stores.auxiliary, records.current, decoder.decoded_frame_count - 1);
            else output_frame(&stores.forward, records.previous_reference, decoder.decoded_frame_count - 1);
        } else if (decoder.decoded_frame_count == 0 && run.process_mode != MODE_RANGE && complete) {
            output_frame(&stores.backward, records.latest_reference, 0);
            end_run();
        }
    } else if (reconstruction.index_sink) {
        const bool complete = frame_picture || decoder.second_field;
        const PictureRecord* due = nullptr;
        if (decoder.decoded_frame_count != 0 && complete)
            due = type == B_PICTURE ? &records.current : &records.previous_reference;
        reconstruction.index_sink(records.current, due, decoder.decoded_frame_count - 1);
    }
    if (!frame_picture) decoder.second_field ^= 1;
    if (!decoder.second_field) ++decoder.decoded_frame_count;
}
