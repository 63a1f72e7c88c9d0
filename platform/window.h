// Windows, messages and child controls, as much of a window system as the
// engine needs. Nothing is drawn on a screen: windows are records with a
// procedure, controls are state, and a window can only be touched on the
// thread that created it. A call from another thread is carried over to the
// owner and waits until the owner handles it, which happens whenever the owner
// peeks or waits for messages: the same hand-over the engine's worker relies on
// when it moves the position slider.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

struct Window;
using HWND = Window*;
using WNDPROC = LRESULT (*)(HWND, unsigned, WPARAM, LPARAM);

// Message numbers as the engine's callers know them.
constexpr unsigned WM_CREATE = 0x0001;
constexpr unsigned WM_DESTROY = 0x0002;
constexpr unsigned WM_MOVE = 0x0003;
constexpr unsigned WM_SIZE = 0x0005;
constexpr unsigned WM_PAINT = 0x000F;
constexpr unsigned WM_QUIT = 0x0012;
constexpr unsigned WM_KEYDOWN = 0x0100;
constexpr unsigned WM_COMMAND = 0x0111;
constexpr unsigned WM_HSCROLL = 0x0114;
constexpr unsigned WM_USER = 0x0400;

constexpr unsigned VK_LEFT = 0x25;
constexpr unsigned VK_RIGHT = 0x27;
constexpr WPARAM SIZE_MINIMIZED = 1;

// Trackbar messages.
constexpr unsigned TBM_GETPOS = WM_USER;
constexpr unsigned TBM_GETRANGEMIN = WM_USER + 1;
constexpr unsigned TBM_GETRANGEMAX = WM_USER + 2;
constexpr unsigned TBM_SETPOS = WM_USER + 5;
constexpr unsigned TBM_SETRANGE = WM_USER + 6;
constexpr unsigned TBM_SETSEL = WM_USER + 10;
constexpr unsigned TBM_SETSELSTART = WM_USER + 11;
constexpr unsigned TBM_SETSELEND = WM_USER + 12;
constexpr unsigned TBM_GETSELSTART = WM_USER + 17;
constexpr unsigned TBM_GETSELEND = WM_USER + 18;
constexpr unsigned TBM_CLEARSEL = WM_USER + 19;

// Window styles that matter here; the rest are kept as given.
constexpr unsigned WS_CHILD = 0x40000000u;
constexpr unsigned WS_VISIBLE = 0x10000000u;
constexpr unsigned WS_DISABLED = 0x08000000u;
constexpr unsigned WS_OVERLAPPED_CAPTION_SYSMENU_MINIMIZE = 0x00CA0000u;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

// Message box flags and results.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_ICONSTOP = 0x10;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_SYSTEMMODAL = 0x1000;
constexpr int IDOK = 1;

inline constexpr LPARAM make_long(int low, int high) {
    return static_cast<LPARAM>((static_cast<std::uint32_t>(high & 0xFFFF) << 16) |
                               static_cast<std::uint32_t>(low & 0xFFFF));
}
inline constexpr int low_word(std::uintptr_t v) { return static_cast<int>(v & 0xFFFF); }
inline constexpr int high_word(std::uintptr_t v) { return static_cast<int>((v >> 16) & 0xFFFF); }

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

// A top-level window has a fixed frame around its client area.
constexpr int FRAME_WIDTH = 6;
constexpr int FRAME_HEIGHT = 25;

struct WindowClass {
    std::string name;
    WNDPROC proc = nullptr;
    unsigned style = 0;
    int icon = 0;
    std::uint32_t background = 0;  // 0x00BBGGRR
};

struct Msg {
    HWND hwnd = nullptr;
    unsigned message = 0;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
};

bool register_class(const WindowClass& wc);
HWND create_window(const std::string& class_name, const std::string& title, unsigned style, int x, int y, int width,
                   int height, HWND parent, int id);
