// The information window: a small dialog beside the host window whose fields
// show the stream's properties, counters and short status texts. Writes to a
// field have no effect while the window is not open. The window itself is the
// front end's, reached through the door.
#pragma once

#include <atomic>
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
    INFO_FPS = 1028,
    INFO_FORMAT = 1029,
    INFO_TIMESTAMP = 1030,
    INFO_STATUS = 1032,  // the "Info" field
    INFO_BITRATE = 1033,
};

struct InfoWindowState {
    std::atomic<int> open{0};
};

extern InfoWindowState info;

// Creates (create != 0) or re-places the information window.
void show_information_window(int create);
void close_information_window();
void info_set_text(int id, const std::string& text);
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
// end_run of a pre-scale run: the gain found, or "N.A.".
void report_prescale_gain();
std::string info_get_text(int id);
