// kestrel decode: every decoded frame of a range run as YUV4MPEG2.
#pragma once

#include <cstdint>

#include "frontend/cli.h"

// What a decode run keeps while the frames arrive on the worker thread: the
// output, whether its header is out, and how far the run has come for the
// progress line.
struct DecodeOutput {
    CliOutput output;
    bool header_written = false;
    std::int64_t frames = 0;
    // The progress line on standard error, drawn only on a terminal.
    bool show_progress = false;
    std::int64_t range_start = 0, range_end = 0;  // bytes of the set
    double fraction = 0.0;                        // of the range, at the latest picture
    CliPictureProgress progress;
};

extern DecodeOutput decode_output;
void reset_decode_output();

int decode_command(int argc, char** argv);

// What the YUV4MPEG2 headers of the commands say: the sample aspect ratio a
// display aspect ratio code implies for a w x h picture (0:0 where unknown),
// and a frame rate as a ratio (the NTSC rates over 1001).
void sample_aspect_ratio(int aspect_ratio_information, int w, int h, long long* n, long long* d);
void y4m_frame_rate(double rate, int* num, int* den);