// Sends WM_DESTROY to the window, then destroys its children and the window.
void destroy_window(HWND hwnd);
// Gives a window another procedure (a dialog made with create_window).
void set_window_proc(HWND hwnd, WNDPROC proc);
bool is_window(HWND hwnd);
HWND find_window(const std::string& class_name);
HWND get_dlg_item(HWND parent, int id);
int get_dlg_ctrl_id(HWND hwnd);

LRESULT send_message(HWND hwnd, unsigned msg, WPARAM w, LPARAM l);
// Runs fn on the thread that owns hwnd, carried over as one sent message, so
// that a group of calls on that thread's windows costs one hand-over instead
// of one each; inside fn those calls are direct. On the owner itself, or for
// a window that is gone, fn runs at once on the calling thread.
void call_on_owner(HWND hwnd, const std::function<void()>& fn);
// As call_on_owner, but the caller does not wait: fn is carried over as a
// sent message that the owner handles in turn with the others, so that a
// later send_message or call_on_owner from the same thread finds it done.
// Without wake_owner a waiting owner is not woken for it (waking a thread
// costs more than most calls): it runs when the owner next handles sent
// messages, at the latest when its wait ends.
void call_on_owner_later(HWND hwnd, std::function<void()> fn, bool wake_owner = true);
bool post_message(HWND hwnd, unsigned msg, WPARAM w, LPARAM l);
void post_quit_message(int exit_code);
// Handles the messages other threads have sent to this thread's windows, then
// looks at the posted queue; with remove false the message stays queued.
bool peek_message(Msg* out, HWND filter, bool remove);
// Blocks until a posted message arrives (handling sent ones meanwhile);
// false for WM_QUIT.
bool get_message(Msg* out);
LRESULT dispatch_message(const Msg& m);
LRESULT def_window_proc(HWND hwnd, unsigned msg, WPARAM w, LPARAM l);
// Blocks until a message is sent to one of this thread's windows, a message is
// posted, done() turns true, or the timeout passes; handles the sent messages.
void wait_for_messages_or(const std::function<bool()>& done, unsigned timeout_ms);
// Wakes every thread blocked in wait_for_messages_or so it checks done() again.
void wake_message_waiters();
// For a thread that waits in poll() rather than for messages: whatever would
// wake it (a message sent or posted to its windows, wake_message_waiters)
// also adds 1 to this eventfd, which it polls; peek_message then handles the
// sent messages. -1 takes it away.
void set_message_wake_fd(int fd);

void set_window_text(HWND hwnd, const std::string& text);
std::string get_window_text(HWND hwnd);
void move_window(HWND hwnd, int x, int y, int width, int height, bool repaint);
Rect get_window_rect(HWND hwnd);
Rect get_client_rect(HWND hwnd);
void show_window(HWND hwnd, int show_state);
bool is_visible(HWND hwnd);
bool is_minimized(HWND hwnd);
void enable_window(HWND hwnd, bool enable);
bool is_window_enabled(HWND hwnd);
void set_focus(HWND hwnd);
HWND get_focus();
void set_foreground_window(HWND hwnd);
void message_beep();

// The client surface: what a GDI draw would have put on screen, 24-bit BGR
// pixels with the top row first, as large as the client area.
struct Surface {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgr;
};
// Draws a bottom-up 24-bit picture (rows of `stride` bytes, the last row of
// the picture first) at (x, y) of the client area, clipped to it. A hidden
// window, like one off the screen, keeps nothing drawn into it.
void draw_dib_24(HWND hwnd, int x, int y, int width, int height, const std::uint8_t* bottom_up, int stride);
Surface get_client_surface(HWND hwnd);
// The screen the windows stand on.
constexpr int SCREEN_WIDTH = 1920;
constexpr int SCREEN_HEIGHT = 1080;

