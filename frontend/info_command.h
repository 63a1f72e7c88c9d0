// kestrel info: what the information window shows of a set, after the open
// run and an indexing run over the whole set, as text or JSON.
#pragma once

#include <cstdint>
#include <string>

// What the indexing run leaves for the report, counted on the worker and
// read after it has ended. That run decodes nothing and frame output does
// not see its frames, so the frame counts are taken here from the records
// frame output would have received, in display order, and the playback
// pictures counted by the field assembly frame output does (no field
// operation).
struct InfoReport {
    std::int64_t pictures = 0;  // frame pictures and first fields, as the GOP entries count them
    std::int64_t gops = 0;      // I pictures that begin a frame: each a GOP line
    std::int64_t coded = 0;     // frames due in display order (the last "Coded #")
    std::int64_t playback = 0;  // output pictures they make ("Playback #")
    std::int64_t progressive_frames = 0;
    int last_progressive = -1;  // of the last frame due, -1 for none
    // The field assembly: fields of the output picture already present.
    int top_present = 0, bottom_present = 0;
};

extern InfoReport info_report;
void reset_info_report();
// One frame due in display order with its field_flags, as frame output
// assembles it without a field operation: a repeated first field stays
// present and pairs with the next frame's other field.
void count_playback(InfoReport& r, int frame_index, int progressive_frame, int field_flags);

// Text for JSON strings: quotes, backslashes and control characters
// escaped; bytes that are not UTF-8 taken as Latin-1 characters.
std::string json_string(const std::string& text);

int info_command(int argc, char** argv);
