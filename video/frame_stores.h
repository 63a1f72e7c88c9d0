// The frame stores: the three stores a set's pictures are decoded into and
// predicted from, sized and allocated once per input set, and where each
// picture goes.
#pragma once

#include <cstddef>
#include <cstdint>

struct FrameStore {
    std::uint8_t* y = nullptr;
    std::uint8_t* cb = nullptr;
    std::uint8_t* cr = nullptr;
};

struct FrameStores {
    FrameStore forward;
    FrameStore backward;
    FrameStore auxiliary;
    FrameStore target;  // where the picture being decoded goes
    int exist = 0;
    // The format of the sequence header they were sized from: it holds for
    // the whole set (see keep_store_format in headers.cpp).
    int horizontal_size = 0, vertical_size = 0, chroma_format = 0;
    // Sizes derived once per input set.
    int mb_width = 0, mb_height = 0;
    int coded_width = 0, coded_height = 0;
    int chroma_width = 0, chroma_height = 0;
    int block_count = 0;
};

extern FrameStores stores;

// The largest picture side the stores are made for: generous beside DVD's
// 720x576 and the 1920x1152 of MPEG-2's highest level, and far below the
// 16383 the size fields can say, which would ask for gigabytes of stores.
constexpr int MAX_PICTURE_SIDE = 4096;
// A sequence header's picture size the stores can be made for: 1 to
// MAX_PICTURE_SIDE each way.
bool picture_size_supported(int horizontal_size, int vertical_size);

// Sizes and allocates the stores from the video state; false when the memory
// could not be had (the stores then do not exist).
bool allocate_frame_stores();
// Frees every store: the stores' reset (the sizes stay).
void release_frame_stores();

// Points the target at where the next picture goes: a B picture into the
// auxiliary store; an I or P picture into the backward reference, which
// the first field or frame of a reference picture first exchanges with the
// forward one. A bottom field starts one line down.
void target_frame_store(bool b_picture, bool second_field, bool bottom_field);
