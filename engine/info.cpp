#include "engine/info.h"

#include "engine/host_door.h"
#include "output/display.h"

InfoWindowState info;

void show_information_window(int create) {
    if (create) {
        close_information_window();
        info.window = platform::create_window("#32770", "Information", 0, 0, 0, 200, 480, nullptr, 135);
        info.open = 1;
    }
    if (!info.open || !info.window) return;
    platform::Rect own = platform::get_window_rect(info.window);
    // Beside the host window, level with the top of its client area.
    const platform::Rect hw = host_door().window_rect();
    platform::move_window(info.window, hw.right, hw.top + display.non_client_height - display.non_client_width / 2,
                          own.width(), own.height(), true);
    platform::show_window(info.window, 1);
}

void close_information_window() {
    if (info.window) platform::destroy_window(info.window);
    info.window = nullptr;
    info.open = 0;
}

void info_set_text(int id, const std::string& text) {
    if (!info.open) return;
    platform::set_dlg_item_text(info.window, id, text);
}

std::string info_get_text(int id) {
    if (!info.open) return "";
    return platform::get_dlg_item_text(info.window, id);
}
