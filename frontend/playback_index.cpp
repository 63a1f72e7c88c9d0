#include "frontend/playback_index.h"

#include <algorithm>

namespace {

// Frame output's field assembly and Forced FILM decision, step by step as
// output_frame takes them (output/frame_output.cpp), with where each field
// present in the output buffer came from.
struct AssemblyWalk {
    int field_operation = 0;
    OutputState::Carry s;
    std::int64_t top_from = -1, bottom_from = -1;
    PlaybackIndex* index = nullptr;

    void write(std::int64_t picture) {
        if (!(s.top_field_present && s.bottom_field_present)) return;
        index->made_by.push_back(picture);
        index->earliest.push_back(std::min(top_from, bottom_from));
        s.top_field_present = s.bottom_field_present = 0;
    }
    void top(std::int64_t picture) {
        s.top_field_present = 1;
        top_from = picture;
    }
    void bottom(std::int64_t picture) {
        s.bottom_field_present = 1;
        bottom_from = picture;
    }
    void assemble(std::int64_t d, int flags) {
        if (s.bottom_field_present) {
            top(d);
            write(d);
            bottom(d);
        } else {
            bottom(d);
            write(d);
            top(d);
        }
        write(d);
        if (field_operation != 1 && (flags & 1)) {
            if (flags & 2) top(d);
            else bottom(d);
            write(d);
        }
    }
    int film_decision(std::int64_t d, int flags) {
        if (d == 0) {
            s.repeat_count = s.plain_count = 0;
            s.film_lock = 0;
        }
        s.previous_field_flags = flags;
        return film_count(flags, s.repeat_count, s.plain_count, s.film_lock);
    }
    void picture(std::int64_t d, int flags) {
        if (d == 0 && field_operation == 2) {
            // The range run's start: the field the first picture supplies
            // second is present, and black.
            if (flags & 2) bottom(-1);
            else top(-1);
        }
        // A run can start only at a GOP's first picture.
        if (index->gop_of[static_cast<std::size_t>(d)] !=
            (d == 0 ? -1 : index->gop_of[static_cast<std::size_t>(d - 1)]))
            index->entry.push_back(s);
        index->outputs_before.push_back(index->outputs());
        const int n = film_decision(d, flags);
        if (field_operation == 1 && n == 0) return;
        assemble(d, flags);
        if (field_operation == 1 && n == 2) assemble(d, flags);
    }
};

}  // namespace

PlaybackIndex build_playback_index(const std::vector<ProjectGop>& gops, int variant, int field_operation) {
    PlaybackIndex index;
    index.field_operation = field_operation;
    std::size_t pictures = 0;
    for (const ProjectGop& gop : gops) pictures += gop.values.size();
    // Sized once: a title has hundreds of thousands of pictures.
    index.flags.reserve(pictures);
    index.clean.reserve(pictures);
    index.gop_of.reserve(pictures);
    index.entry.reserve(gops.size());
    index.outputs_before.reserve(pictures);
    index.made_by.reserve(pictures + pictures / 4 + 4);
    index.earliest.reserve(pictures + pictures / 4 + 4);
    index.first.reserve(gops.size());
    for (std::size_t g = 0; g < gops.size(); ++g) {
        index.first.push_back(index.pictures());
        for (const std::uint8_t v : gops[g].values) {
            index.flags.push_back(v & 3);
            // Only the current variant marks what a GOP decodes alone.
            index.clean.push_back(variant == PROJECT_VARIANT_CURRENT && (v & 0x10) != 0);
            index.gop_of.push_back(static_cast<int>(g));
        }
    }
    AssemblyWalk walk;
    walk.field_operation = field_operation;
    walk.index = &index;
    for (std::int64_t d = 0; d < index.pictures(); ++d) walk.picture(d, index.flags[static_cast<std::size_t>(d)]);
    return index;
}

std::int64_t playback_start_gop(const PlaybackIndex& index, std::int64_t n) {
    const std::int64_t d = index.earliest[static_cast<std::size_t>(n)];
    if (d < 0) return 0;
    const std::int64_t g = index.gop_of[static_cast<std::size_t>(d)];
    // A picture that needs the GOP before (the leading B pictures of an open
    // GOP; any picture where the variant does not say) starts a GOP earlier.
    return index.clean[static_cast<std::size_t>(d)] ? g : std::max<std::int64_t>(0, g - 1);
}

PlaybackStart playback_start_at(const PlaybackIndex& index, std::int64_t g) {
    PlaybackStart s;
    if (g <= 0) return s;
    s.gop = static_cast<int>(g);
    s.picture = index.first[static_cast<std::size_t>(g)];
    s.outputs_before = index.outputs_before[static_cast<std::size_t>(s.picture)];
    s.carry = true;
    s.state = index.entry[static_cast<std::size_t>(g)];
    return s;
}
