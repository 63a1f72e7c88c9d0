// The playback index of a project: which output pictures frame output makes
// of the pictures its GOP lines list, and where a run must start to make
// output picture N exactly as a run over the whole range makes it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/project.h"
#include "output/frame_output.h"

// The decoded pictures of the range in display order, each with what frame
// output does with it. Built by walking the field assembly and the Forced
// FILM decision over the GOP lines' field flags as output_frame does.
struct PlaybackIndex {
    int field_operation = 0;
    std::vector<std::uint8_t> flags;  // field_flags of each picture
    std::vector<std::uint8_t> clean;  // decoded exactly by a run from its own GOP
    std::vector<int> gop_of;          // the GOP line of each picture
    std::vector<std::int64_t> first;  // first picture of each GOP
    // The output pictures: the picture whose emission completes each, and
    // the earliest picture one of its fields comes from (the one before, for
    // a picture of two; -1 for the black field a range run under Swap Field
    // Order starts with).
    std::vector<std::int64_t> made_by;
    std::vector<std::int64_t> earliest;
    // Frame output's state before each GOP's first picture, and the output
    // pictures before each picture, in a run from the range's start.
    std::vector<OutputState::Carry> entry;
    std::vector<std::int64_t> outputs_before;
    std::int64_t pictures() const { return static_cast<std::int64_t>(flags.size()); }
    std::int64_t outputs() const { return static_cast<std::int64_t>(made_by.size()); }
};

// Under Swap Field Order a range run starts with a black field present, as
// frame output does.
PlaybackIndex build_playback_index(const std::vector<ProjectGop>& gops, int variant, int field_operation);

// Where a run must start to make output picture n as the whole range's run
// does: the GOP line to seek to (0: the range's start, as the whole run
// does), the picture it starts at and frame output's state there.
struct PlaybackStart {
    int gop = 0;
    std::int64_t picture = 0;
    std::int64_t outputs_before = 0;  // output pictures before that picture's
    bool carry = false;               // false: a fresh start, as the whole run's
    OutputState::Carry state;
};

// The latest GOP line from which a run decodes every picture output picture
// n shows exactly.
std::int64_t playback_start_gop(const PlaybackIndex& index, std::int64_t n);

// The start of a run at GOP line g: frame output's state there (g 0: the
// range's start, as the whole run starts).
PlaybackStart playback_start_at(const PlaybackIndex& index, std::int64_t g);

// The latest GOP line at or before g that a seek finds: sector_of(g) is a
// GOP line's position in sectors of the set, and the GOP before must lie at
// least three sectors earlier, so that the seek to the line's sector can only
// find that GOP's I picture.
template <typename SectorOf>
std::int64_t seekable_gop(std::int64_t g, SectorOf sector_of) {
    while (g > 0 && sector_of(g) < sector_of(g - 1) + 3) --g;
    return g < 0 ? 0 : g;
}
