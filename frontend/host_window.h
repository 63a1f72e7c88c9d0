// The host window: the one hidden top-level window, with the position slider
// and the four buttons below the picture. Its procedure turns the seek control
// message, the slider, the arrow keys and the buttons into worker runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/host_door.h"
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

// Menu command numbers, as the menu resource numbers them.
enum MenuCommand {
    MENU_EXIT = 104,
    MENU_ABOUT = 103,
    MENU_IDCT_MMX = 32789,
    MENU_IDCT_FLOAT = 32790,
    MENU_IDCT_REFERENCE = 32791,
    MENU_IDCT_SSE_MMX = 32836,
    MENU_IDCT_SSE2_MMX = 32846,
    MENU_CPU_MMX = 32792,
    MENU_CPU_SSE_MMX = 32794,
    MENU_CPU_3DNOW = 32837,
    MENU_CPU_SSE_FPU = 32838,
    MENU_CPU_SSE2 = 32845,
    MENU_DIRECTDRAW_OVERLAY = 32787,
    MENU_VFAPI_PLUGIN = 32788,
    MENU_RGB24 = 32783,
    MENU_YUV422 = 32784,
    MENU_TV_SCALE = 32821,
    MENU_PC_SCALE = 32822,
    MENU_FIELD_NONE = 32826,
    MENU_FORCED_FILM = 32785,
    MENU_SWAP_FIELD_ORDER = 32827,
    MENU_TRACK_1 = 32804,  // ... 32811 for track 8
    MENU_OUTPUT_DISABLE = 32853,
    MENU_OUTPUT_DEMUX = 32850,
    MENU_OUTPUT_DEMUX_ALL = 32851,
    MENU_OUTPUT_DECODE_WAV = 32852,
    MENU_DRC_OFF = 32828,
    MENU_DRC_LIGHT = 32829,
    MENU_DRC_NORMAL = 32830,
    MENU_DRC_HEAVY = 32831,
    MENU_DS_DOWNMIX = 32825,
    MENU_PRESCALE = 32835,
    MENU_SRC_OFF = 32797,
    MENU_SRC_LOW = 32798,
    MENU_SRC_MID = 32799,
    MENU_SRC_HIGH = 32800,
    MENU_SRC_ULTRA = 32801,
    MENU_NORMALIZATION = 32802,
    MENU_PRIORITY_HIGH = 32780,
    MENU_PRIORITY_NORMAL = 32781,
    MENU_PRIORITY_LOW = 32782,
    MENU_LANGUAGE_DEFAULT = 32855,
    MENU_LANGUAGE_CHINESE = 32856,
    MENU_LANGUAGE_ENGLISH = 32857,
    MENU_LANGUAGE_JAPANESE = 32858,
    MENU_LUMINANCE_FILTER = 32824,
    MENU_CLIP_RESIZE = 32834,
};

struct HostWindow {
    platform::HWND window = nullptr;
    platform::HWND slider = nullptr;
    platform::HWND buttons[4] = {};  // "[", "<", ">", "]"
    platform::HMENU menu = nullptr;
    platform::CpuFeatures cpu;
    std::string settings_directory;  // with a trailing slash, or empty for the current directory
    int project_format_variant = 0;
    int process_priority_class = 2;  // 1 high, 2 normal, 3 idle
};

extern HostWindow host;

// The information window, created beside the host window through the door;
// the worker writes its fields, so the handle crosses threads.
struct InformationWindow {
    std::atomic<platform::HWND> window{nullptr};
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
void enable_controls();
void disable_controls();
platform::LRESULT host_window_proc(platform::HWND hwnd, unsigned msg, platform::WPARAM w, platform::LPARAM l);
