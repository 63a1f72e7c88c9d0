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
    // The worker sizes the window at the start of every run's output: all
    // eight calls in one hand-over to the window's thread.
    platform::call_on_owner(host.window, [=] {
        platform::move_window(host.slider, 0, height, width - 120, 30, true);
        for (int i = 0; i < 4; ++i)
            platform::move_window(host.buttons[i], width - 120 + 30 * i, height, 30, 30, true);
        platform::Rect wr = platform::get_window_rect(host.window);
        platform::Rect cr = platform::get_client_rect(host.window);
        display.non_client_width = wr.width() - cr.width();
        display.non_client_height = wr.height() - cr.height();
        host.non_client_width = display.non_client_width;
        host.non_client_height = display.non_client_height;
        platform::move_window(host.window, 0, 0, display.non_client_width + width,
                              display.non_client_height + height + 30, true);
    });
}

namespace {

void place_overlay() {
    const int W = stores.coded_width, H = stores.coded_height;
    platform::Rect src{0, 0, W, H};
    // The client area's origin on the screen: the window's corner plus the frame.
    const platform::Rect wr = platform::get_window_rect(host.window);
    const int ox = wr.left + display.non_client_width / 2;
    const int oy = wr.top + display.non_client_height - display.non_client_width / 2;
    platform::Rect dst{ox, oy, ox + W, oy + H};
    if (dst.left < 0) {
        src.left = -dst.left;
        dst.left = 0;
    }
    if (dst.top < 0) {
        src.top = -dst.top;
        dst.top = 0;
    }
    if (dst.right > platform::SCREEN_WIDTH) {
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
    if (!output.display_flag && !force) return;
    if (output.colour_space == OUTPUT_RGB || !display.overlay_available) {
        // Frame output renders through RGB whenever no overlay is there.
        platform::draw_dib_24(host.window, 0, 0, geometry.width, geometry.height, stores.rgb, 3 * geometry.width);
        return;
    }
    if (!force) {
        // Half size: the top field, every second luma sample with its chroma.
        const int pitch = 2 * display.overlay_width;
        for (int k = 0; k < geometry.height / 2; ++k) {
            const std::uint8_t* src = stores.yuy2 + static_cast<std::size_t>(2 * k) * 2 * geometry.width;
            std::uint8_t* dst = display.overlay.data() + static_cast<std::size_t>(k) * pitch;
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
        for (std::size_t i = 0; i < display.overlay.size(); i += 2) {
            display.overlay[i] = 0;
            display.overlay[i + 1] = 128;
        }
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
            hide_overlay();
        }
        release_frame_stores();
    }
    stores.exist = 0;
    platform::send_message(host.slider, platform::TBM_SETPOS, 1, 0);
    platform::send_message(host.slider, platform::TBM_CLEARSEL, 1, 0);
    reset_picture_filters();
    platform::check_menu_item(host.menu, MENU_LUMINANCE_FILTER, false);
    platform::check_menu_item(host.menu, MENU_CLIP_RESIZE, false);
    audio_capture.prescale_gain = 1.0;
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
