#include "output/display.h"

#include "audio/capture.h"
#include "engine/worker.h"
#include "frontend/host_window.h"
#include "input/bitstream.h"
#include "input/file_set.h"
#include "output/colour.h"
#include "output/frame_output.h"
#include "video/picture.h"

DisplayState display;

void size_window(int width, int height) {
    platform::move_window(host.slider, 0, height, width - 120, 30, true);
    for (int i = 0; i < 4; ++i) platform::move_window(host.buttons[i], width - 120 + 30 * i, height, 30, 30, true);
    platform::Rect wr = platform::get_window_rect(host.window);
    platform::Rect cr = platform::get_client_rect(host.window);
    display.non_client_width = wr.width() - cr.width();
    display.non_client_height = wr.height() - cr.height();
    host.non_client_width = display.non_client_width;
    host.non_client_height = display.non_client_height;
    platform::move_window(host.window, 0, 0, display.non_client_width + width, display.non_client_height + height + 30,
                          true);
}

void show_output(int force) {
    if (!stores.exist) return;
    if (!output.display_flag && !force) return;
    // Drawing into the client surface comes with the output stage.
}

void setup_overlay() {
    display.overlay_available = display.overlay_present;
    if (display.overlay_available) {
        output.colour_space = OUTPUT_YUY2;
        platform::check_menu_item(host.menu, MENU_YUV422, true);
        platform::check_menu_item(host.menu, MENU_DIRECTDRAW_OVERLAY, true);
        platform::check_menu_item(host.menu, MENU_RGB24, false);
    } else {
        output.colour_space = OUTPUT_RGB;
        platform::check_menu_item(host.menu, MENU_RGB24, true);
        platform::check_menu_item(host.menu, MENU_YUV422, false);
    }
}

void reset_output() {
    if (stores.exist) {
        if (display.overlay_available) {
            display.overlay_available = 0;
            platform::check_menu_item(host.menu, MENU_DIRECTDRAW_OVERLAY, false);
        }
        release_frame_stores();
    }
    stores.exist = 0;
    platform::send_message(host.slider, platform::TBM_SETPOS, 1, 0);
    platform::send_message(host.slider, platform::TBM_CLEARSEL, 1, 0);
    reset_picture_filters();
    platform::check_menu_item(host.menu, MENU_LUMINANCE_FILTER, false);
    platform::check_menu_item(host.menu, MENU_CLIP_RESIZE, false);
    audio_capture.prescale_gain = 1.0f;
    platform::check_menu_item(host.menu, MENU_PRESCALE, false);
    platform::set_window_text(host.window, "Nightjar Preview");
    if (file_set.count > 0) {
        file_set.sizes.fill(0);
        clear_run_positions();
        bits.program_stream = 0;
        output.display_flag = 1;
        measure_file_set();
    }
}
