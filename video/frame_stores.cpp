/*
 * Owns the memory that pictures are decoded into and picks the place for each one.
 * allocate_frame_stores derives the sizes from the video state, gets three planes for each of
 * three stores and blackens them; target_frame_store then sets the target for each picture. The
 * target only holds copies of a store's pointers, so release_frame_stores clears it without
 * freeing it.
 */
#include "video/frame_stores.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/memory.h"
#include "video/headers.h"

FrameStores stores;

namespace {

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

// Call with no stores held, as the plane pointers are overwritten unfreed. The sides are not
// checked here: ask picture_size_supported first.
bool allocate_frame_stores() {
    stores.horizontal_size = video.horizontal_size;
    stores.vertical_size = video.vertical_size;
    stores.chroma_format = video.chroma_format;
    stores.mb_width = (video.horizontal_size + 15) / 16;
    // Unless the sequence is progressive, the rows are rounded up to an even number so that each
    // field has whole macroblocks: 720 lines give 45 rows if progressive, otherwise 2 * (751 / 32)
    // = 46.
    stores.mb_height =
        video.progressive_sequence ? (video.vertical_size + 15) / 16 : 2 * ((video.vertical_size + 31) / 32);
    stores.coded_width = 16 * stores.mb_width;
    stores.coded_height = 16 * stores.mb_height;
    stores.chroma_width = video.chroma_format == 3 ? stores.coded_width : stores.coded_width / 2;
    stores.chroma_height = video.chroma_format == 1 ? stores.coded_height / 2 : stores.coded_height;
    static const int block_counts[4] = {0, 6, 8, 12};
    stores.block_count = block_counts[video.chroma_format & 3];

    const std::size_t w = static_cast<std::size_t>(stores.coded_width);
    const std::size_t h = static_cast<std::size_t>(stores.coded_height);
    const std::size_t luma = w * h;
    const std::size_t chroma =
        static_cast<std::size_t>(stores.chroma_width) * static_cast<std::size_t>(stores.chroma_height);
    FrameStore* order[3] = {&stores.backward, &stores.forward, &stores.auxiliary};
    for (FrameStore* s : order) s->y = platform::aligned_buffer(luma);
    for (FrameStore* s : order) s->cb = platform::aligned_buffer(chroma);
    for (FrameStore* s : order) s->cr = platform::aligned_buffer(chroma);
    bool ok = true;
    for (FrameStore* s : order) ok = ok && s->y && s->cb && s->cr;
    // Freeing a null pointer does nothing, so the release also works when only some of the planes
    // were had.
    if (!ok) {
        release_frame_stores();
        return false;
    }
    // Fresh stores read as black rather than as whatever the heap held. The
    // stores are written whole by every run that shows a picture; their
    // pages come in one call each rather than a fault per page.
    for (FrameStore* s : order) {
        platform::prefault(s->y, luma);
        platform::prefault(s->cb, chroma);
        platform::prefault(s->cr, chroma);
    }
    for (FrameStore* s : order) {
        std::memset(s->y, 16, luma);
        std::memset(s->cb, 128, chroma);
        std::memset(s->cr, 128, chroma);
    }
    stores.target = stores.backward;
    stores.exist = 1;
    return true;
}

void release_frame_stores() {
    free_store(stores.forward);
    free_store(stores.backward);
    free_store(stores.auxiliary);
    stores.target = FrameStore{};
    stores.exist = 0;
}

void target_frame_store(bool b_picture, bool second_field, bool bottom_field) {
    if (b_picture) {
        stores.target = stores.auxiliary;
    } else {
        // The latest reference becomes the forward one and the older one's memory is reused.
        // Swapping again for a second field would split the frame between two stores.
        if (!second_field) std::swap(stores.forward, stores.backward);
        stores.target = stores.backward;
    }
    // Only the target's copies move; the stores keep the addresses that must be freed.
    if (bottom_field) {
        stores.target.y += stores.coded_width;
        stores.target.cb += stores.chroma_width;
        stores.target.cr += stores.chroma_width;
    }
}
