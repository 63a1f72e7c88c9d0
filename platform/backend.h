// A window system behind the model of platform/window.h. The model stays the
// record of every window, control, menu and message box, and the only thing
// the engine and the host window talk to; a backend, chosen once at start,
// shows that record on a real desktop and turns what a person does there into
// the messages the model's windows receive. Without one (sectorsnap, kestrel's
// other commands, the tests) nothing is shown and nothing changes.
//
// Every call but wake, menu_check_changed and message_box comes on the thread
// that owns the window concerned, after the model has changed.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"

namespace platform {

class Backend {
public:
    virtual ~Backend() = default;
    virtual void window_created(HWND hwnd) {}
    virtual void window_destroyed(HWND hwnd) {}
    // Place or size, shown or hidden, enabled, text.
    virtual void window_changed(HWND hwnd) {}
    // A trackbar's range, position or selection; a list box's entries or
    // selection; a check box's state.
    virtual void control_changed(HWND hwnd) {}
    // A dialog's item text (set_dlg_item_text).
    virtual void dialog_item_changed(HWND dialog, int id) {}
    // end_dialog was called on a modal dialog.
    virtual void dialog_ended(HWND dialog) {}
    // The client surface took new pixels.
    virtual void surface_changed(HWND hwnd) {}
    virtual void menu_attached(HWND hwnd) {}
    // From any thread.
    virtual void menu_check_changed(HMENU menu, int id) {}
    virtual void menu_item_deleted(HMENU menu, int id) {}
    // From any thread, after the box was recorded and printed; the result
    // the person chose (IDOK).
    virtual int message_box(HWND owner, const MessageBoxRecord& box) { return IDOK; }
    // From any thread: something was sent or posted to a window of `owner`
    // that it handles when it next handles messages (handle_pending_messages).
    virtual void wake(std::thread::id owner) {}
};

// nullptr: no backend (the default).
void set_backend(Backend* backend);
Backend* backend();

// What a backend reads of a window.
struct WindowState {
    std::string class_name;
    std::string title;
    unsigned style = 0;
    int x = 0, y = 0, width = 0, height = 0;
    HWND parent = nullptr;
    int id = 0;
    bool visible = false, enabled = true;
    int range_min = 0, range_max = 0, pos = 0, sel_start = 0, sel_end = 0;
    HMENU menu = nullptr;
    std::vector<std::string> list;  // a list box's entries
    int cur_sel = LB_ERR;
    int check = 0;  // a check box's state
};
WindowState window_state(HWND hwnd);
// The live children of a window, in the order they were created.
std::vector<HWND> child_windows(HWND hwnd);
// The client surface without a copy, on the owning thread.
void read_client_surface(HWND hwnd, const std::function<void(const Surface&)>& reader);

// On the calling thread: the messages sent to its windows, then the posted
// ones, each dispatched; false once WM_QUIT was taken (its exit code in
// *exit_code).
bool handle_pending_messages(int* exit_code);

}  // namespace platform