// Menus: a host window starts without one, and then every check-mark or
// removal does nothing. A menu can also exist without being attached: a model
// of the items with their texts and check marks.
struct Menu;
using HMENU = Menu*;
HMENU create_menu();
// Items in the order they are appended; depth 0 is the menu bar, a popup's
// items are one deeper than the popup. Popups and separators have id 0.
// An item that can carry a check mark says so: a screen shows the mark's
// place beside it (one of a group as a radio mark).
enum class MenuMarkKind { none, check, radio };
struct MenuItem {
    int id = 0;
    std::string text;
    int depth = 0;
    bool popup = false;
    MenuMarkKind mark = MenuMarkKind::none;
};
void append_menu_item(HMENU menu, const MenuItem& item);
std::vector<MenuItem> menu_items(HMENU menu);
// The text of a command's item ("" when there is none).
std::string menu_item_text(HMENU menu, int id);
void set_menu(HWND hwnd, HMENU menu);
HMENU get_menu(HWND hwnd);
void check_menu_item(HMENU menu, int id, bool checked);
bool is_menu_item_checked(HMENU menu, int id);
void delete_menu_item(HMENU menu, int id);
bool menu_has_item(HMENU menu, int id);

// Child controls of dialogs: list boxes and check boxes.
constexpr unsigned WM_CLOSE = 0x0010;
constexpr unsigned WM_INITDIALOG = 0x0110;
constexpr unsigned BM_GETCHECK = 0x00F0;
constexpr unsigned BM_SETCHECK = 0x00F1;
constexpr unsigned LB_ADDSTRING = 0x0180;
constexpr unsigned LB_DELETESTRING = 0x0182;
constexpr unsigned LB_RESETCONTENT = 0x0184;
constexpr unsigned LB_SETCURSEL = 0x0186;
constexpr unsigned LB_GETCURSEL = 0x0188;
constexpr unsigned LB_GETCOUNT = 0x018B;
constexpr int LB_ERR = -1;
constexpr int IDCANCEL = 2;
constexpr unsigned BS_AUTOCHECKBOX = 0x0003;
// The text of a list box's entry ("" outside the list).
std::string list_box_text(HWND list, int index);

// Modal dialogs. A template names the dialog and its controls; dialog_box
// creates them, initialises the dialog through its procedure (WM_INITDIALOG),
// and hands it to the responder (platform/responder.h), which works it as a
// person would. A dialog the responder leaves open is closed as its close
// box closes it (WM_COMMAND with IDCANCEL). Returns the value end_dialog gave.
struct DialogControl {
    std::string class_name;  // "BUTTON", "LISTBOX", "STATIC", "msctls_trackbar32"
    int id = 0;
    std::string text;
    unsigned style = WS_CHILD | WS_VISIBLE;
};
struct DialogTemplate {
    int resource = 0;
    std::string caption;
    int width = 300, height = 200;
    std::vector<DialogControl> controls;
};
LRESULT dialog_box(const DialogTemplate& tpl, HWND owner, WNDPROC proc);
void end_dialog(HWND dialog, LRESULT result);

// Dialog item texts (the information window's fields, for example).
void set_dlg_item_text(HWND dlg, int id, const std::string& text);
std::string get_dlg_item_text(HWND dlg, int id);

// Message boxes go to standard error and are recorded for tests.
struct MessageBoxRecord {
    std::string text;
    std::string caption;
    unsigned flags = 0;
};
int message_box(HWND owner, const std::string& text, const char* caption, unsigned flags);
std::vector<MessageBoxRecord> recorded_message_boxes();
void clear_recorded_message_boxes();
// Quiet message boxes are still recorded but not printed (tests).
void set_message_boxes_quiet(bool quiet);
// How a message box is printed (nullptr: "CAPTION: TEXT" on standard error).
// A program prints them in its own form; a box shown just before the process
// ends (a GOP of 500 pictures) is printed too.
using MessageBoxPrinter = void (*)(const MessageBoxRecord& box);
void set_message_box_printer(MessageBoxPrinter printer);

// Forgets every window, class and queue (tests).
void reset_windows();

}  // namespace platform
