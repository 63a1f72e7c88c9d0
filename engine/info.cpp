#include "engine/info.h"

#include "engine/host_door.h"

InfoWindowState info;

void show_information_window(int create) {
    if (create) info.open = 1;
    if (!info.open) return;
    host_door().information_window(create != 0);
}

void close_information_window() {
    host_door().close_information_window();
    info.open = 0;
}

void info_set_text(int id, const std::string& text) {
    if (!info.open) return;
    host_door().information_text(id, text);
}

std::string info_get_text(int id) {
    if (!info.open) return "";
    return host_door().information_text_of(id);
}

void refresh_information() {}

void report_prescale_gain() {}

InfoTiming info_timing() { return {}; }
