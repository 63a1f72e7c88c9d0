// The one door from the engine to the window it runs under. The engine moves
// the position slider, enables the controls, sizes the window to the picture,
// draws into it, shows message boxes and ticks the menu's check marks only
// through this interface; the front end opens the door with its host window
// behind it. With the door closed (no window: a command or a test that set up
// the engine alone) the calls do nothing, and message boxes still go to
// standard error and the platform's record.
//
// The worker calls through the door from its own thread; the host window's
// side hands each call (a group of controls at once) to the window's thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/window.h"

// The slider's range: a position of the set is shown as its share of 2000.
constexpr int SLIDER_RANGE = 2000;
constexpr const char* HOST_TITLE = "Nightjar Preview";

// The check marks of the menu that the engine's state decides.
enum class MenuMark { rgb24, yuv422, overlay, luminance_filter, clip_resize, prescale, normalization };

// The frame the window system puts around the client area, measured when the
// window is sized to a picture.
struct WindowFrame {
    int non_client_width = 0;
    int non_client_height = 0;
};

class HostDoor {
public:
    virtual ~HostDoor() = default;

    // A value outside 0 ... SLIDER_RANGE (a picture begun before the set's
    // first sector) is clamped by the slider, as a trackbar does.
    virtual void slider_position(int value) {}
    virtual void slider_selection(int start, int end) {}
    // Position 0, no selection: what a newly opened set shows.
    virtual void slider_clear() {}
    // The slider and the four buttons.
    virtual void controls_enabled(bool on) {}
    // At the end of a run that leaves the controls to the user: enabled, with
    // the marks' selection shown, in one hand-over.
    virtual void controls_at_run_end(int selection_start, int selection_end) {}
    // A range run has finished: the window comes to the front, and beeps when
    // the run was not stopped.
    virtual void range_run_finished(bool stopped) {}

    // Sizes the window so that its client area holds a width x height
    // picture with the control row under it.
    virtual WindowFrame size_for_picture(int width, int height) { return {}; }
    virtual platform::Rect window_rect() { return {}; }
    virtual bool picture_visible() { return false; }
    // A bottom-up 24-bit picture into the client area's top left corner.
    virtual void draw_picture(const std::uint8_t* bottom_up, int width, int height) {}
    virtual void title(const char* text) {}
    virtual void mark(MenuMark which, bool on) {}

    // The information window beside the host window: a fresh one with empty
    // fields (create), or the open one placed again; closed; its fields by
    // id, written from the worker too.
    virtual void information_window(bool create) {}
    virtual void close_information_window() {}
    virtual void information_text(int id, const std::string& text) {}
    virtual std::string information_text_of(int id) { return ""; }

    virtual void message(const std::string& text, unsigned flags) {
        platform::message_box(nullptr, text, nullptr, flags);
    }
};

// The open door, or the closed one (a HostDoor that does nothing).
HostDoor& host_door();
// The front end opens it with its window behind (nullptr closes it again).
void open_host_door(HostDoor* door);
