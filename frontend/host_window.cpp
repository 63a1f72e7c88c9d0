/*
 * Runs the host window and ties it to the engine: window messages become seek runs, step runs,
 * marks and menu commands, while the engine reaches the slider, title, menu marks and information
 * window through one HostDoor object. Creating the window opens that door, initialising it builds
 * the menu and controls and applies the settings, and destroying it stops the worker before files
 * and output are released. Slider moves and information texts are parked in shared state, atomics
 * or maps under a lock, and handed to the window's thread in batches.
 */
#include "frontend/host_window.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>

#include "audio/capture.h"
#include "audio/wav_post.h"
#include "engine/engine.h"
#include "engine/info.h"
#include "engine/open_set.h"
#include "engine/worker.h"
#include "frontend/commands.h"
#include "frontend/settings.h"
#include "idct/idct.h"
#include "input/file_set.h"
#include "output/colour.h"
#include "output/display.h"
#include "output/frame_output.h"
#include "platform/registry.h"
#include "video/picture.h"

using namespace platform;

HostWindow host;
InformationWindow information;
SliderMoves slider_moves;

namespace {

// In the order of host.buttons and of the ids from BUTTON_MARK_IN to BUTTON_MARK_OUT; a change of
// order has to be made in all three.
const char* const BUTTON_TEXTS[4] = {"[", "<", ">", "]"};

// The clock is the steady one, so setting the system time can neither hold back nor hurry the
// wake-ups that are spaced by it.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Leaves the item at index chosen as the only checked one of its group. A chosen outside 0 to
// count - 1 matches no index and clears them all.
void check_group(const int* ids, int count, int chosen) {
    for (int i = 0; i < count; ++i) check_menu_item(host.menu, ids[i], i == chosen);
}

// Needs host.menu. If the key cannot be opened or the working directory cannot be read, it returns
// early and settings_directory keeps its value, which decides where destroy_host() writes
// Preview.ini.
void register_plugin() {
    const char* key = "Software\\VFPlugin";
    if (!registry_open_key(key)) return;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return;
    host.settings_directory = std::string(cwd) + "/";
    const std::string plugin = host.settings_directory + "KestrelMFCzq.vfp";
    // The registry value and the menu mark are set only when the plugin's file is present in that
    // directory.
    if (access(plugin.c_str(), F_OK) == 0) {
        registry_set_string(key, "KestrelMFC", plugin);
        check_menu_item(host.menu, MENU_VFAPI_PLUGIN, true);
    }
}

// A refused mark leaves the slider as it was. Otherwise the slider jumps to the mark, and both
// ends of the selection go over packed in one LPARAM.
void mark_in() {
    if (!set_mark_in()) return;
    send_message(host.slider, TBM_SETPOS, 1, run.selection_start);
    send_message(host.slider, TBM_SETSEL, 1, make_long(run.selection_start, run.selection_end));
}

void mark_out() {
    if (!set_mark_out()) return;
    send_message(host.slider, TBM_SETPOS, 1, run.selection_end);
    send_message(host.slider, TBM_SETSEL, 1, make_long(run.selection_start, run.selection_end));
}

int menu_item_of(MenuMark which) {
    switch (which) {
        case MenuMark::rgb24: return MENU_RGB24;
        case MenuMark::yuv422: return MENU_YUV422;
        case MenuMark::overlay: return MENU_DIRECTDRAW_OVERLAY;
        case MenuMark::luminance_filter: return MENU_LUMINANCE_FILTER;
        case MenuMark::clip_resize: return MENU_CLIP_RESIZE;
        case MenuMark::prescale: return MENU_PRESCALE;
        case MenuMark::normalization: return MENU_NORMALIZATION;
    }
    // Reached only by a value that none of the cases names; mark() then passes 0 on as the item
    // id.
    return 0;
}

// The information window's fields with their labels, in the dialog's order
// (the VOB and cell numbers share one label).
struct InformationField {
    int id;
    // Null means that the field stands behind the label before it, and no label control is created
    // for it.
    const char* label;
};
const InformationField information_fields[] = {
    {INFO_ASPECT_RATIO, "Aspect Ratio"},
    {INFO_FRAME_RATE, "Frame Rate"},
    {INFO_VIDEO_TYPE, "Video Type"},
    {INFO_FRAME_TYPE, "Frame Type"},
    {INFO_CODED, "Coded #"},
    {INFO_PLAYBACK, "Playback #"},
    {INFO_VOB_ID, "Vob Cell ID"},
    {INFO_CELL_ID, nullptr},
    {INFO_BITRATE, "Avg. Bitrate"},
    {INFO_FORMAT, "Format"},
    {INFO_TIMESTAMP, "Timestamp"},
    {INFO_FILE_NUMBER, "File #"},
    {INFO_SIZE, "Size"},
    {INFO_ELAPSED, "Elapsed"},
    {INFO_REMAIN, "Remain"},
    {INFO_FPS, "FPS"},
    {INFO_STATUS, "Info"},
};

// Its close box closes it as the command does.
LRESULT information_proc(HWND hwnd, unsigned msg, WPARAM w, LPARAM l) {
    if (msg == WM_COMMAND && low_word(w) == IDCANCEL) {
        close_information_window();
        return 1;
    }
    return def_window_proc(hwnd, msg, w, l);
}

// The engine's door, with this window behind it. Calls from the worker are
// handed to the window's thread by the platform; a group of them goes over
// as one.
class HostWindowDoor final : public HostDoor {
public:
    // A move on its way takes the later ones' positions, and whatever the
    // worker sends after them finds the last one set. A move that finds one
    // on its way goes too only to wake the window's thread.
    void slider_position(int value) override {
        // One exchange both stores the newest position and tells whether an older one was still
        // waiting. If none was, no hand-over is due to pick this one up, and one has to be queued
        // below.
        const bool on_its_way = slider_moves.pending.exchange(value) != NO_SLIDER_MOVE;
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        // With SLIDER_WAKE_MS at 20 and the last wake at 1000 ms, a move at 1010 does not wake the
        // thread and a move at 1020 does.
        const bool wake = now - slider_moves.last_wake_ms.load() >= SLIDER_WAKE_MS;
        if (wake) slider_moves.last_wake_ms = now;
        if (on_its_way && !wake) return;
        call_on_owner_later(
            host.slider,
            [] {
                // Taking the position and emptying the slot is a single step, so a move stored at
                // the same moment is either taken here or finds the slot empty and queues its own
                // hand-over. A hand-over that finds nothing left does nothing.
                const int pos = slider_moves.pending.exchange(NO_SLIDER_MOVE);
                if (pos != NO_SLIDER_MOVE) send_message(host.slider, TBM_SETPOS, 1, pos);
            },
            wake);
    }
    void slider_selection(int start, int end) override {
        send_message(host.slider, TBM_SETSEL, 1, make_long(start, end));
    }
    void slider_clear() override {
        send_message(host.slider, TBM_SETPOS, 1, 0);
        send_message(host.slider, TBM_CLEARSEL, 1, 0);
    }
    void controls_enabled(bool on) override {
        if (on) enable_controls();
        else disable_controls();
    }
    void controls_at_run_end(int selection_start, int selection_end) override {
        // Packed before the hand-over and captured by value. Enabling the controls and setting the
        // selection then go over together, so the worker crosses to the window's thread once.
        const LPARAM selection = make_long(selection_start, selection_end);
        call_on_owner(host.window, [selection] {
            enable_controls();
            send_message(host.slider, TBM_SETSEL, 1, selection);
        });
    }
    void range_run_finished(bool stopped) override {
        set_foreground_window(host.window);
        if (!stopped) message_beep();
    }
    WindowFrame size_for_picture(int width, int height) override {
        // All eight calls in one hand-over to the window's thread.
        const ControlRowLayout row = control_row_layout(width, height);
        WindowFrame frame;
        // The lambda fills frame through a reference, so this has to be the hand-over that waits:
        // the return below reads what it wrote.
        call_on_owner(host.window, [&] {
            auto place = [](HWND control, const Rect& r) {
                move_window(control, r.left, r.top, r.width(), r.height(), true);
            };
            place(host.slider, row.slider);
            for (int i = 0; i < 4; ++i) place(host.buttons[i], row.buttons[i]);
            const Rect wr = get_window_rect(host.window);
            const Rect cr = get_client_rect(host.window);
            // The outer size less the client size is what borders and title take. A window of 726
            // by 509 around a client area of 720 by 480 gives 6 and 29, and adding these to the
            // row's client size yields an outer size whose client area fits the picture and the
            // controls.
            frame.non_client_width = wr.width() - cr.width();
            frame.non_client_height = wr.height() - cr.height();
            move_window(host.window, 0, 0, frame.non_client_width + row.client_width,
                        frame.non_client_height + row.client_height, true);
        });
        return frame;
    }
    Rect window_rect() override { return get_window_rect(host.window); }
    bool picture_visible() override { return is_visible(host.window); }
    void draw_picture(const std::uint8_t* bottom_up, int width, int height) override {
        // Three bytes a pixel with no padding at the end of a row: a picture 720 wide passes 2160.
        draw_dib_24(host.window, 0, 0, width, height, bottom_up, 3 * width);
    }
    void title(const char* text) override { set_window_text(host.window, text); }
    void mark(MenuMark which, bool on) override { check_menu_item(host.menu, menu_item_of(which), on); }
    void message(const std::string& text, unsigned flags) override { message_box(host.window, text, nullptr, flags); }
    // With create false, a dialog that exists is only placed beside the host window again and
    // shown; if there is none, nothing happens.
    void information_window(bool create) override {
        if (create) {
            // Closing first also empties the kept and the unsent texts, so a new dialog does not
            // inherit values from the one before.
            close_information_window();
            const HWND created = create_window("#32770", "Information", 0, 0, 0, 200, 480, nullptr, 135);
            // Each field after its label: what a screen shows of the dialog.
            for (const InformationField& f : information_fields) {
                if (f.label) create_window("STATIC", f.label, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, created, 0);
                create_window("STATIC", "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, created, f.id);
            }
            // The handle is published last. Until then information_text() sees null and returns,
            // so no text is sent to a dialog whose fields are still being made.
            set_window_proc(created, information_proc);
            information.window = created;
        }
        const HWND w = information.window;
        if (!w) return;
        // Beside the host window, level with the top of its client area.
        const Rect own = get_window_rect(w);
        const Rect hw = get_window_rect(host.window);
        // The border is taken as half the non-client width, and removing the bottom one from the
        // non-client height leaves the title and the top border. With 29 and 6 the dialog starts
        // 29 - 3 = 26 pixels below the host window's top.
        move_window(w, hw.right, hw.top + display.non_client_height - display.non_client_width / 2, own.width(),
                    own.height(), true);
        show_window(w, 1);
    }
    void close_information_window() override {
        // The exchange hands the handle to one caller only, so two closes cannot both destroy the
        // window, and writers see null from here on.
        const HWND w = information.window.exchange(nullptr);
        {
            std::lock_guard<std::mutex> guard(information.lock);
            information.texts.clear();
            information.unsent.clear();
        }
        // Done after the lock is released, so a flush on the window's thread that needs the lock
        // is not held up by the destruction.
        if (w) destroy_window(w);
    }
    void information_text(int id, const std::string& text) override {
        const HWND w = information.window;
        if (!w) return;
        {
            std::lock_guard<std::mutex> guard(information.lock);
            auto it = information.texts.find(id);
            // A text equal to the last one written ends here and costs no hand-over.
            if (it != information.texts.end() && it->second == text) return;
            // texts holds the current value for information_text_of(), while unsent holds what the
            // dialog has yet to get. A second write to a field before the flush replaces the
            // first, so only the newest is sent.
            information.texts[id] = text;
            information.unsent[id] = text;
        }
        // One hand-over carries every write made until it runs; the window's
        // thread is woken for it at most every 50 ms.
        const std::int64_t now = steady_ms();
        const bool wake = now - information.last_wake_ms.load() >= 50;
        if (wake) information.last_wake_ms = now;
        // If a flush is already queued it will carry this write too. Another is queued only when
        // the thread is due to be woken.
        if (information.flush_pending.exchange(true)) {
            if (!wake) return;
        }
        call_on_owner_later(
            w,
            [] {
                // Must come before unsent is taken. A write arriving after the swap then finds the
                // flag false and queues its own flush; were the flag cleared after the swap, a
                // write in between could sit in unsent until some later write came.
                information.flush_pending = false;
                std::map<int, std::string> unsent;
                {
                    std::lock_guard<std::mutex> guard(information.lock);
                    // The swap keeps the lock short: the dialog is updated from the local map, and
                    // a thread writing a field does not wait for that.
                    unsent.swap(information.unsent);
                }
                // The handle is read again because the dialog may have been closed since the flush
                // was queued; the texts taken are then dropped.
                if (const HWND dialog = information.window)
                    for (const auto& [field, value] : unsent) set_dlg_item_text(dialog, field, value);
            },
            wake);
    }
    // Answers from the kept texts and not from the control, so a value can be read back as soon as
    // it is written, before any flush. With no dialog, or a field not yet written, the answer is
    // empty.
    std::string information_text_of(int id) override {
        if (!information.window) return "";
        std::lock_guard<std::mutex> guard(information.lock);
        const auto it = information.texts.find(id);
        return it == information.texts.end() ? "" : it->second;
    }
};

// Has no members of its own; its state is in host, information and slider_moves.
// create_host_window() hands it to the engine and destroy_host() withdraws it.
HostWindowDoor window_door;

void destroy_host() {
    const std::string path = host.settings_directory + "Preview.ini";
    // The position goes into settings before anything is torn down, so that write_settings_file()
    // below saves where the window stood.
    Rect rc = get_window_rect(host.window);
    settings.window_left = rc.left;
    settings.window_top = rc.top;
    // A running worker reads the files, the stores and the block store: it is
    // stopped (a paused one resumed so that it can see the flag) and waited
    // for before any of them goes.
    stop_and_wait();
    // A queue of WAV files ends after its current file, which is left whole.
    stop_wav_post();
    wait_for_wav_post();
    write_settings_file(path);
    close_input_files();
    reset_output();
    engine_release();
    // The door stays open until the worker has ended and the engine is released, since a run that
    // is being stopped may still call through it.
    open_host_door(nullptr);
    post_quit_message(0);
}

}  // namespace

HWND create_host_window() {
    host = HostWindow{};
    // These are reset one by one because a struct holding atomics or a mutex cannot be assigned as
    // a whole, unlike host above.
    information.window = nullptr;
    {
        std::lock_guard<std::mutex> guard(information.lock);
        information.texts.clear();
        information.unsent.clear();
    }
    information.flush_pending = false;
    information.last_wake_ms = 0;
    slider_moves.pending = NO_SLIDER_MOVE;
    slider_moves.last_wake_ms = 0;
    WindowClass wc;
    wc.name = HOST_CLASS_NAME;
    wc.proc = host_window_proc;
    wc.icon = 133;
    wc.background = 0x000600;  // RGB(0, 6, 0), the overlay's colour key
    register_class(wc);
    host.window = create_window(HOST_CLASS_NAME, HOST_CLASS_NAME, WS_OVERLAPPED_CAPTION_SYSMENU_MINIMIZE, CW_USEDEFAULT,
                                0, 720, 480, nullptr, 0);
    // Opened only once host.window is set, because the door's calls go to that handle.
    open_host_door(&window_door);
    return host.window;
}

// Needs the window made by create_host_window(). The order matters: the menu has to exist before
// items are removed or checked, and the slider and buttons before disable_controls() reaches them.
void init_host_window(int show_state) {
    settings = Settings{};
    engine_init();
    host.cpu = engine_setup.cpu;
    // The window has no menu attached; the model keeps the texts and marks.
    host.menu = get_menu(host.window);
    if (!host.menu) host.menu = build_english_menu();

    // One of these three IDCT items survives, chosen by the highest feature found: with SSE2 only
    // MENU_IDCT_SSE2_MMX stays, and with neither SSE flag the MMX item does.
    if (host.cpu.sse2) {
        delete_menu_item(host.menu, MENU_IDCT_MMX);
        delete_menu_item(host.menu, MENU_IDCT_SSE_MMX);
    } else if (host.cpu.sse_mmx) {
        delete_menu_item(host.menu, MENU_IDCT_MMX);
        delete_menu_item(host.menu, MENU_IDCT_SSE2_MMX);
    } else {
        delete_menu_item(host.menu, MENU_IDCT_SSE_MMX);
        delete_menu_item(host.menu, MENU_IDCT_SSE2_MMX);
    }
    if (host.cpu.mmx) check_menu_item(host.menu, MENU_CPU_MMX, true);
    if (host.cpu.sse_mmx) check_menu_item(host.menu, MENU_CPU_SSE_MMX, true);
    if (host.cpu.amd_3dnow) check_menu_item(host.menu, MENU_CPU_3DNOW, true);
    if (host.cpu.sse_fpu) check_menu_item(host.menu, MENU_CPU_SSE_FPU, true);
    if (host.cpu.sse2) check_menu_item(host.menu, MENU_CPU_SSE2, true);

    // An x86 processor without MMX cannot run the packed kernels. Elsewhere the
    // portable kernels serve, so the window lives on.
    if (host.cpu.x86 && !host.cpu.mmx) {
        // The return comes before the slider and buttons are created, so their handles stay null.
        destroy_window(host.window);
        return;
    }

    host.slider = create_window("msctls_trackbar32", "", WS_CHILD | WS_VISIBLE | WS_DISABLED, 0, 480, 600, 30,
                                host.window, SLIDER_ID);
    // Positions run from 0 to SLIDER_RANGE whatever the size of the input; WM_HSCROLL scales them
    // to bytes.
    send_message(host.slider, TBM_SETRANGE, 1, make_long(0, SLIDER_RANGE));
    // Ids follow the index: i = 2 gives 3, which is BUTTON_STEP_FORWARD. The buttons start at x =
    // 600, 630, 660 and 690, filling the row to 720.
    for (int i = 0; i < 4; ++i)
        host.buttons[i] = create_window("BUTTON", BUTTON_TEXTS[i], WS_CHILD | WS_VISIBLE | WS_DISABLED, 600 + 30 * i,
                                        480, 30, 30, host.window, BUTTON_MARK_IN + i);

    size_window(720, 480);
    show_window(host.window, show_state);
    set_window_text(host.window, HOST_TITLE);

    disable_controls();
    apply_settings();

    host.project_format_variant = 0;
    reset_prescale_gain();

    file_set.names.fill(std::string());

    register_plugin();
}

// Brings menu marks, colour coefficients and process priority into line with settings, and
// corrects some of the settings on the way. Needs host.menu and host.cpu.
void apply_settings() {
    // Algorithms are numbered from 1, so index 0 is a filler that the loop below skips.
    static const int idct_items[6] = {
        0, MENU_IDCT_MMX, MENU_IDCT_SSE_MMX, MENU_IDCT_FLOAT, MENU_IDCT_REFERENCE, MENU_IDCT_SSE2_MMX};
    // The result is written back, so the setting names the algorithm chosen for this processor,
    // which may differ from the one asked for.
    const int a = settings.iDCT_Algorithm = choose_idct(settings.iDCT_Algorithm, host.cpu);
    for (int i = 1; i <= 5; ++i) check_menu_item(host.menu, idct_items[i], i == a);

    load_colour_coefficients(settings.YUVRGB_Scale);
    check_menu_item(host.menu, MENU_PC_SCALE, settings.YUVRGB_Scale == 1);
    check_menu_item(host.menu, MENU_TV_SCALE, settings.YUVRGB_Scale != 1);

    static const int field_items[3] = {MENU_FIELD_NONE, MENU_FORCED_FILM, MENU_SWAP_FIELD_ORDER};
    // Each item array is in the order of its setting's values: Field_Operation 1 checks
    // MENU_FORCED_FILM.
    check_group(field_items, 3, settings.Field_Operation);
    int tracks[8];
    for (int i = 0; i < 8; ++i) tracks[i] = MENU_TRACK_1 + i;
    check_group(tracks, 8, settings.Track_Number);
    static const int output_items[4] = {MENU_OUTPUT_DISABLE, MENU_OUTPUT_DEMUX, MENU_OUTPUT_DECODE_WAV,
                                        MENU_OUTPUT_DEMUX_ALL};
    check_group(output_items, 4, settings.Output_Method);
    static const int drc_items[4] = {MENU_DRC_OFF, MENU_DRC_LIGHT, MENU_DRC_NORMAL, MENU_DRC_HEAVY};
    check_group(drc_items, 4, settings.DR_Control);
    check_menu_item(host.menu, MENU_DS_DOWNMIX, settings.DS_Downmix != 0);
    static const int src_items[5] = {MENU_SRC_OFF, MENU_SRC_LOW, MENU_SRC_MID, MENU_SRC_HIGH, MENU_SRC_ULTRA};
    check_group(src_items, 5, settings.SRC_Precision);

    // A ratio above 100 carries the on switch in the same number: 180 turns normalization on and
    // leaves 80, while 100 stays 100 and turns nothing on. As the 100 is taken off, a second call
    // no longer sees the switch.
    if (settings.Norm_Ratio > 100) {
        check_menu_item(host.menu, MENU_NORMALIZATION, true);
        set_normalization(1);
        settings.Norm_Ratio -= 100;
    }

    static const int priority_items[3] = {MENU_PRIORITY_HIGH, MENU_PRIORITY_NORMAL, MENU_PRIORITY_LOW};
    // Classes count from 1 and check_group() from 0, so class 2 checks index 1,
    // MENU_PRIORITY_NORMAL. Any other value leaves the priority and the marks alone.
    if (settings.Process_Priority >= 1 && settings.Process_Priority <= 3) {
        set_process_priority(settings.Process_Priority);
        check_group(priority_items, 3, settings.Process_Priority - 1);
    }

    static const int language_items[4] = {MENU_LANGUAGE_DEFAULT, MENU_LANGUAGE_CHINESE, MENU_LANGUAGE_ENGLISH,
                                          MENU_LANGUAGE_JAPANESE};
    if (settings.Local_Language < 1 || settings.Local_Language > 3) settings.Local_Language = 0;
    check_group(language_items, 4, settings.Local_Language);
}

void set_process_priority(int priority_class) {
    // Best effort: raising the priority needs privileges a user may not have.
    static const int nice_of[4] = {0, -5, 0, 19};
    if (priority_class < 1 || priority_class > 3) return;
    // Stored whether or not setpriority succeeds, so it is the class asked for and not necessarily
    // the one in force.
    host.process_priority_class = priority_class;
    setpriority(PRIO_PROCESS, 0, nice_of[priority_class]);
}

void enable_controls() {
    // From the worker: the five controls in one hand-over.
    call_on_owner(host.window, [] {
        enable_window(host.slider, true);
        for (HWND b : host.buttons) enable_window(b, true);
    });
}

void disable_controls() {
    call_on_owner(host.window, [] {
        enable_window(host.slider, false);
        for (HWND b : host.buttons) enable_window(b, false);
    });
}

LRESULT host_window_proc(HWND hwnd, unsigned msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_USER:
            // The parameter is narrowed to a signed 32-bit sector number and widened again before
            // the multiplication, so the byte position is computed in 64 bits; in 32 bits a high
            // sector would overflow.
            if (w <= 2 && run_may_start()) start_seek_run(std::int64_t(static_cast<std::int32_t>(l)) * SECTOR_SIZE);
            return 0;
        case WM_HSCROLL:
            if (run_may_start()) {
                // Focus returns to the host window so that the arrow keys arrive at WM_KEYDOWN
                // here and are not taken by the control just used.
                set_focus(host.window);
                const std::int64_t v = send_message(host.slider, TBM_GETPOS, 0, 0);
                // Multiplying first keeps the precision: a quarter of SLIDER_RANGE gives a quarter
                // of total_size, whereas dividing first would give 0 for every position below the
                // full range.
                start_seek_run(v * file_set.total_size / SLIDER_RANGE);
            }
            return 0;
        case WM_KEYDOWN:
            // The slider's enabled state stands for whether stepping and marking are allowed at
            // the moment.
            if ((w == VK_LEFT || w == VK_RIGHT) && is_window_enabled(host.slider))
                start_step_run(w == VK_LEFT ? MODE_STEP_BACK : MODE_STEP_FORWARD);
            return 0;
        case WM_COMMAND:
            switch (low_word(w)) {
                case BUTTON_MARK_IN:
                    if (!is_window_enabled(host.slider)) return 0;
                    set_focus(host.window);
                    mark_in();
                    return 0;
                case BUTTON_STEP_BACK:
                    set_focus(host.window);
                    start_step_run(MODE_STEP_BACK);
                    return 0;
                case BUTTON_STEP_FORWARD:
                    set_focus(host.window);
                    start_step_run(MODE_STEP_FORWARD);
                    return 0;
                case BUTTON_MARK_OUT:
                    if (!is_window_enabled(host.slider)) return 0;
                    set_focus(host.window);
                    mark_out();
                    return 0;
                default:
                    // Ids that belong to no button are offered to the menu; what the menu does not
                    // take gets the default handling.
                    if (handle_menu_command(low_word(w))) return 0;
                    return def_window_proc(hwnd, msg, w, l);
            }
        case WM_SIZE:
            if (w == SIZE_MINIMIZED) {
                // Hiding the overlay is all a minimized window needs.
                if (display.overlay_available && stores.exist) hide_overlay();
                return 0;
            }
            show_information_window(0);
            refresh_output(1);
            return 0;
        case WM_MOVE:
            // A move reported while minimized is ignored, so neither the information window nor
            // the picture is refreshed for it.
            if (is_minimized(hwnd)) return 0;
            show_information_window(0);
            refresh_output(0);
            return 0;
        case WM_PAINT: refresh_output(0); return 0;
        case WM_CREATE: return 0;
        // Destroying the window is what drives the shutdown: destroy_host() stops the work and
        // saves the settings before it posts the quit message.
        case WM_DESTROY: destroy_host(); return 0;
        default: return def_window_proc(hwnd, msg, w, l);
    }
}
