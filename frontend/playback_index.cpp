#include "frontend/playback_index.h"

#include <algorithm>

PlaybackIndex build_playback_index(const std::vector<ProjectGop>& gops, int variant, int field_operation) {
    PlaybackIndex index;
    index.field_operation = field_operation;
    std::size_t pictures = 0;
    for (const ProjectGop& gop : gops) pictures += gop.values.size();
    // Sized once: a title has hundreds of thousands of pictures.
    index.flags.resize(pictures);
    index.clean.resize(pictures);
    index.gop_of.resize(pictures);
    index.outputs_before.resize(pictures);
    index.first.resize(gops.size());
    index.entry.reserve(gops.size());
    index.made_by.reserve(pictures + pictures / 4 + 4);
    index.earliest.reserve(pictures + pictures / 4 + 4);

    // Frame output's field assembly and Forced FILM decision as output_frame
    // takes them (output/frame_output.cpp), with where each field present in
    // the output buffer came from. At most one field is held between
    // emissions, so each emission completes the held field's picture (or a
    // picture of its own two fields) and holds one field again or none.
    OutputState::Carry s;
    int held = 0;                        // 0 none, 1 top, 2 bottom
    std::int64_t from[3] = {0, -1, -1};  // the held field's picture, by held
    auto made = [&](std::int64_t d, std::int64_t earliest) {
        index.made_by.push_back(d);
        index.earliest.push_back(earliest);
    };
    auto assemble = [&](std::int64_t d, int flags) {
        // The field that pairs with the held one first, then the other: a
        // picture completes and this frame's other field is held.
        if (held != 0) {
            made(d, std::min(from[held], d));
            from[held] = d;
        } else {
            made(d, d);
        }
        if (field_operation != 1 && (flags & 1)) {
            // The repeated first field.
            const int field = (flags & 2) ? 1 : 2;
            if (held == 0 || held == field) {
                held = field;
                from[field] = d;
            } else {
                made(d, std::min(from[held], d));
                held = 0;
            }
        }
    };
    // Only the current variant marks what a GOP decodes alone.
    const std::uint8_t clean_bit = variant == PROJECT_VARIANT_CURRENT ? 0x10 : 0;
    std::int64_t d = 0;
    for (std::size_t g = 0; g < gops.size(); ++g) {
        index.first[g] = d;
        bool gop_start = true;
        for (const std::uint8_t v : gops[g].values) {
            const int flags = v & 3;
            const std::size_t i = static_cast<std::size_t>(d);
            index.flags[i] = static_cast<std::uint8_t>(flags);
            index.clean[i] = (v & clean_bit) != 0;
            index.gop_of[i] = static_cast<int>(g);
            if (d == 0 && field_operation == 2) {
                // The range run's start: the field the first picture
                // supplies second is present, and black.
                held = (flags & 2) ? 2 : 1;
                from[held] = -1;
            }
            if (gop_start) {
                // A run can start only at a GOP's first picture.
                s.top_field_present = held == 1;
                s.bottom_field_present = held == 2;
                index.entry.push_back(s);
                gop_start = false;
            }
            index.outputs_before[i] = index.outputs();
            s.previous_field_flags = flags;
            const int n = film_count(flags, s.repeat_count, s.plain_count, s.film_lock);
            ++d;
            if (field_operation == 1 && n == 0) continue;
            assemble(d - 1, flags);
            if (field_operation == 1 && n == 2) assemble(d - 1, flags);
        }
    }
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
