// The host window: the one hidden top-level window, with the position slider
// and the four buttons below the picture. Its procedure turns the seek control
// message, the slider, the arrow keys and the buttons into worker runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "engine/host_door.h"
#include "frontend/menu.h"
#include "platform/cpu.h"
#include "platform/window.h"

constexpr const char* HOST_CLASS_NAME = "KestrelMFC";

// Child control ids.
enum ControlId {
    BUTTON_MARK_IN = 1,
    BUTTON_STEP_BACK = 2,
    BUTTON_STEP_FORWARD = 3,
    BUTTON_MARK_OUT = 4,
    SLIDER_ID = 5
};

struct HostWindow {
    platform::HWND window = nullptr;
    platform::HWND slider = nullptr;
    platform::HWND buttons[4] = {};  // "[", "<", ">", "]"
    platform::HMENU menu = nullptr;
    platform::CpuFeatures cpu;
    std::string settings_directory;  // with a trailing slash, or empty for the current directory
    int project_format_variant = 0;
    int auto_flag = 0;               // of the command that opened the File List dialog
    std::string output_base;         // the last save chooser's path without its extension
    int process_priority_class = 2;  // 1 high, 2 normal, 3 idle
};

extern HostWindow host;

// The information window, created beside the host window through the door;
// the worker writes its fields, so the handle crosses threads.
// The worker writes a field at every I picture; each write is kept here at
// once and reaches the dialog in the window thread's next hand-over, many
// writes in one, so the worker never waits for the window.
struct InformationWindow {
    std::atomic<platform::HWND> window{nullptr};
    std::mutex lock;
    std::map<int, std::string> texts;   // what the fields say
    std::map<int, std::string> unsent;  // written, not yet in the dialog
    std::atomic<bool> flush_pending{false};
    std::atomic<std::int64_t> last_wake_ms{0};
};

extern InformationWindow information;

// The worker's slider moves reach the slider without the worker waiting for
// the window's thread, and wake that thread at most every SLIDER_WAKE_MS
// (a wait, or a wake-up, at every I picture is most of an indexing run's
// time otherwise): the position not yet set, the latest move winning, and
// when the window's thread was last woken for one.
constexpr int NO_SLIDER_MOVE = -1;
constexpr int SLIDER_WAKE_MS = 20;
struct SliderMoves {
    std::atomic<int> pending{NO_SLIDER_MOVE};
    std::atomic<std::int64_t> last_wake_ms{0};
};

extern SliderMoves slider_moves;

// Registers the window class and creates the (hidden) host window; the
// engine's door opens with it behind.
platform::HWND create_host_window();
void init_host_window(int show_state);
void apply_settings();
// 1 high, 2 normal, 3 idle.
void set_process_priority(int priority_class);
void enable_controls();
void disable_controls();
platform::LRESULT host_window_proc(platform::HWND hwnd, unsigned msg, platform::WPARAM w, platform::LPARAM l);
