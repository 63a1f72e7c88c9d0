// The display: the host window sized to the output picture, the picture shown
// in it and the overlay model (absent unless a test makes one present).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/window.h"

// The overlay model: a YUY2 surface the display hardware would show wherever
// the client area has the colour key. Absent unless a test makes the machine
// offer one (overlay_present).
struct DisplayState {
    int overlay_present = 0;    // the machine offers an overlay surface
    int overlay_available = 0;  // one was created for the current stores
    int overlay_width = 0, overlay_height = 0;
    std::vector<std::uint8_t> overlay;  // YUY2, pitch 2 x width
    int overlay_shown = 0;
    platform::Rect overlay_source, overlay_destination;
    int non_client_width = 0;
    int non_client_height = 0;
};

extern DisplayState display;

void reset_display();
// The control row under a width x height picture: the position slider, then
// the four 30 x 30 buttons at the row's right end, and the client area that
// holds the picture and the row. The row is never narrower than the four
// buttons' 120 pixels, so a narrow picture still has them all inside the
// window; from 120 on it is as wide as the picture.
struct ControlRowLayout {
    platform::Rect slider;
    platform::Rect buttons[4];  // "[", "<", ">", "]"
    int client_width = 0, client_height = 0;
};
constexpr int CONTROL_ROW_HEIGHT = 30;
ControlRowLayout control_row_layout(int width, int height);

// Sizes the window to a width x height picture and keeps the frame's size.
void size_window(int width, int height);
void show_output(int force);
// With the frame stores of a new set: the overlay surface where the machine
// offers one, and the output colour space that follows.
void setup_overlay();
void hide_overlay();
// The stores of a set are about to go: so does their overlay surface.
void release_overlay();
