// The display: the host window sized to the output picture, the picture shown
// in it, the overlay model (absent unless a test makes one present) and the
// reset before a new input set.
#pragma once

struct DisplayState {
    int overlay_present = 0;    // the machine offers an overlay surface
    int overlay_available = 0;  // one was created for the current stores
    int non_client_width = 0;
    int non_client_height = 0;
};

extern DisplayState display;

void size_window(int width, int height);
void show_output(int force);
void setup_overlay();
void reset_output();
