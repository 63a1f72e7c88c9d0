// The GTK 3 backend of the window model: the model's top-level windows as
// real windows on an X11 (or XWayland) desktop, with their trackbars and
// buttons, the client surface painted as it is, the attached menu, message
// boxes as dialogs and the file choosers as GTK's. Only `kestrel gui` links it.
#pragma once

#include <string>

namespace platform::gtk {

// Connects to the display; false, with the reason, where there is none.
bool open_display(int* argc, char*** argv, std::string* why);
// Sets this backend and its responder (file choosers); after open_display,
// before the first window is created.
void install();
// Handles the desktop's events and the model's messages until WM_QUIT;
// returns its exit code.
int run_main_loop();
// Writes what the window shows (for tests: the X window, where the picture
// and the slider lie, the slider's state, the menu's check marks, the message
// boxes shown) to path each time it changes.
void report_state_to(const std::string& path);

}  // namespace platform::gtk
