#include "video/picture.h"

#include <cstdlib>
#include <cstring>

#include "engine/worker.h"
#include "output/display.h"
#include "output/frame_output.h"
#include "video/headers.h"

FrameStores stores;
DecoderState decoder;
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

bool allocate_frame_stores() {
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
    stores.chroma444[0] = aligned_plane(luma);
    stores.chroma444[1] = aligned_plane(luma);
    stores.rgb = aligned_plane(3 * luma);
    stores.yuy2 = aligned_plane(2 * luma);
    stores.filtered_luma = aligned_plane(luma);

    bool ok = stores.chroma422[0] && stores.chroma422[1] && stores.chroma444[0] && stores.chroma444[1] && stores.rgb &&
              stores.yuy2 && stores.filtered_luma;
    for (FrameStore* s : order) ok = ok && s->y && s->cb && s->cr;
    if (!ok) {
        release_frame_stores();
        return false;
    }
    // Fresh stores read as black rather than as whatever the heap held.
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
    for (auto*& p : stores.chroma444) { std::free(p); p = nullptr; }
    std::free(stores.rgb);
    stores.rgb = nullptr;
    std::free(stores.yuy2);
    stores.yuy2 = nullptr;
    std::free(stores.filtered_luma);
    stores.filtered_luma = nullptr;
    stores.exist = 0;
}

void reconstruct_picture() {
    const bool frame_picture = video.picture_structure == FRAME_PICTURE;
    if (frame_picture && decoder.second_field) decoder.second_field = 0;
    picture_bookkeeping();
    if (!run.project_saving && !run.prescale) {
        // The target: B pictures go to the auxiliary store; I and P pictures to
        // the backward reference store, after the two references swap roles
        // (once per frame, at its first field).
        if (video.picture_coding_type == B_PICTURE) {
            stores.target = stores.auxiliary;
        } else {
            if (!decoder.second_field) std::swap(stores.forward, stores.backward);
            stores.target = stores.backward;
        }
        // The slices themselves are decoded by the picture decoder proper; until
        // then the picture keeps what its store held, and the next header search
        // passes over the slice data.

        const bool complete = frame_picture || decoder.second_field;
        if (decoder.decoded_frame_count != 0 && complete) {
            if (video.picture_coding_type == B_PICTURE)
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
