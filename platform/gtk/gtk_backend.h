// The GTK 3 backend of the window model: the model's top-level windows as
// real windows on an X11 (or XWayland) desktop, with their trackbars and
// buttons, the client surface painted as it is, the attached menu, message
// boxes as dialogs and the file choosers as GTK's. Only `kestrel gui` links it.
#pragma once

#include <string>
#include <vector>

namespace platform::gtk {

// How a person reads a dialog of a template: a text before each control, the
// control's value beside it. The templates name their controls but not their
// places; a dialog without a description stands one control under the other.
struct ControlRow {
    int id = 0;              // a slider, check box, edit field or text
    std::string label;       // before it ("Gamma"); "" for none
    int value_id = 0;        // the text that shows its value, beside it
    std::vector<int> ticks;  // marks under a slider
};
struct DialogLayout {
    std::vector<ControlRow> rows;   // in this order; what they leave out follows
    std::vector<int> side_buttons;  // in a column beside the list, not in the bottom row
    int min_width = 0;              // of the dialog, beyond what its contents ask
};
// Before the dialog of `resource` is first shown.
void describe_dialog(int resource, const DialogLayout& layout);
// In the modeless window of `resource`, a group's heading above the label of
// `field`, the group's first field.
void describe_heading(int resource, int field, const std::string& text);
// The modeless window of `resource` (the information window): `id` is shown
// as a bar of 0 ... `range` whose text, a number, is its position, followed
// by `unit`.
void describe_bar(int resource, int id, int range, const std::string& unit);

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
