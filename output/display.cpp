/*
 * Lays out and sizes the host window, and shows the finished picture either by drawing its RGB
 * bytes or through the overlay model. setup_overlay decides between the two for the current stores
 * and sets the output colour space to match; release_overlay ends the overlay's use. size_window
 * records the frame's size, which place_overlay needs to find the client area, so it must run
 * before an overlay is placed.
 */
#include "output/display.h"

#include "engine/host_door.h"
#include "output/colour.h"
#include "output/frame_output.h"
#include "video/picture.h"

DisplayState display;

// This also clears overlay_present, so a test that offers an overlay must set it after the reset.
void reset_display() { display = DisplayState{}; }

ControlRowLayout control_row_layout(int width, int height) {
    constexpr int BUTTON = 30, BUTTONS = 4 * BUTTON;
    const int row = width > BUTTONS ? width : BUTTONS;
    ControlRowLayout layout;
    // The slider takes what the buttons leave: at width 360 it spans 0 to 240 and the buttons
    // start at 240, 270, 300 and 330. At 120 or less it has no width.
    layout.slider = {0, height, row - BUTTONS, height + CONTROL_ROW_HEIGHT};
    for (int i = 0; i < 4; ++i) {
        const int x = row - BUTTONS + BUTTON * i;
        layout.buttons[i] = {x, height, x + BUTTON, height + BUTTON};
    }
    layout.client_width = row;
    layout.client_height = height + CONTROL_ROW_HEIGHT;
    return layout;
}

void size_window(int width, int height) {
    const WindowFrame frame = host_door().size_for_picture(width, height);
    display.non_client_width = frame.non_client_width;
    display.non_client_height = frame.non_client_height;
}

namespace {

void place_overlay() {
    const int W = stores.coded_width, H = stores.coded_height;
    platform::Rect src{0, 0, W, H};
    // The client area's origin on the screen: the window's corner plus the frame.
    const platform::Rect wr = host_door().window_rect();
    // The side borders share the non-client width equally, and the bottom border is taken to be as
    // thick as one of them. A frame of 16 by 39 puts the client area 8 right of and 31 below the
    // window's corner.
    const int ox = wr.left + display.non_client_width / 2;
    const int oy = wr.top + display.non_client_height - display.non_client_width / 2;
    platform::Rect dst{ox, oy, ox + W, oy + H};
    // Where the picture leaves the screen, source and destination are cut by the same amount, so
    // the scale stays 1:1. A left edge at -10 starts the source at column 10.
    if (dst.left < 0) {
        src.left = -dst.left;
        dst.left = 0;
    }
    if (dst.top < 0) {
        src.top = -dst.top;
        dst.top = 0;
    }
    if (dst.right > platform::SCREEN_WIDTH) {
        // This must come before dst.right is overwritten: an edge 30 pixels beyond the screen
        // gives W - 30.
        src.right = platform::SCREEN_WIDTH + W - dst.right;
        dst.right = platform::SCREEN_WIDTH;
    }
    if (dst.bottom > platform::SCREEN_HEIGHT) {
        src.bottom = platform::SCREEN_HEIGHT + H - dst.bottom;
        dst.bottom = platform::SCREEN_HEIGHT;
    }
    display.overlay_source = src;
    display.overlay_destination = dst;
    display.overlay_shown = 1;
}

}  // namespace

void show_output(int force) {
    if (!stores.exist) return;
    // A forced call, such as a repaint, shows the picture even with the display flag off.
    if (!output.display_flag && !force) return;
    if (output.colour_space == OUTPUT_PLANES_422) return;  // made for a sink, never shown
    if (output.colour_space == OUTPUT_RGB || !display.overlay_available) {
        // Frame output renders through RGB whenever no overlay is there.
        host_door().draw_picture(output.rgb, geometry.width, geometry.height);
        return;
    }
    // A forced call leaves the surface's contents as they are and only places it again.
    if (!force) {
        // Half size: the top field, every second luma sample with its chroma.
        const int pitch = 2 * display.overlay_width;
        for (int k = 0; k < geometry.height / 2; ++k) {
            const std::uint8_t* src = output.yuy2 + static_cast<std::size_t>(2 * k) * 2 * geometry.width;
            std::uint8_t* dst = display.overlay.data() + static_cast<std::size_t>(k) * pitch;
            // Each 8 bytes hold four pixels, Y0 U0 Y1 V0 Y2 U1 Y3 V1, and become Y0 U0 Y2 V0. A
            // remainder of fewer than four pixels is left out.
            for (int x = 0; x + 8 <= 2 * geometry.width; x += 8) {
                dst[x / 2] = src[x];
                dst[x / 2 + 1] = src[x + 1];
                dst[x / 2 + 2] = src[x + 4];
                dst[x / 2 + 3] = src[x + 3];
            }
        }
    }
    place_overlay();
}

void hide_overlay() { display.overlay_shown = 0; }

void setup_overlay() {
    display.overlay_available = display.overlay_present;
    if (display.overlay_available) {
        display.overlay_width = stores.coded_width;
        display.overlay_height = stores.coded_height;
        display.overlay.resize(static_cast<std::size_t>(2) * display.overlay_width * display.overlay_height);
        // Luma 0 with chroma 128 is black; zero bytes throughout would show a colour.
        for (std::size_t i = 0; i < display.overlay.size(); i += 2) {
            display.overlay[i] = 0;
            display.overlay[i + 1] = 128;
        }
        set_output_colour_space(OUTPUT_YUY2);
        host_door().mark(MenuMark::yuv422, true);
        host_door().mark(MenuMark::overlay, true);
        host_door().mark(MenuMark::rgb24, false);
    } else {
        set_output_colour_space(OUTPUT_RGB);
        host_door().mark(MenuMark::rgb24, true);
        host_door().mark(MenuMark::yuv422, false);
    }
}

void release_overlay() {
    if (!display.overlay_available) return;
    // With this at 0, show_output draws the RGB picture even while the colour space is still YUY2.
    display.overlay_available = 0;
    host_door().mark(MenuMark::overlay, false);
    hide_overlay();
}
