// The information window: a small dialog beside the host window whose fields
// show the stream's properties, counters and short status texts. Writes to a
// field have no effect while the window is not open. The window itself is the
// front end's, reached through the door.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

enum InfoField {
    INFO_CODED = 1016,
    INFO_PLAYBACK = 1017,
    INFO_FRAME_RATE = 1018,
    INFO_VOB_ID = 1019,
    INFO_CELL_ID = 1020,
    INFO_VIDEO_TYPE = 1021,
    INFO_FRAME_TYPE = 1022,
    INFO_ASPECT_RATIO = 1023,
    INFO_REMAIN = 1024,
    INFO_ELAPSED = 1025,
    INFO_SIZE = 1026,
    INFO_FILE_NUMBER = 1027,
    INFO_FPS = 1028,
    INFO_FORMAT = 1029,
    INFO_TIMESTAMP = 1030,
    INFO_STATUS = 1032,  // the "Info" field
    INFO_BITRATE = 1033,
};

struct InfoWindowState {
    std::atomic<int> open{0};
    // The out-of-pattern count at the latest Video Type: whether pictures
    // out of the 3:2 pattern have come since. Worker only; kept when the
    // window closes.
    int previous_out_of_pattern = 0;
    // The timing of the latest refresh in a range run, written by the worker
    // and read by whoever shows progress (a command line too). Each value is
    // whole; values read one after the other may come from two neighbouring
    // refreshes. timing_valid is 0 until a refresh of the run has computed
    // them (the run has decoded its first picture).
    std::atomic<int> timing_valid{0};
    std::atomic<float> percentage{0.0f};            // of the range, 0 ... 100
    std::atomic<std::uint32_t> elapsed_seconds{0};  // since the run's first picture
    // -1 while it cannot be told: nothing of the range read yet.
    std::atomic<std::int64_t> remaining_seconds{-1};
    std::atomic<std::uint32_t> last_refresh_time{0};  // milliseconds
};

extern InfoWindowState info;

// The record back to its start-up state (the window closed).
void reset_information();
// Creates (create != 0) or re-places the information window.
void show_information_window(int create);
void close_information_window();
void info_set_text(int id, const std::string& text);
std::string info_get_text(int id);
// The timing of the latest refresh, as the window's Elapsed and Remain show
// it; valid once a range run has decoded its first picture.
struct InfoTiming {
    bool valid = false;
    float percentage = 0.0f;
    long long elapsed_seconds = 0;
    long long remaining_seconds = 0;
};
InfoTiming info_timing();
// The stream's properties, the Video Type and the run's timing, at every
// I picture header while the window is open.
void refresh_information();
// The timing values forgotten: a new run starts.
void clear_information_timing();
// end_run of a pre-scale run: the gain found, or "N.A.".
void report_prescale_gain();

// The texts the refresh writes, for whoever shows them elsewhere too.
// "DD 3/2 448" for an AC-3 track whose first frame header was read, "DD"
// before; "MPEG Audio", "Linear PCM", "DTS"; "" for a track not met.
std::string audio_format_text(int track);
// "%d:%02d:%02d" of a 90 kHz time stamp, taken as unsigned.
std::string timestamp_text(std::uint32_t pts);
// "h:mm:ss" of a number of seconds.
std::string hms_text(std::uint64_t seconds);
// The Video Type from the pattern counts (in, out) and the out-of-pattern
// count of the previous update; "" when there is nothing to tell.
std::string video_type_text(int in_pattern, int out_of_pattern, int previous_out_of_pattern, float frame_rate);
// Writes the Video Type of the current pattern counts, remembering them.
void update_video_type();
// Percentage of the span done, in 64 bits, 0 ... 100 (0 for an empty span).
float percentage_done(std::int64_t done, std::int64_t span);
// Milliseconds left at a percentage after elapsed_ms; -1 at 0 %.
std::int64_t remaining_ms(std::uint32_t elapsed_ms, float percentage);
