// kestrel frames and kestrel frame: a project's range as the pictures frame
// output makes of it, in playback order, all of them or one.
#pragma once

#include <cstdint>
#include <string>

#include "engine/project.h"
#include "frontend/cli.h"
#include "frontend/playback_index.h"

enum class FramesFormat { y4m, bmp, png };

// What a frames run keeps while the pictures arrive on the worker thread.
struct FramesOutput {
    CliOutput output;
    FramesFormat format = FramesFormat::y4m;
    const PlaybackIndex* index = nullptr;
    ProjectGop start_gop;  // where the run's first I picture must lie
    ProjectGop next_gop;   // ... and how far on it may lie
    // A run from inside the range must meet a sequence header before its I
    // picture and start from a frame that is intra in both fields, or it
    // starts again further back (restart).
    bool check_matrices = false;
    bool restart = false;
    std::int64_t sequence_headers = 0;  // read before the run
    std::int64_t start_picture = 0;     // the run's first picture in the range
    std::int64_t start_outputs = 0;     // output pictures before it
    std::int64_t first_needed = 0;      // the first picture whose fields are wanted
    std::int64_t decoded = 0;           // pictures handed to frame output so far
    std::int64_t next = 0;              // playback number of the next output picture
    std::int64_t from = 0, to = 0;      // the pictures wanted, inclusive
    std::int64_t written = 0;
    std::string mismatch;  // why the files do not play as the GOP lines say
    std::string header;    // the YUV4MPEG2 stream header
    // The progress line on standard error, drawn only on a terminal.
    bool show_progress = false;
    CliPictureProgress progress;
};

extern FramesOutput frames_output;
void reset_frames_output();

int frames_command(int argc, char** argv);
int frame_command(int argc, char** argv);
