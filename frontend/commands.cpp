/*
 * Turns menu commands into dialogs, engine runs and changed settings. handle_menu_command acts on
 * an id itself or passes it to setting_command, which stores the value and moves the menu's check
 * mark. The dialog procedures keep no state of their own: they change shared records such as
 * file_set, filters, settings and wav_post, and show in their controls what those records then
 * hold. Changes take effect as they are made, so closing a dialog does not undo them. Commands
 * that start a run disable the controls first, and those that replace the file set or the project
 * file wait for the earlier run to end.
 */
#include "frontend/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/capture.h"
#include "audio/wav_post.h"
#include "engine/info.h"
#include "engine/open_set.h"
#include "engine/project.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "frontend/host_window.h"
#include "idct/idct.h"
#include "input/file_set.h"
#include "output/bmp.h"
#include "output/colour.h"
#include "output/dialogs.h"
#include "output/display.h"
#include "output/frame_output.h"
#include "platform/responder.h"
#include "video/frame_stores.h"

using namespace platform;

namespace {

// ---- File choosers ------------------------------------------------------------

std::vector<FileFilter> filters_of(int type) {
    // The project chooser's first pattern also matches audio files, although its label names only
    // *.ksp. A type not listed here gets no filters.
    switch (type) {
        case CHOOSE_PROJECT_BASE:
            return {{"KestrelMFC Project File (*.ksp)", "*.ksp;*.ac3;*.wav;*.mpa;*.dts"}, {"All Files (*.*)", "*.*"}};
        case CHOOSE_WAV_OUTPUT:
        case CHOOSE_WAV_INPUT: return {{"WAV File (*.wav)", "*.wav"}, {"All Files (*.*)", "*.*"}};
        case CHOOSE_PROJECT: return {{"KestrelMFC Project File (*.ksp)", "*.ksp"}, {"All Files (*.*)", "*.*"}};
        case CHOOSE_STREAM:
            return {{"MPEG-2 Stream (*.vob; *.m2p; *.m2v; *.mpv)", "*.vob;*.m2p;*.m2v;*.mpv"},
                    {"All Files (*.*)", "*.*"}};
        default: return {};
    }
}

// The length is compared first; without that, a string shorter than tail would be read from before
// its start. "FILM.KSP" ends with ".ksp" here.
bool ends_with_nocase(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && strncasecmp(s.c_str() + s.size() - n, tail, n) == 0;
}

// ---- Small helpers ------------------------------------------------------------

void set_label(HWND dialog, int id, int value) { set_dlg_item_text(dialog, id, std::to_string(value)); }

HWND control(HWND dialog, int id) { return get_dlg_item(dialog, id); }

// The range is set before the position, so that the position is placed within the new limits. The
// 1 in both messages asks the slider to redraw.
void set_slider(HWND dialog, int id, int min, int max, int position) {
    const HWND s = control(dialog, id);
    send_message(s, TBM_SETRANGE, 1, make_long(min, max));
    send_message(s, TBM_SETPOS, 1, position);
}

int slider_position(HWND slider) { return static_cast<int>(send_message(slider, TBM_GETPOS, 0, 0)); }

// A slider made with enabled false can still be moved by the program, but not by the user.
DialogControl slider(int id, bool enabled = true) {
    return {"msctls_trackbar32", id, "", WS_CHILD | WS_VISIBLE | (enabled ? 0u : WS_DISABLED)};
}
DialogControl label(int id) { return {"STATIC", id, "", WS_CHILD | WS_VISIBLE}; }
DialogControl button(int id, const char* text) { return {"BUTTON", id, text, WS_CHILD | WS_VISIBLE}; }
DialogControl check_box(int id, const char* text) {
    return {"BUTTON", id, text, WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX};
}

// The client area but its control row in the overlay's colour key, so the
// overlay shows through (only where one exists).
void paint_colour_key() {
    const Rect client = get_client_rect(host.window);
    const int w = client.width(), h = client.height() - 30;
    // A window too small to hold more than the control row leaves nothing to paint, and a negative
    // size must not reach the multiplication below.
    if (w <= 0 || h <= 0) return;
    // Three bytes a pixel, rows packed without padding, which is why the stride passed below is 3
    // * w. A client area of 320 by 240 gives 320 by 210 pixels, 201600 bytes.
    std::vector<std::uint8_t> key(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < key.size(); i += 3) {
        key[i] = 0;      // blue
        key[i + 1] = 6;  // green
        key[i + 2] = 0;  // red
    }
    draw_dib_24(host.window, 0, 0, w, h, key.data(), 3 * w);
}

// ---- File List dialog ---------------------------------------------------------

void list_select_last(HWND dialog) {
    const HWND list = control(dialog, FILE_LIST_BOX);
    const int n = static_cast<int>(send_message(list, LB_GETCOUNT, 0, 0));
    // An empty list gives -1, which a list box takes as no selection.
    send_message(list, LB_SETCURSEL, static_cast<WPARAM>(n - 1), 0);
}

// Follows symbolic links and accepts anything that is not a directory, so devices and pipes count
// as files too.
bool is_existing_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ADD and ADD AUTO: the chosen file, and with the auto flag the files
// numbered on from it, as long as they exist. A file that exists but cannot
// be opened is not added: it is reported, and the adding stops there.
void file_list_add(HWND dialog, int auto_flag) {
    // One chooser serves both buttons. Without auto_flag the loop ends after one file; with it the
    // loop goes on until a name is missing, cannot be derived or is refused. Files added before a
    // refusal stay in the set.
    std::string path;
    if (!choose_file(&path, host.window, CHOOSE_STREAM)) return;
    const HWND list = control(dialog, FILE_LIST_BOX);
    while (is_existing_file(path)) {
        // Tested only when a further existing file is at hand, so a numbered series that fills the
        // set exactly ends without the message.
        if (file_set.count >= MAX_INPUT_FILES) {
            host_door().message("At most 256 files can form one input set; the rest were not added.",
                                MB_OK | MB_ICONERROR);
            break;
        }
        // choose_file has already held the first path to this length; the test matters for the
        // names derived from it.
        if (path.size() > MAX_PATH_LENGTH) {
            host_door().message("Path too long (more than 259 characters), not added: " + path, MB_OK | MB_ICONERROR);
            break;
        }
        if (!add_input_file(path)) {
            host_door().message("Can't open file: " + path + " (" + std::strerror(errno) + ")", MB_OK | MB_ICONERROR);
            break;
        }
        // The row is added only after the set has taken the file. Rows and file_set entries thus
        // keep the same order, which file_list_delete relies on when it uses one index for both.
        send_message(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(path.c_str()));
        if (!auto_flag) break;
        std::string next;
        if (!next_file_name(path, &next)) break;
        path = next;
    }
    list_select_last(dialog);
}

void file_list_delete(HWND dialog) {
    if (file_set.count == 0) return;
    const HWND list = control(dialog, FILE_LIST_BOX);
    const int selected = static_cast<int>(send_message(list, LB_GETCURSEL, 0, 0));
    // Without a selection the list box answers with a negative number.
    if (selected < 0 || selected >= file_set.count) return;
    send_message(list, LB_DELETESTRING, static_cast<WPARAM>(selected), 0);
    remove_input_file(selected);
    // The selection stays at the same index, which now holds the following file. Deleting index 2
    // of three files selects index 1, and deleting the only file gives -1, no selection.
    const int at = selected < file_set.count ? selected : file_set.count - 1;
    send_message(list, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
}

// OK and Cancel both end here, so additions and deletions stand either way. The output is reset
// before the new set is prepared and its first run started; an emptied set leaves the controls
// disabled instead.
void file_list_close(HWND dialog) {
    end_dialog(dialog, IDOK);
    reset_output();
    if (file_set.count > 0) {
        enable_controls();
        prepare_first_run();
        start_run_waiting();
    } else {
        disable_controls();
    }
}

// Returns 1 for a message it has handled and 0 for the rest.
LRESULT file_list_proc(HWND dialog, unsigned msg, WPARAM w, LPARAM) {
    if (msg == WM_INITDIALOG) {
        const HWND list = control(dialog, FILE_LIST_BOX);
        if (file_set.count > 0) {
            for (int i = 0; i < file_set.count; ++i)
                send_message(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(file_set.names[i].c_str()));
            list_select_last(dialog);
        } else {
            // With no files yet there is nothing to show, so the chooser opens at once, in the
            // mode that file_list_dialog left in host.auto_flag.
            file_list_add(dialog, host.auto_flag);
        }
        return 1;
    }
    if (msg != WM_COMMAND) return 0;
    switch (low_word(w)) {
        case FILE_LIST_ADD: file_list_add(dialog, 0); return 1;
        case FILE_LIST_ADD_AUTO: file_list_add(dialog, 1); return 1;
        case FILE_LIST_DEL: file_list_delete(dialog); return 1;
        case FILE_LIST_DEL_ALL:
            while (file_set.count > 0) file_list_delete(dialog);
            return 1;
        case DIALOG_OK:
        case IDCANCEL: file_list_close(dialog); return 1;
        default: return 0;
    }
}

// ---- Process WAV: the queue dialog -------------------------------------------

void show_error(const char* message) {
    // Null means no error, so callers can pass on the result of a queue function directly.
    if (message) host_door().message(message, MB_OK | MB_ICONERROR);
}

// The dialog's result is the delay itself and not a button's id; ask_delay returns it unchanged. A
// cancelled dialog therefore cannot be told from an accepted one.
LRESULT delay_proc(HWND dialog, unsigned msg, WPARAM w, LPARAM) {
    if (msg == WM_INITDIALOG) {
        set_dlg_item_text(dialog, DELAY_EDIT, "0");
        return 1;
    }
    if (msg == WM_COMMAND && (low_word(w) == DIALOG_OK || low_word(w) == IDCANCEL)) {
        end_dialog(dialog, wav_delay_from_text(get_dlg_item_text(dialog, DELAY_EDIT).c_str()));
        return 1;
    }
    return 0;
}

// The Delay Compensation dialog: OK and Cancel both take what the field says.
int ask_delay() {
    return static_cast<int>(dialog_box({DIALOG_DELAY,
                                        "Delay Compensation",
                                        240,
                                        90,
                                        {{"STATIC", 0, "Input the DELAY value from filename", WS_CHILD | WS_VISIBLE},
                                         {"EDIT", DELAY_EDIT, "0", WS_CHILD | WS_VISIBLE},
                                         {"STATIC", 0, "ms", WS_CHILD | WS_VISIBLE},
                                         button(DIALOG_OK, "OK"),
                                         button(IDCANCEL, "Cancel")}},
                                       host.window, delay_proc));
}

// Asks for the input, the output name and the delay in turn. The queue functions return null when
// they accept and a message when they refuse. A full queue or an unsuitable input is reported
// before the user has to answer the remaining questions, and the queue changes only at
// wav_queue_add.
void wav_queue_add_step(HWND dialog) {
    if (const char* full = wav_queue_room()) {
        show_error(full);
        return;
    }
    std::string input, base;
    if (!choose_file(&input, host.window, CHOOSE_WAV_INPUT)) return;
    WavInput checked;
    if (const char* refused = wav_check_input(input, &checked)) {
        show_error(refused);
        return;
    }
    if (!choose_file(&base, host.window, CHOOSE_WAV_OUTPUT)) return;
    const int delay = ask_delay();
    if (const char* refused = wav_queue_add(input, base, delay)) {
        show_error(refused);
        return;
    }
    // wav_queue_add has just appended the entry, so it is the last one. Its row also goes to the
    // end, which keeps rows and queue entries at the same indices.
    const std::string line = wav_queue_line(wav_post.queue.back());
    const HWND list = control(dialog, FILE_LIST_BOX);
    send_message(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
    list_select_last(dialog);
}

// Runs on the template of the File List dialog, with the list box showing wav_post.queue instead
// of file_set.
LRESULT process_wav_proc(HWND dialog, unsigned msg, WPARAM w, LPARAM) {
    if (msg == WM_INITDIALOG) {
        // If the queue cannot begin now, the dialog closes during its own set-up, before any
        // chooser appears.
        if (const char* busy = wav_queue_begin()) {
            show_error(busy);
            end_dialog(dialog, IDCANCEL);
            return 1;
        }
        wav_queue_add_step(dialog);
        return 1;
    }
    if (msg != WM_COMMAND) return 0;
    switch (low_word(w)) {
        case FILE_LIST_ADD: wav_queue_add_step(dialog); return 1;
        case FILE_LIST_DEL: {
            const HWND list = control(dialog, FILE_LIST_BOX);
            const int selected = static_cast<int>(send_message(list, LB_GETCURSEL, 0, 0));
            const int count = static_cast<int>(wav_post.queue.size());
            if (selected < 0 || selected >= count) return 1;
            wav_queue_remove(selected);
            send_message(list, LB_DELETESTRING, static_cast<WPARAM>(selected), 0);
            // count is still the size before the removal. With three entries, deleting index 2
            // selects 1 and deleting index 0 selects the entry that moved up to 0; deleting the
            // only entry gives -1, no selection.
            const int at = selected < count - 1 ? selected : count - 2;
            send_message(list, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
            return 1;
        }
        case DIALOG_OK:
        case IDCANCEL:
            // Both buttons start the queue. The dialog is ended first, and a refusal to start is
            // reported after that.
            end_dialog(dialog, IDOK);
            show_error(wav_queue_start());
            return 1;
        default: return 0;  // ADD AUTO and DEL ALL do nothing here
    }
}

// ---- Luminance Filter, Clip & Resize, Normalization, Version ------------------

LRESULT luminance_proc(HWND dialog, unsigned msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_INITDIALOG:
            // Sliders have no negative positions, so values from -256 to 256 are shown shifted by
            // 256: a gamma of 0 sits in the middle at 256, and -16 sits at 240.
            set_slider(dialog, LUMINANCE_GAMMA, 0, 512, filters.gamma + 256);
            set_slider(dialog, LUMINANCE_OFFSET, 0, 512, filters.offset + 256);
            set_label(dialog, LUMINANCE_GAMMA_LABEL, filters.gamma);
            set_label(dialog, LUMINANCE_OFFSET_LABEL, filters.offset);
            send_message(control(dialog, LUMINANCE_ON), BM_SETCHECK, filters.luma_on ? 1 : 0, 0);
            return 1;
        case WM_HSCROLL: {
            const HWND s = reinterpret_cast<HWND>(l);
            const int id = get_dlg_ctrl_id(s);
            if (id == LUMINANCE_GAMMA) {
                // The raw position goes to the filter's own function, and the label then shows
                // what that function stored, not a value worked out here.
                luminance_move_gamma(slider_position(s));
                set_label(dialog, LUMINANCE_GAMMA_LABEL, filters.gamma);
            } else if (id == LUMINANCE_OFFSET) {
                luminance_move_offset(slider_position(s));
                set_label(dialog, LUMINANCE_OFFSET_LABEL, filters.offset);
            } else {
                return 0;
            }
            refresh_output(1);
            return 1;
        }
        case WM_COMMAND:
            if (low_word(w) == LUMINANCE_ON) {
                // The box is an automatic check box that has already changed when this message
                // arrives, so its state is the new one and needs no inverting.
                luminance_set_on(send_message(control(dialog, LUMINANCE_ON), BM_GETCHECK, 0, 0) ? 1 : 0);
                refresh_output(1);
                return 1;
            }
            if (low_word(w) == IDCANCEL) {
                end_dialog(dialog, IDCANCEL);
                return 1;
            }
            return 0;
        default: return 0;
    }
}

// The dialog shows what the rules left in the filters record.
void show_clip_view(HWND dialog) {
    // The view turns the filters record into slider positions, ranges and labels for the current
    // picture size. It only reads from the record; moves are entered by clip_proc.
    const ClipDialogView v = clip_dialog_view(stores.horizontal_size, stores.vertical_size);
    send_message(control(dialog, CLIP_LEFT), TBM_SETPOS, 1, v.left_position);
    send_message(control(dialog, CLIP_RIGHT), TBM_SETPOS, 1, v.right_position);
    send_message(control(dialog, CLIP_TOP), TBM_SETPOS, 1, v.top_position);
    send_message(control(dialog, CLIP_BOTTOM), TBM_SETPOS, 1, v.bottom_position);
    // Unlike the four edge sliders, whose ranges are fixed when the dialog opens, width and height
    // get a range from the view at each update.
    set_slider(dialog, CLIP_WIDTH, 0, v.width_range, v.width_position);
    set_slider(dialog, CLIP_HEIGHT, 0, v.height_range, v.height_position);
    set_label(dialog, CLIP_LEFT_LABEL, filters.left);
    set_label(dialog, CLIP_RIGHT_LABEL, filters.right);
    set_label(dialog, CLIP_TOP_LABEL, filters.top);
    set_label(dialog, CLIP_BOTTOM_LABEL, filters.bottom);
    set_label(dialog, CLIP_WIDTH_LABEL, v.width_label);
    set_label(dialog, CLIP_HEIGHT_LABEL, v.height_label);
    send_message(control(dialog, CLIP_ON), BM_SETCHECK, v.on ? 1 : 0, 0);
}

// A slider move goes through the matching clip function, which receives the picture's width or
// height to judge it by. The whole dialog is then redrawn from the filters record, since one move
// can affect more than the slider that was dragged.
LRESULT clip_proc(HWND dialog, unsigned msg, WPARAM w, LPARAM l) {
    const int W = stores.horizontal_size, H = stores.vertical_size;
    switch (msg) {
        case WM_INITDIALOG:
            // Only the ranges matter here; show_clip_view replaces the zero positions at once. It
            // does not set ranges for these four, so they must be set before it runs.
            set_slider(dialog, CLIP_LEFT, 0, 256, 0);
            set_slider(dialog, CLIP_RIGHT, 0, 256, 0);
            set_slider(dialog, CLIP_TOP, 0, 128, 0);
            set_slider(dialog, CLIP_BOTTOM, 0, 128, 0);
            show_clip_view(dialog);
            return 1;
        case WM_HSCROLL: {
            const HWND s = reinterpret_cast<HWND>(l);
            const int p = slider_position(s);
            switch (get_dlg_ctrl_id(s)) {
                case CLIP_LEFT: clip_move_left(p, W); break;
                case CLIP_RIGHT: clip_move_right(p, W); break;
                case CLIP_TOP: clip_move_top(p, H); break;
                case CLIP_BOTTOM: clip_move_bottom(p, H); break;
                case CLIP_WIDTH: clip_move_width(p, W); break;
                case CLIP_HEIGHT: clip_move_height(p, H); break;
                // An unknown control leaves before the redraw and before dialog_changed.
                default: return 0;
            }
            // A refused move puts the slider back where the values are.
            show_clip_view(dialog);
            dialog_changed();
            return 1;
        }
        case WM_COMMAND:
            if (low_word(w) == CLIP_ON) {
                clip_set_on(send_message(control(dialog, CLIP_ON), BM_GETCHECK, 0, 0) ? 1 : 0);
                dialog_changed();
                return 1;
            }
            if (low_word(w) == IDCANCEL) {
                end_dialog(dialog, IDCANCEL);
                return 1;
            }
            return 0;
        default: return 0;
    }
}

// The volume goes straight into settings.Norm_Ratio, since the slider's 0 to 100 needs no
// conversion. The switch is kept apart from it, in audio_capture.normalization, and is shown both
// in this dialog and as a check mark in the menu.
LRESULT normalization_proc(HWND dialog, unsigned msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_INITDIALOG:
            set_slider(dialog, NORMALIZATION_VOLUME, 0, 100, settings.Norm_Ratio);
            set_label(dialog, NORMALIZATION_LABEL, settings.Norm_Ratio);
            send_message(control(dialog, NORMALIZATION_ON), BM_SETCHECK, audio_capture.normalization ? 1 : 0, 0);
            return 1;
        case WM_HSCROLL:
            if (get_dlg_ctrl_id(reinterpret_cast<HWND>(l)) != NORMALIZATION_VOLUME) return 0;
            settings.Norm_Ratio = slider_position(reinterpret_cast<HWND>(l));
            set_label(dialog, NORMALIZATION_LABEL, settings.Norm_Ratio);
            return 1;
        case WM_COMMAND:
            if (low_word(w) == NORMALIZATION_ON) {
                const int on = send_message(control(dialog, NORMALIZATION_ON), BM_GETCHECK, 0, 0) ? 1 : 0;
                set_normalization(on);
                check_menu_item(host.menu, MENU_NORMALIZATION, on != 0);
                return 1;
            }
            if (low_word(w) == IDCANCEL) {
                end_dialog(dialog, IDCANCEL);
                return 1;
            }
            return 0;
        default: return 0;
    }
}

LRESULT version_proc(HWND dialog, unsigned msg, WPARAM w, LPARAM) {
    if (msg == WM_INITDIALOG) {
        set_dlg_item_text(dialog, VERSION_TEXT, KESTREL_VERSION);
        return 1;
    }
    if (msg == WM_COMMAND && (low_word(w) == DIALOG_OK || low_word(w) == IDCANCEL)) {
        end_dialog(dialog, low_word(w));
        return 1;
    }
    return 0;
}

// Built once and shared by the File List and Process WAV dialogs; the procedure passed to
// dialog_box decides what its buttons do.
const DialogTemplate& file_list_template() {
    static const DialogTemplate t{DIALOG_FILE_LIST,
                                  "File List",
                                  400,
                                  240,
                                  {{"LISTBOX", FILE_LIST_BOX, "", WS_CHILD | WS_VISIBLE},
                                   button(FILE_LIST_ADD, "ADD"),
                                   button(FILE_LIST_ADD_AUTO, "ADD AUTO"),
                                   button(FILE_LIST_DEL, "DEL"),
                                   button(FILE_LIST_DEL_ALL, "DEL ALL"),
                                   button(DIALOG_OK, "OK")}};
    return t;
}

// ---- Commands -------------------------------------------------------------------

void save_project(int variant) {
    // Stored before the chooser opens, so the variant stays changed even if the user cancels.
    host.project_format_variant = variant;
    std::string base;
    if (!choose_file(&base, host.window, CHOOSE_PROJECT_BASE)) return;
    host.output_base = base;
    // The run before this one ends first: it must neither write into this
    // project file nor close it at its own end.
    wait_for_last_run();
    // If the project file cannot be opened, the function leaves before the controls are disabled,
    // so they stay as they were.
    if (!open_project_file(base, variant)) return;
    disable_controls();
    start_waiting_run(RangeRun::save_project);
}

// Cancelling the chooser changes nothing, while a project that fails to load leaves the controls
// disabled. cli_load_project reaches this function through the menu message, with a responder
// standing in for the user.
void load_project_command() {
    std::string path;
    if (!choose_file(&path, host.window, CHOOSE_PROJECT)) return;
    ProjectFile loaded;
    if (!load_project(path, &loaded)) {
        disable_controls();
        return;
    }
    // A value that the project file does not contain leaves the current setting alone.
    if (loaded.has_idct) settings.iDCT_Algorithm = loaded.idct;
    if (loaded.has_scale) settings.YUVRGB_Scale = loaded.yuvrgb_scale;
    if (loaded.has_field_operation) settings.Field_Operation = loaded.field_operation;
    // The loaded settings must be in force before the project's run starts.
    apply_settings();
    start_loaded_project(loaded);
}

// Does nothing while the output is already RGB. Otherwise it switches to RGB for one redraw, with
// the BMP request placed before that redraw, and then goes back to YUY2. An overlay is hidden for
// that time, and its colour key has to be painted again before the second refresh shows the
// picture as before.
void save_bmp() {
    if (output.colour_space == OUTPUT_RGB) return;
    if (display.overlay_available) hide_overlay();
    set_output_colour_space(OUTPUT_RGB);
    request_bmp(bmp_target.path, bmp_target.x_factor, bmp_target.y_factor);
    refresh_output(1);
    set_output_colour_space(OUTPUT_YUY2);
    if (display.overlay_available) paint_colour_key();
    refresh_output(1);
}

// The slider's enabled state tells whether a run can be started now; if it is disabled the command
// is ignored without a message.
void range_command(RangeRun kind) {
    if (!is_window_enabled(host.slider)) return;
    disable_controls();
    start_waiting_run(kind);
}

// Works as a switch. With a gain of exactly 1.0, video present, an output method other than 3 and
// the slider enabled, it starts a measuring run. In any other case it takes the check mark away
// and resets the gain, so choosing it again after a gain was found turns prescaling off.
void prescale_command() {
    if (audio_capture.prescale_gain == 1.0 && stores.exist && settings.Output_Method != 3 &&
        is_window_enabled(host.slider)) {
        disable_controls();
        show_information_window(1);
        reset_prescale_gain();
        start_waiting_run(RangeRun::prescale);
    } else {
        check_menu_item(host.menu, MENU_PRESCALE, false);
        reset_prescale_gain();
    }
}

// Stores the value and moves the check mark, nothing more. Where a change must show at once, as
// with the colour scale or the process priority, the caller applies it afterwards.
void choose_in_group(const MenuGroup& g, int id, SettingValue& setting, int value) {
    setting = value;
    check_in_group(host.menu, g, id);
}

// The result tells whether the id belongs to a setting, not whether anything changed: choosing the
// colour space already in use also returns true.
bool setting_command(int id) {
    switch (id) {
        case MENU_IDCT_MMX: choose_in_group(IDCT_GROUP, id, settings.iDCT_Algorithm, IDCT_MMX); return true;
        case MENU_IDCT_SSE_MMX: choose_in_group(IDCT_GROUP, id, settings.iDCT_Algorithm, IDCT_SSE_MMX); return true;
        case MENU_IDCT_SSE2_MMX: choose_in_group(IDCT_GROUP, id, settings.iDCT_Algorithm, IDCT_SSE2_MMX); return true;
        case MENU_IDCT_FLOAT: choose_in_group(IDCT_GROUP, id, settings.iDCT_Algorithm, IDCT_FLOAT); return true;
        case MENU_IDCT_REFERENCE: choose_in_group(IDCT_GROUP, id, settings.iDCT_Algorithm, IDCT_REFERENCE); return true;
        case MENU_FIELD_NONE:
        case MENU_FORCED_FILM:
        case MENU_SWAP_FIELD_ORDER:
            // Stored as 0 for no field operation, 1 for forced film and 2 for swapped field order.
            choose_in_group(FIELD_GROUP, id, settings.Field_Operation,
                            id == MENU_FIELD_NONE ? 0 : (id == MENU_FORCED_FILM ? 1 : 2));
            info_set_text(INFO_STATUS, "");
            return true;
        case MENU_RGB24:
            if (output.colour_space != OUTPUT_RGB) {
                // The overlay is hidden before the switch to RGB. In the other direction, below,
                // its colour key is painted after the switch and before the refresh.
                if (display.overlay_available) hide_overlay();
                set_output_colour_space(OUTPUT_RGB);
                check_in_group(host.menu, COLOUR_SPACE_GROUP, MENU_RGB24);
                refresh_output(1);
            }
            return true;
        case MENU_YUV422:
            if (output.colour_space != OUTPUT_YUY2) {
                set_output_colour_space(OUTPUT_YUY2);
                check_in_group(host.menu, COLOUR_SPACE_GROUP, MENU_YUV422);
                if (display.overlay_available) paint_colour_key();
                refresh_output(1);
            }
            return true;
        case MENU_PC_SCALE:
        case MENU_TV_SCALE:
            // PC scale is stored as 1 and TV scale as 0. The coefficients are reloaded before the
            // refresh, so the picture on display is converted again with the new scale.
            choose_in_group(SCALE_GROUP, id, settings.YUVRGB_Scale, id == MENU_PC_SCALE ? 1 : 0);
            load_colour_coefficients(settings.YUVRGB_Scale);
            refresh_output(1);
            return true;
        case MENU_OUTPUT_DISABLE: choose_in_group(OUTPUT_GROUP, id, settings.Output_Method, 0); return true;
        case MENU_OUTPUT_DEMUX: choose_in_group(OUTPUT_GROUP, id, settings.Output_Method, 1); return true;
        case MENU_OUTPUT_DECODE_WAV: choose_in_group(OUTPUT_GROUP, id, settings.Output_Method, 2); return true;
        case MENU_OUTPUT_DEMUX_ALL: choose_in_group(OUTPUT_GROUP, id, settings.Output_Method, 3); return true;
        case MENU_DRC_OFF:
        case MENU_DRC_LIGHT:
        case MENU_DRC_NORMAL:
        // The setting is the distance from the first id, so the four ids must stay consecutive and
        // in this order: off 0, light 1, normal 2, heavy 3. ac3dec_command uses the same numbers
        // for its --drc levels.
        case MENU_DRC_HEAVY: choose_in_group(DRC_GROUP, id, settings.DR_Control, id - MENU_DRC_OFF); return true;
        case MENU_DS_DOWNMIX:
            // Flips between 0 and 1 and relies on the setting holding one of the two.
            settings.DS_Downmix = 1 - settings.DS_Downmix;
            check_menu_item(host.menu, MENU_DS_DOWNMIX, settings.DS_Downmix != 0);
            return true;
        case MENU_SRC_OFF:
        case MENU_SRC_LOW:
        case MENU_SRC_MID:
        case MENU_SRC_HIGH:
        // Off is 0 and ultra is 4, the same numbering as the --src levels of ac3dec_command. The
        // ids must stay consecutive here too.
        case MENU_SRC_ULTRA: choose_in_group(SRC_GROUP, id, settings.SRC_Precision, id - MENU_SRC_OFF); return true;
        case MENU_PRIORITY_HIGH:
        case MENU_PRIORITY_NORMAL:
        case MENU_PRIORITY_LOW:
            // Counted from 1, unlike the groups above: high is 1, normal 2 and low 3.
            choose_in_group(PRIORITY_GROUP, id, settings.Process_Priority, id - MENU_PRIORITY_HIGH + 1);
            set_process_priority(settings.Process_Priority);
            return true;
        case MENU_LANGUAGE_DEFAULT:
        case MENU_LANGUAGE_CHINESE:
        case MENU_LANGUAGE_ENGLISH:
        case MENU_LANGUAGE_JAPANESE:
            choose_in_group(LANGUAGE_GROUP, id, settings.Local_Language, id - MENU_LANGUAGE_DEFAULT);
            return true;
        default: break;
    }
    // Eight consecutive ids stand for the tracks, and the stored number counts from 0: the third
    // track's id, MENU_TRACK_1 + 2, stores 2.
    if (id >= MENU_TRACK_1 && id < MENU_TRACK_1 + 8) {
        choose_in_group(TRACK_GROUP, id, settings.Track_Number, id - MENU_TRACK_1);
        return true;
    }
    return false;
}

}  // namespace

// Returns 1 with *path set, or 0 with *path untouched when the user cancels or the path is too
// long.
int choose_file(std::string* path, HWND owner, int type) {
    FileRequest request;
    request.save = type == CHOOSE_PROJECT_BASE || type == CHOOSE_WAV_OUTPUT;
    request.type = type;
    request.filters = filters_of(type);
    request.owner = owner;
    std::string chosen;
    if (!get_file_name(request, &chosen)) return 0;
    // The path buffer holds 259 characters; a longer path is no choice.
    if (chosen.size() > MAX_PATH_LENGTH) return 0;
    // Save choices return a base name without its extension: both "film.ksp" and "film.KSP" give
    // "film". The length was tested before the cut, so the extension counts towards the limit.
    if (type == CHOOSE_PROJECT_BASE && ends_with_nocase(chosen, ".ksp")) chosen.resize(chosen.size() - 4);
    if (type == CHOOSE_WAV_OUTPUT && ends_with_nocase(chosen, ".wav")) chosen.resize(chosen.size() - 4);
    *path = chosen;
    return 1;
}

void file_list_dialog(int auto_flag) {
    // The dialog procedure receives no argument of the caller's, so the flag travels in host and
    // is read when the dialog opens with an empty set.
    host.auto_flag = auto_flag;
    // The set must not change under a run that reads it.
    stop_and_wait();
    dialog_box(file_list_template(), host.window, file_list_proc);
}

// Unlike file_list_dialog, this does not stop a run; wav_queue_begin decides in the dialog's
// set-up whether the queue may be used now.
void process_wav_dialog() { dialog_box(file_list_template(), host.window, process_wav_proc); }

// Returns whether the id was recognised. Ids not listed here fall through to setting_command,
// whose answer is passed on.
bool handle_menu_command(int id) {
    switch (id) {
        case MENU_OPEN: file_list_dialog(0); return true;
        case MENU_AUTO_OPEN: file_list_dialog(1); return true;
        case MENU_LOAD_PROJECT: load_project_command(); return true;
        case MENU_PROCESS_WAV: process_wav_dialog(); return true;
        case MENU_SAVE_PROJECT: save_project(PROJECT_VARIANT_CURRENT); return true;
        case MENU_SAVE_PROJECT_176: save_project(PROJECT_VARIANT_1_76); return true;
        case MENU_SAVE_BMP: save_bmp(); return true;
        case MENU_SAVE_AVI:
            host_door().message("Not implemented in this version. See readme file.", MB_OK | MB_ICONERROR);
            return true;
        case MENU_PREVIEW: range_command(RangeRun::preview); return true;
        case MENU_PLAY: range_command(RangeRun::play); return true;
        // One menu item stops both kinds of work, the engine's run and the processing of WAV
        // files.
        case MENU_STOP:
            stop_run();
            stop_wav_post();
            return true;
        case MENU_PAUSE: pause_resume(); return true;
        case MENU_EXIT: destroy_window(host.window); return true;
        case MENU_LUMINANCE_FILTER:
            dialog_box({DIALOG_LUMINANCE,
                        "Luminance Filter",
                        300,
                        140,
                        {slider(LUMINANCE_GAMMA), slider(LUMINANCE_OFFSET), label(LUMINANCE_GAMMA_LABEL),
                         label(LUMINANCE_OFFSET_LABEL), check_box(LUMINANCE_ON, "Enable")}},
                       host.window, luminance_proc);
            return true;
        // The width and height sliders are created disabled, so for the user they show values and
        // cannot be dragged. clip_proc still has cases for their scroll messages.
        case MENU_CLIP_RESIZE:
            dialog_box({DIALOG_CLIP_RESIZE,
                        "Clip & Resize",
                        300,
                        260,
                        {slider(CLIP_LEFT), slider(CLIP_RIGHT), slider(CLIP_TOP), slider(CLIP_BOTTOM),
                         slider(CLIP_WIDTH, false), slider(CLIP_HEIGHT, false), label(CLIP_LEFT_LABEL),
                         label(CLIP_RIGHT_LABEL), label(CLIP_TOP_LABEL), label(CLIP_BOTTOM_LABEL),
                         label(CLIP_WIDTH_LABEL), label(CLIP_HEIGHT_LABEL), check_box(CLIP_ON, "Enable")}},
                       host.window, clip_proc);
            return true;
        case MENU_NORMALIZATION:
            dialog_box(
                {DIALOG_NORMALIZATION,
                 "Normalization",
                 240,
                 100,
                 {slider(NORMALIZATION_VOLUME), label(NORMALIZATION_LABEL), check_box(NORMALIZATION_ON, "Enable")}},
                host.window, normalization_proc);
            return true;
        case MENU_PRESCALE: prescale_command(); return true;
        // Acts as a switch, with info.open telling whether the window is there to be closed.
        case MENU_INFORMATION:
            if (info.open) close_information_window();
            else show_information_window(1);
            return true;
        case MENU_DISPLAY: set_display_flag(1 - output.display_flag); return true;
        case MENU_ABOUT:
            dialog_box({DIALOG_VERSION, "Version", 240, 100, {label(VERSION_TEXT), button(DIALOG_OK, "OK")}},
                       host.window, version_proc);
            return true;
        // Recognised without any effect, so that they do not go on to setting_command and come
        // back as unknown.
        case MENU_CPU_MMX:
        case MENU_CPU_SSE_MMX:
        case MENU_CPU_3DNOW:
        case MENU_CPU_SSE_FPU:
        case MENU_CPU_SSE2:
        case MENU_DIRECTDRAW_OVERLAY:
        case MENU_VFAPI_PLUGIN: return true;  // informational only
        default: return setting_command(id);
    }
}
