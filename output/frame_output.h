// Frame output: receives each decoded frame in display order, handles the
// decode status that comes with it, and turns the frame into output pictures.
#pragma once

#include <atomic>
#include <cstdint>

#include "video/headers.h"
#include "video/picture.h"

// OUTPUT_PLANES_422 is for a picture sink only: the YUY2 path's samples as
// 4:2:2 planes, so a program reading planes gets them without a pack and an
// unpack; nothing is shown in it.
enum OutputColourSpace { OUTPUT_RGB = 1, OUTPUT_YUY2 = 2, OUTPUT_PLANES_422 = 3 };

struct OutputState {
    std::atomic<int> display_flag{1};
    std::atomic<int> colour_space{OUTPUT_RGB};  // the menu may switch it during a run
    // Field assembly of the output picture.
    int top_field_present = 0;
    int bottom_field_present = 0;
    int progressive = 0, repeat = 0, top_first = 0;
    int playback_count = 0;
    int fps_mark_count = 0;
    std::uint32_t fps_mark_time = 0;  // when the pictures per second were last shown
    // The bitmap headers of the display: 24-bit RGB and YUY2.
    std::uint8_t rgb_header[40] = {};
    std::uint8_t yuy2_header[40] = {};
    // Pulldown pattern bookkeeping.
    int previous_field_flags = 0;
    int repeat_count = 0;
    int plain_count = 0;
    int film_lock = 0;
    int in_pattern_count = 0;
    int out_of_pattern_count = 0;
    // A run that takes up a longer sequence part-way (kestrel frame) starts
    // from the field assembly and pulldown counters a run from the sequence's
    // start has there; used at the run's first picture only.
    bool carry_pending = false;
    struct Carry {
        int top_field_present = 0, bottom_field_present = 0;
        int previous_field_flags = 0, repeat_count = 0, plain_count = 0, film_lock = 0;
    } carry;
    // Set while refresh_output draws the latest reference picture again:
    // that is no run's first picture, and the window's answer to the sizing
    // it does (a re-render or repaint of its own) is not needed.
    bool rerendering = false;
    // The buffers of the pictures made here, sized with each set's frame
    // stores: the chroma at 4:2:2, the RGB and YUY2 pictures and the
    // filtered luminance, each of the coded size.
    std::uint8_t* chroma422[2] = {};
    std::uint8_t* rgb = nullptr;
    std::uint8_t* yuy2 = nullptr;
    std::uint8_t* planes422 = nullptr;  // Y, then Cb, then Cr, of the output size
    std::uint8_t* filtered_luma = nullptr;
};

extern OutputState output;

void reset_output_state();
// The buffers for a coded_width x coded_height picture; false (and none)
// when the memory could not be had.
bool allocate_output_buffers(int coded_width, int coded_height);
void release_output_buffers();
// Whether the pictures of a run are shown (and stored); crosses threads.
void set_display_flag(int on);
void set_output_colour_space(int colour_space);
// The pictures per second are counted from here.
void reset_fps_clock(std::uint32_t now);

// Receives every frame handed to frame output, in display order and before
// any field operation (the decoder's tap for raw output and tests).
using FrameSink = void (*)(const FrameStore& planes, const PictureRecord& record, int frame_index);
extern FrameSink frame_sink;

// An output picture as it is completed. RGB: rows of 3 x width bytes from
// the bottom; YUY2: rows of 2 x width bytes from the top; planes: the Y plane
// (rows stride bytes apart) and the Cb plane then the Cr plane, each
// width / 2 x height and packed, in chroma.
struct OutputPicture {
    int colour_space = OUTPUT_RGB;
    int width = 0, height = 0;
    const std::uint8_t* data = nullptr;
    int stride = 0;
    const std::uint8_t* chroma = nullptr;
};

// Receives every output picture as it is completed, before the next field is
// packed over it. While one is set every picture is made in the current
// output colour space, shown or not.
using PictureSink = void (*)(const OutputPicture& picture);
extern PictureSink picture_sink;

// The state the next run's first picture (frame index 0) starts from in
// place of a fresh one: which fields are present and the Forced FILM counters.
void carry_output_state(const OutputState::Carry& carry);

// planes is null for the calls that only carry a status.
void output_frame(const FrameStore* planes, PictureRecord record, int frame_index);
void refresh_output(int rerender);
// How many times a picture is emitted under Forced FILM: 0, 1 or 2.
int film_decision(int frame_index, int field_flags);
// The counting under film_decision, for one picture's field flags: the
// repeat and plain counts and the lock, and the decision they give.
int film_count(int field_flags, int& repeat_count, int& plain_count, int& film_lock);
// Complete an output picture when both of its fields are present.
void write_rgb_frame();
void write_yuy2_frame();
