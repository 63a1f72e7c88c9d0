/*
 * Turns command-line options into the menu commands, messages and dialog answers that a person
 * would give the host window, so the engine does its work through the same handlers. A command
 * first parses and checks its options (exit status 2 for a usage error), then creates the window
 * and a ScriptedResponder, opens the inputs, applies the settings, marks the range and starts a
 * run in the worker. Results come back through shared engine state such as run, project, filters,
 * file_set and stores, read once the worker has ended. The order matters: clipping needs the size
 * of an opened picture, and the marks must stand before a run that covers them.
 */
#include "frontend/project_command.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "engine/info.h"
#include "engine/project.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "frontend/cli.h"
#include "frontend/commands.h"
#include "frontend/host_window.h"
#include "input/file_set.h"
#include "output/colour.h"
#include "output/frame_output.h"
#include "platform/responder.h"
#include "video/frame_stores.h"

using namespace platform;

namespace {

const char* const USAGE =
    "Usage: kestrel project INPUT... -o BASE [--auto] [--range FROM:TO] [--format 1.76]\n"
    "                       [--idct N] [--field-op none|film|swap] [--scale pc|tv]\n"
    "                       [--luma GAMMA:OFFSET] [--clip L:R:T:B]\n"
    "                       [--audio off|demux|wav|demux-all] [--track N]\n"
    "                       [--drc off|light|normal|heavy] [--downmix]\n"
    "                       [--src off|low|mid|high|ultra] [--norm RATIO] [--prescale]\n"
    "       kestrel project --load FILE.ksp\n"
    "\n"
    "Indexes the inputs, one stream in the order given, into the project file\n"
    "BASE.ksp (a BASE ending in .ksp names the file itself): the files, the\n"
    "settings, the range and one line for every group of pictures.\n"
    "\n"
    "  -o BASE              the project's base name\n"
    "  --auto               open the first input and the files numbered on from it\n"
    "  --range FROM:TO      from the I picture at or after sector FROM of the set to\n"
    "                       the one at or after sector TO (default: the whole set)\n"
    "  --format 1.76        the older project format (plain lines)\n"
    "  --idct N             inverse DCT: 1 MMX, 2 SSE MMX, 3 floating point,\n"
    "                       4 IEEE-1180 reference, 5 SSE2 MMX\n"
    "  --field-op OP        none, film (Forced FILM) or swap (swap field order)\n"
    "  --scale pc|tv        YUV to RGB scale\n"
    "  --luma GAMMA:OFFSET  luminance filter, each -256 to 256\n"
    "  --clip L:R:T:B       clip left, right, top, bottom (even numbers; left + right\n"
    "                       and top + bottom multiples of 8)\n"
    "  --audio MODE         the audio written beside the project: off, demux (the\n"
    "                       track of --track copied), wav (that track decoded to a\n"
    "                       WAV file: AC-3 or Linear PCM), demux-all (every AC-3,\n"
    "                       MPEG audio and DTS track copied; the default)\n"
    "  --track N            the audio track, 1 to 8 (default 1)\n"
    "  --drc MODE           AC-3 dynamic range control (default normal)\n"
    "  --downmix            Dolby Surround compatible downmix\n"
    "  --src LEVEL          48 kHz WAV converted to 44.1 kHz at that precision\n"
    "  --norm RATIO         normalize the WAV to RATIO percent of full scale (1-100)\n"
    "  --prescale           a Pre-Scale Decision run over the track first: its\n"
    "                       gain applies to the decoding\n"
    "  --load FILE.ksp      load a project and say what it restored\n"
    "\n"
    "While standard error is a terminal, a line there shows the progress.\n"
    "Ctrl-C stops the run; the project file then ends INTERRUPTED.\n";

// A signal handler receives no user data, so the flag it must set is reached through this pointer.
// StopOnSignal sets it and clears it again.
std::atomic<int>* stop_target = nullptr;

// Declared ahead because the constructor below installs it; the definition follows the class.
void stop_on_signal(int);

// While it lives, Ctrl-C (and SIGTERM) is the Stop command for the run: it
// ends at its next picture and leaves its files whole.
class StopOnSignal {
public:
    // The target is set before the handlers go in, so a signal arriving between these steps finds
    // a valid flag. The previous action of each signal is kept for the destructor.
    StopOnSignal() {
        stop_target = &run.stop_flag;
        struct sigaction sa {};
        sa.sa_handler = stop_on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    // Undoes the constructor in reverse: the old handlers come back first, and only then is the
    // pointer cleared. Two of these objects must not overlap, since the end of the inner one would
    // leave the outer one without a target.
    ~StopOnSignal() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        stop_target = nullptr;
    }
    // A copy would restore the saved handlers and clear the pointer a second time, while the first
    // object still counts on them.
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

private:
    struct sigaction old_int_ {
    }, old_term_{};
};

void stop_on_signal(int) {
    // Lock-free atomic store: safe in a handler. The run ends at its next
    // picture and the project file closes well-formed.
    if (stop_target) stop_target->store(1);
}

// "A:B[:C:D]" into count numbers.
bool parse_numbers(const std::string& s, int count, long long* out) {
    // The text must hold exactly count fields: a colon has to follow each one but the last, and
    // none may follow the last. With count 2, "5:9" gives 5 and 9, while "5" and "5:9:1" both
    // fail. On failure the earlier elements of out may already be written, so callers use them
    // only after true.
    std::size_t start = 0;
    for (int i = 0; i < count; ++i) {
        const std::size_t colon = s.find(':', start);
        const bool last = i == count - 1;
        if (last != (colon == std::string::npos)) return false;
        if (!cli_parse_int(s.substr(start, last ? std::string::npos : colon - start), &out[i])) return false;
        // After the last field colon is npos and this wraps to 0, which does no harm because the
        // loop ends there.
        start = colon + 1;
    }
    return true;
}

// --range FROM:TO into sectors, FROM before TO; false (the usage error said)
// when it is not that. An empty text leaves both at -1.
bool parse_range(const char* command, const std::string& range, long long* from, long long* to) {
    *from = *to = -1;
    // No range is valid input: the pair stays at -1, which mark_range takes as nothing to mark.
    if (range.empty()) return true;
    long long v[2];
    // "100:100" and "200:100" are refused along with malformed text, so on success from is at
    // least 0 and to is at least from + 1.
    if (!parse_numbers(range, 2, v) || v[0] < 0 || v[1] <= v[0]) {
        std::fprintf(stderr, "kestrel: %s: --range takes FROM:TO in sectors, FROM before TO\n", command);
        return false;
    }
    *from = v[0];
    *to = v[1];
    return true;
}

// A file chooser gives full paths; the project file keeps them as given, so
// it loads from any directory.
std::string full_path(const std::string& path) {
    // Only a leading slash counts as absolute. Any other path is joined to the working directory
    // without resolving "." or "..", so "../a.vob" run from /x/y becomes "/x/y/../a.vob".
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    // If the directory can't be read, the path goes on as typed, which still opens from here.
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// The send returns once the window has handled the command, so state the handler sets can be read
// straight after. Work it hands to the worker may still be going on, and callers wait for that
// separately.
void command(int id) { send_message(host.window, WM_COMMAND, static_cast<WPARAM>(id), 0); }

// Whether the window said anything in its message boxes since *seen (they
// are printed as kestrel's errors as they come).
bool report_messages(std::size_t* seen) {
    // The recorded list is not emptied; *seen is the caller's position in it. With *seen at 0 and
    // two boxes recorded, the first call gives true and moves it to 2, and a second call gives
    // false until another box comes.
    const std::size_t n = recorded_message_boxes().size();
    const bool any = n > *seen;
    *seen = n;
    return any;
}

// Hours, minutes and seconds, with the hours not padded: 3725 gives "1:02:05". A negative time
// counts as zero.
std::string clock_text(long long s) {
    if (s < 0) s = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

void draw_progress(double seconds, bool last) {
    // The carriage return goes back to the start of the line and the escape sequence erases it, so
    // a shorter line leaves no remains of a longer one. Only the last call ends the line, leaving
    // the finished state on screen.
    std::fprintf(stderr, "\r%s\x1b[K%s", project_progress_line(seconds, last).c_str(), last ? "\n" : "");
    std::fflush(stderr);
}

// Waits for the run, drawing the progress line four times a second.
void wait_with_progress(bool show) {
    // The steady clock keeps the elapsed time right even if the system time is changed during a
    // run.
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    while (!worker_ended()) {
        wait_for_messages_or([] { return worker_ended(); }, 250);
        // The run may have ended during the wait, so it is asked again: the final line below then
        // takes the place of one more running state.
        if (show && !worker_ended()) draw_progress(seconds(), false);
    }
    wait_for_worker();
    if (show) draw_progress(seconds(), true);
}

// The File List dialog, as a person fills it: the first input at once
// (numbered on with --auto), every further one through ADD, then OK. 0, or
// the exit status of a failure it has reported.
int open_inputs(ScriptedResponder& responder, const std::vector<std::string>& inputs, int auto_increment,
                std::size_t* seen) {
    // The answers are laid down before the command is sent, because the chooser and the dialog
    // open while that command is being handled.
    responder.answer_file(inputs[0]);
    // The handler holds references to this function's locals, which works because the dialog opens
    // and closes inside the command call below. Each further file needs its answer queued before
    // ADD is pressed, as ADD is what brings up the chooser.
    responder.on_dialog(DIALOG_FILE_LIST, [&](HWND dialog) {
        for (std::size_t i = 1; i < inputs.size(); ++i) {
            responder.answer_file(inputs[i]);
            press_button(dialog, FILE_LIST_ADD);
        }
        press_button(dialog, DIALOG_OK);
    });
    command(auto_increment ? MENU_AUTO_OPEN : MENU_OPEN);
    wait_for_worker();
    // Fewer open files than inputs is a failure, but more is not: --auto can open several from a
    // single input.
    if (report_messages(seen) || file_set.count < static_cast<int>(inputs.size())) {
        // The number of open files is also the index of the first input that failed: with three
        // inputs and a count of 1, inputs[1] is named. When all were opened but a message box came
        // up, the first input stands for the set.
        cli_error(inputs[file_set.count < static_cast<int>(inputs.size()) ? file_set.count : 0], "cannot open");
        return 1;
    }
    // The files opened, yet no frame stores exist, which is taken as the sign that no video was
    // found in them.
    if (!stores.exist) {
        cli_error(inputs[0], "no MPEG-2 video found");
        return 1;
    }
    return 0;
}

// The marks: a seek to each end of the range, then "[" and "]". 0, or the
// exit status of a failure it has reported.
int mark_range(long long from, long long to, const std::string& range) {
    if (from < 0) return 0;
    // Rounded up, so a partial sector at the end still counts as a place to start. A set of ten
    // whole sectors and one more byte has 11, and a range may start at sector 10.
    const long long sectors_with_data = (file_set.total_size + SECTOR_SIZE - 1) / SECTOR_SIZE;
    if (from >= sectors_with_data) {
        cli_error("project",
                  "--range " + range + " starts beyond the end of the input (sectors 0 to " +
                      std::to_string(sectors_with_data - 1) + ")");
        return 1;
    }
    // A range from sector 0 needs no seek, since the mark in is left where opening the files put
    // it.
    if (from > 0) {
        send_message(host.window, WM_USER, 0, static_cast<LPARAM>(from));
        // The seek runs in the worker and the mark is taken from the picture it lands on, so the
        // button must wait for it to end.
        wait_for_worker();
        command(BUTTON_MARK_IN);
    }
    // This compares with whole sectors, rounded down. An end at or beyond that number leaves the
    // mark out where it was, so "0:999999" on a short input means up to its end.
    if (to < file_set.total_size / SECTOR_SIZE) {
        send_message(host.window, WM_USER, 0, static_cast<LPARAM>(to));
        wait_for_worker();
        command(BUTTON_MARK_OUT);
        // The mark goes to the picture the seek found, unless that lies
        // at or before the mark in.
        if (run.mark_out.file != run.step.file || run.mark_out.sector != run.step.sector) {
            cli_error("project", "--range " + range + " holds no group of pictures");
            return 1;
        }
    }
    return 0;
}

// The Normalization dialog: the ratio, and the switch when asked.
void set_normalization_ratio(ScriptedResponder& responder, int ratio, bool on) {
    // The ratio and the switch are captured by value, so the handler depends on no local of this
    // function.
    responder.on_dialog(DIALOG_NORMALIZATION, [ratio, on](HWND dialog) {
        move_slider(dialog, NORMALIZATION_VOLUME, ratio);
        // A click toggles the box, so it is made only while normalization is off; otherwise it
        // would switch it off again. With on false the ratio alone is set, as prescale_command
        // does.
        if (on && !audio_capture.normalization) click_check_box(dialog, NORMALIZATION_ON);
    });
    command(MENU_NORMALIZATION);
}

// Pre-Scale Decision over the marked range: prints the gain it found (or
// N.A. where nothing was measured); true when it found one. A decision sets
// the command's check mark.
bool decide_prescale() {
    {
        // The block ends the Ctrl-C handling as soon as the run is over, so the normal signal
        // actions are back before anything is printed.
        const StopOnSignal stop;
        command(MENU_PRESCALE);
        wait_with_progress(false);
    }
    // Tested before the check mark, so a stopped run is reported as stopped and not as N.A. False
    // therefore has two meanings, and a caller that must tell them apart looks at run.stop_flag.
    if (run.stop_flag) {
        cli_error("prescale", "stopped; no gain decided");
        return false;
    }
    if (!is_menu_item_checked(host.menu, MENU_PRESCALE)) {
        std::printf("pre-scale gain: N.A.\n");
        return false;
    }
    std::printf("pre-scale gain: %.2f\n", audio_capture.prescale_gain);
    return true;
}

// A value other than 1 or 2 reads as None.
const char* field_operation_name(int op) { return op == 1 ? "Forced FILM" : (op == 2 ? "Swap Field Order" : "None"); }

int load_command(const std::string& path) {
    // Either failure ends the command with status 1 before any of the listing is printed.
    if (!cli_check_input(path, false)) return 1;
    if (!cli_load_project(path)) return 1;
    // From here on the values are read from the engine's state after loading, not from the project
    // file, so the listing shows what actually took effect.
    std::printf("loaded %s\n", path.c_str());
    std::printf("files: %d\n", file_set.count);
    for (int i = 0; i < file_set.count; ++i)
        std::printf("  %s (%lld bytes)\n", file_set.names[i].c_str(), static_cast<long long>(file_set.sizes[i]));
    std::printf("iDCT_Algorithm: %d\n", int(settings.iDCT_Algorithm));
    std::printf("YUVRGB_Scale: %d (%s)\n", int(settings.YUVRGB_Scale), settings.YUVRGB_Scale == 1 ? "PC" : "TV");
    std::printf("Field_Operation: %d (%s)\n", int(settings.Field_Operation),
                field_operation_name(settings.Field_Operation));
    std::printf("Luminance_Filter: %s, gamma %d, offset %d\n", filters.luma_on ? "on" : "off", filters.gamma,
                filters.offset);
    std::printf("Clip_Resize: %s, %d,%d,%d,%d,%d,%d\n", filters.clip_on ? "on" : "off", filters.left, filters.right,
                filters.top, filters.bottom, filters.width_reduction, filters.height_reduction);
    std::printf("range: file %d sector %lld to file %d sector %lld\n", run.mark_in.file,
                static_cast<long long>(run.mark_in.sector), run.mark_out.file,
                static_cast<long long>(run.mark_out.sector));
    // The listing is printed in either case; the exit status says whether the loaded project has
    // frame stores, and so a picture to work on.
    return stores.exist ? 0 : 1;
}

}  // namespace

int project_command(int argc, char** argv) {
    std::vector<std::string> inputs;
    std::string base, load_path, range, luma, clip;
    int auto_increment = 0, variant = PROJECT_VARIANT_CURRENT;
    long long idct_choice = 0;
    // For the options whose choices start at 0, -1 means not given, and the setting then stays as
    // the window's start left it. The options counted from 1 (--idct, --track, --norm) use 0 for
    // the same purpose.
    int field_op = -1, scale = -1;
    int audio = -1, drc = -1, src = -1, downmix = 0, prescale = 0;
    long long track = 0, norm = 0;
    // The choice of an option's value among names: its index, or -1.
    auto choice = [](const std::string& v, std::initializer_list<const char*> names) {
        int i = 0;
        for (const char* n : names) {
            if (v == n) return i;
            ++i;
        }
        return -1;
    };
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // The loop index goes along by address so that the helper can step over the value it
        // takes; otherwise the value would be read as an argument of its own on the next pass.
        auto value = [&](const char*) { return cli_option_value("project", argc, argv, &i); };
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "-o") {
            base = value("-o");
        } else if (a == "--auto") {
            auto_increment = 1;
        } else if (a == "--load") {
            load_path = value("--load");
        } else if (a == "--range") {
            range = value("--range");
        } else if (a == "--format") {
            const std::string f = value("--format");
            // Only the older format has a name here; the current one is what a command without
            // --format writes.
            if (f != "1.76") {
                std::fprintf(stderr, "kestrel: project: --format takes 1.76\n");
                return 2;
            }
            variant = PROJECT_VARIANT_1_76;
        } else if (a == "--idct") {
            if (!cli_parse_int(value("--idct"), &idct_choice) || idct_choice < 1 || idct_choice > 5) {
                std::fprintf(stderr, "kestrel: project: --idct takes 1 to 5\n");
                return 2;
            }
        } else if (a == "--field-op") {
            const std::string f = value("--field-op");
            // An unknown word becomes -2 and is refused just below, which keeps -1 free to mean
            // that the option was not given.
            field_op = f == "none" ? 0 : (f == "film" ? 1 : (f == "swap" ? 2 : -2));
            if (field_op < 0) {
                std::fprintf(stderr, "kestrel: project: --field-op takes none, film or swap\n");
                return 2;
            }
        } else if (a == "--scale") {
            const std::string f = value("--scale");
            scale = f == "pc" ? 1 : (f == "tv" ? 0 : -2);
            if (scale < 0) {
                std::fprintf(stderr, "kestrel: project: --scale takes pc or tv\n");
                return 2;
            }
        } else if (a == "--luma") {
            luma = value("--luma");
        } else if (a == "--clip") {
            clip = value("--clip");
        } else if (a == "--audio") {
            // The index found here later picks from audio_items, so the names must stay in the
            // order of that table. The same bond holds between --drc and drc_items, and between
            // --src and src_items.
            if ((audio = choice(value("--audio"), {"off", "demux", "wav", "demux-all"})) < 0) {
                std::fprintf(stderr, "kestrel: project: --audio takes off, demux, wav or demux-all\n");
                return 2;
            }
        } else if (a == "--track") {
            if (!cli_parse_int(value("--track"), &track) || track < 1 || track > 8) {
                std::fprintf(stderr, "kestrel: project: --track takes 1 to 8\n");
                return 2;
            }
        } else if (a == "--drc") {
            if ((drc = choice(value("--drc"), {"off", "light", "normal", "heavy"})) < 0) {
                std::fprintf(stderr, "kestrel: project: --drc takes off, light, normal or heavy\n");
                return 2;
            }
        } else if (a == "--downmix") {
            downmix = 1;
        } else if (a == "--src") {
            if ((src = choice(value("--src"), {"off", "low", "mid", "high", "ultra"})) < 0) {
                std::fprintf(stderr, "kestrel: project: --src takes off, low, mid, high or ultra\n");
                return 2;
            }
        } else if (a == "--norm") {
            if (!cli_parse_int(value("--norm"), &norm) || norm < 1 || norm > 100) {
                std::fprintf(stderr, "kestrel: project: --norm takes a ratio of 1 to 100\n");
                return 2;
            }
        } else if (a == "--prescale") {
            prescale = 1;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "kestrel: project: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else {
            // A lone "-" and an empty argument arrive here too, as they don't count as options.
            inputs.push_back(a);
        }
    }

    // Handled before the test for inputs and a base, since a load has neither and would otherwise
    // end in the usage text.
    if (!load_path.empty()) {
        if (!inputs.empty() || !base.empty()) {
            std::fprintf(stderr, "kestrel: project: --load takes no inputs and no -o\n");
            return 2;
        }
        cli_print_message_boxes("project");
        create_host_window();
        init_host_window(0);
        return load_command(load_path);
    }

    if (inputs.empty() || base.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // --auto finds the further files by numbering on from the first, so a list of inputs would
    // contradict it.
    if (auto_increment && inputs.size() > 1) {
        std::fprintf(stderr, "kestrel: project: --auto takes one input\n");
        return 2;
    }
    long long from = -1, to = -1;
    if (!parse_range("project", range, &from, &to)) return 2;
    long long luma_values[2] = {0, 0}, clip_values[4] = {0, 0, 0, 0};
    // Both the ranges and the form are checked here, before a window exists. The dialog code below
    // can then shift the values into slider positions without testing them again.
    if (!luma.empty() &&
        (!parse_numbers(luma, 2, luma_values) || luma_values[0] < -256 || luma_values[0] > 256 ||
         luma_values[1] < -256 || luma_values[1] > 256)) {
        std::fprintf(stderr, "kestrel: project: --luma takes GAMMA:OFFSET, each -256 to 256\n");
        return 2;
    }
    if (!clip.empty()) {
        bool ok = parse_numbers(clip, 4, clip_values);
        // Each value must be even because the clip sliders move in steps of two, and left and
        // right may go higher than top and bottom. "16:16:8:8" passes, "15:17:0:0" fails at its
        // first number. Whether the sums suit the picture is settled only after the dialog has
        // run.
        for (int i = 0; ok && i < 4; ++i)
            ok = clip_values[i] >= 0 && clip_values[i] % 2 == 0 && clip_values[i] <= (i < 2 ? 512 : 256);
        if (!ok) {
            std::fprintf(stderr,
                         "kestrel: project: --clip takes L:R:T:B, even numbers (left and right up to 512, "
                         "top and bottom up to 256)\n");
            return 2;
        }
    }
    // The save chooser's rule: a base that ends in .ksp names the file itself.
    std::string target = base;
    // The suffix is compared without regard to case, then cut and added again in lower case:
    // "film", "film.ksp" and "film.KSP" all give "film.ksp". The size test keeps the pointer from
    // going before the start of a short name.
    if (target.size() >= 4 && strncasecmp(target.c_str() + target.size() - 4, ".ksp", 4) == 0)
        target.resize(target.size() - 4);
    target += ".ksp";
    if (base.size() > MAX_PATH_LENGTH || target.size() > MAX_PATH_LENGTH) {
        cli_error(base, "name too long (a project's name has at most 259 characters)");
        return 1;
    }
    // Checked while the names are still as typed, so an error shows the user's own spelling.
    for (const std::string& input : inputs)
        if (!cli_check_input(input, true)) return 1;
    // Rewritten in place, and the limit applies to the joined path: an 80-character name in a
    // directory of 200 characters makes 281 and is refused.
    for (std::string& input : inputs) {
        input = full_path(input);
        if (input.size() > MAX_PATH_LENGTH) {
            cli_error(input, "path too long (at most 259 characters)");
            return 1;
        }
    }
    // Saving to a path that is also an input would overwrite the video being indexed, so this is
    // ruled out before anything is opened.
    for (const std::string& input : inputs)
        if (cli_same_file(input, target)) {
            cli_error(target, "is also an input");
            return 1;
        }

    cli_print_message_boxes("project");
    create_host_window();
    init_host_window(0);
    // Declared at function level because it must stay alive through every command below that opens
    // a dialog or a chooser.
    ScriptedResponder responder;
    set_responder(&responder);
    std::size_t seen = 0;

    // The helpers return 0 or an exit status whose error is already printed, so a nonzero value is
    // passed on as it is.
    if (const int failed = open_inputs(responder, inputs, auto_increment, &seen)) return failed;

    // The settings, through the menu and the dialogs.
    static const int idct_items[6] = {
        0, MENU_IDCT_MMX, MENU_IDCT_SSE_MMX, MENU_IDCT_FLOAT, MENU_IDCT_REFERENCE, MENU_IDCT_SSE2_MMX};
    // Slot 0 of the table is only a filler, so the option's number is the index: --idct 3 sends
    // MENU_IDCT_FLOAT.
    if (idct_choice) command(idct_items[idct_choice]);
    if (field_op >= 0)
        command(field_op == 0 ? MENU_FIELD_NONE : (field_op == 1 ? MENU_FORCED_FILM : MENU_SWAP_FIELD_ORDER));
    if (scale >= 0) command(scale == 1 ? MENU_PC_SCALE : MENU_TV_SCALE);
    if (!luma.empty()) {
        responder.on_dialog(DIALOG_LUMINANCE, [&](HWND dialog) {
            // The slider starts at 0 where the value starts at -256, hence the shift: a gamma of
            // -20 goes to position 236, and 256 to 512.
            move_slider(dialog, LUMINANCE_GAMMA, static_cast<int>(luma_values[0]) + 256);
            move_slider(dialog, LUMINANCE_OFFSET, static_cast<int>(luma_values[1]) + 256);
            // The box toggles, so it is clicked only when the filter is still off.
            if (!filters.luma_on) click_check_box(dialog, LUMINANCE_ON);
        });
        command(MENU_LUMINANCE_FILTER);
    }
    if (!clip.empty()) {
        responder.on_dialog(DIALOG_CLIP_RESIZE, [&](HWND dialog) {
            // One slider step stands for two pixels: a left clip of 16 is position 8.
            move_slider(dialog, CLIP_LEFT, static_cast<int>(clip_values[0] / 2));
            move_slider(dialog, CLIP_RIGHT, static_cast<int>(clip_values[1] / 2));
            move_slider(dialog, CLIP_TOP, static_cast<int>(clip_values[2] / 2));
            move_slider(dialog, CLIP_BOTTOM, static_cast<int>(clip_values[3] / 2));
            if (!filters.clip_on) click_check_box(dialog, CLIP_ON);
        });
        command(MENU_CLIP_RESIZE);
        // The dialog may settle on other values than those asked for, so the result is read back.
        // A difference means the clip doesn't suit this picture, and the command stops instead of
        // saving a project with another clip.
        if (filters.left != clip_values[0] || filters.right != clip_values[1] || filters.top != clip_values[2] ||
            filters.bottom != clip_values[3]) {
            cli_error("project",
                      "--clip " + clip + " does not fit the picture (" + std::to_string(stores.horizontal_size) + "x" +
                          std::to_string(stores.vertical_size) +
                          "; left + right and top + bottom multiples of 8, at least 160x16 left)");
            return 1;
        }
    }

    // The audio settings, through the menu and the Normalization dialog.
    static const int audio_items[4] = {MENU_OUTPUT_DISABLE, MENU_OUTPUT_DEMUX, MENU_OUTPUT_DECODE_WAV,
                                       MENU_OUTPUT_DEMUX_ALL};
    static const int drc_items[4] = {MENU_DRC_OFF, MENU_DRC_LIGHT, MENU_DRC_NORMAL, MENU_DRC_HEAVY};
    static const int src_items[5] = {MENU_SRC_OFF, MENU_SRC_LOW, MENU_SRC_MID, MENU_SRC_HIGH, MENU_SRC_ULTRA};
    if (audio >= 0) command(audio_items[audio]);
    // Relies on the eight track commands having consecutive ids: track 3 is MENU_TRACK_1 + 2.
    if (track) command(MENU_TRACK_1 + static_cast<int>(track) - 1);
    // Compared with 0 and not tested for truth, as index 0 is a real choice, "off".
    if (drc >= 0) command(drc_items[drc]);
    // This menu item toggles, so it is sent only when the downmix is not already on.
    if (downmix && !settings.DS_Downmix) command(MENU_DS_DOWNMIX);
    if (src >= 0) command(src_items[src]);
    if (norm) set_normalization_ratio(responder, static_cast<int>(norm), true);

    // Marked before both runs below, so the pre-scale decision and the saved project cover the
    // same pictures.
    if (const int failed = mark_range(from, to, range)) return failed;

    const bool show = isatty(STDERR_FILENO) != 0;
    if (prescale) {
        // The result is dropped on purpose: N.A. leaves the project to be saved without a gain,
        // and only a stop, tested below, ends the command.
        decide_prescale();
        report_messages(&seen);
        if (run.stop_flag) return 1;  // Ctrl-C during the decision stops the command
    }

    // Save Project, the save chooser answered with the base.
    show_information_window(1);
    // The chooser gets the base as typed; target served for the checks above and for the error
    // below.
    responder.answer_file(base);
    const auto started = std::chrono::steady_clock::now();
    {
        // Installed before the run starts, so a Ctrl-C in its first moments is caught as well. The
        // early return below still restores the old handlers through the destructor.
        const StopOnSignal stop;
        // Cleared first so that a nonzero value after the command comes from it, and copied at
        // once because later calls may change it. If it is still 0 on failure, EIO stands in as
        // the reason.
        errno = 0;
        command(variant == PROJECT_VARIANT_1_76 ? MENU_SAVE_PROJECT_176 : MENU_SAVE_PROJECT);
        const int open_error = errno;
        // A missing file alone proves nothing, since a short run may have finished and closed it
        // by now; project.ended tells that case from a file that was never created.
        if (!project.file && !project.ended) {
            cli_error(target, "cannot create: " + cli_reason(open_error ? open_error : EIO));
            return 1;
        }
        wait_with_progress(show);
    }
    report_messages(&seen);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long long in = output.in_pattern_count, out = output.out_of_pattern_count;
    // The share of pictures that fit the pattern: 90 in and 30 out give 75.00. With none counted
    // it is 0, which avoids dividing by zero.
    const double film = in + out > 0 ? static_cast<double>(in) * 100.0 / static_cast<double>(in + out) : 0.0;
    std::printf("wrote %s: %lld GOPs, %lld pictures, %.2f%% FILM, %.2f s\n", project.path.c_str(),
                static_cast<long long>(project.gop_lines), static_cast<long long>(project.pictures), film, took);
    for (const std::string& name : audio_capture.files) std::printf("wrote %s\n", name.c_str());
    // A stopped run has still written its file and is listed above like a finished one; the
    // message and status 1 mark the difference.
    if (project.interrupted) {
        cli_error("project", "stopped; " + project.path + " ends INTERRUPTED");
        return 1;
    }
    return 0;
}

namespace {

const char* const PRESCALE_USAGE =
    "Usage: kestrel prescale INPUT... [--auto] [--track N] [--range FROM:TO] [--norm RATIO]\n"
    "\n"
    "Runs Pre-Scale Decision over the inputs, one stream in the order given: the\n"
    "AC-3 track is decoded to find its peak, and the gain that brings the peak to\n"
    "RATIO percent of full scale is printed (\"pre-scale gain: 1.24\"), or N.A.\n"
    "where the track has no sound (exit status 1). Nothing is written.\n"
    "\n"
    "  --auto               open the first input and the files numbered on from it\n"
    "  --track N            the AC-3 track, 1 to 8 (default 1)\n"
    "  --range FROM:TO      from the I picture at or after sector FROM of the set to\n"
    "                       the one at or after sector TO (default: the whole set)\n"
    "  --norm RATIO         the peak's share of full scale, 1 to 100 (default 100)\n";

}  // namespace

// Follows the same path as project_command with the same helpers, but ends after the decision,
// with no save. Status 0 means a gain was printed, 1 that there was none or a step failed, 2 a
// usage error.
int prescale_command(int argc, char** argv) {
    std::vector<std::string> inputs;
    std::string range;
    int auto_increment = 0;
    long long track = 0, norm = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char*) { return cli_option_value("prescale", argc, argv, &i); };
        if (a == "--help" || a == "-h") {
            std::fputs(PRESCALE_USAGE, stdout);
            return 0;
        } else if (a == "--auto") {
            auto_increment = 1;
        } else if (a == "--range") {
            range = value("--range");
        } else if (a == "--track") {
            if (!cli_parse_int(value("--track"), &track) || track < 1 || track > 8) {
                std::fprintf(stderr, "kestrel: prescale: --track takes 1 to 8\n");
                return 2;
            }
        } else if (a == "--norm") {
            if (!cli_parse_int(value("--norm"), &norm) || norm < 1 || norm > 100) {
                std::fprintf(stderr, "kestrel: prescale: --norm takes a ratio of 1 to 100\n");
                return 2;
            }
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "kestrel: prescale: unknown option %s\n%s", a.c_str(), PRESCALE_USAGE);
            return 2;
        } else {
            inputs.push_back(a);
        }
    }
    if (inputs.empty()) {
        std::fputs(PRESCALE_USAGE, stderr);
        return 2;
    }
    if (auto_increment && inputs.size() > 1) {
        std::fprintf(stderr, "kestrel: prescale: --auto takes one input\n");
        return 2;
    }
    long long from = -1, to = -1;
    if (!parse_range("prescale", range, &from, &to)) return 2;
    for (const std::string& input : inputs)
        if (!cli_check_input(input, true)) return 1;
    for (std::string& input : inputs) input = full_path(input);

    // Set up before the window is created, so that messages raised from then on are printed under
    // this command's name.
    cli_print_message_boxes("prescale");
    create_host_window();
    init_host_window(0);
    ScriptedResponder responder;
    set_responder(&responder);
    std::size_t seen = 0;
    if (const int failed = open_inputs(responder, inputs, auto_increment, &seen)) return failed;
    // The decision is made for a track decoded alone; demux-all refuses it.
    if (settings.Output_Method == 3) command(MENU_OUTPUT_DECODE_WAV);
    // Without --track nothing is sent and the track selected at the start remains.
    if (track) command(MENU_TRACK_1 + static_cast<int>(track) - 1);
    // Only the ratio is set: it is the peak level the decision aims at, and normalization itself
    // is not switched on.
    if (norm) set_normalization_ratio(responder, static_cast<int>(norm), false);
    if (const int failed = mark_range(from, to, range)) return failed;
    // The gain or N.A. is already printed by the helper; what is left to do here is to turn its
    // answer into the exit status.
    const bool found = decide_prescale();
    report_messages(&seen);
    return found ? 0 : 1;
}

// What the information window's Elapsed and Remain show, the share of the
// range done and the pictures indexed per second; then the normalization
// pass the end of the run makes, which the range's share cannot show.
std::string project_progress_line(double seconds, bool last) {
    // Until the timing is valid, the line shows 0% and "-:--:--" in place of a guess.
    const InfoTiming t = info_timing();
    // The rate is an average over the whole run so far, and 0 before any time has passed.
    const double fps = seconds > 0 ? static_cast<double>(project.pictures) / seconds : 0.0;
    // The cast drops the fraction, so 57.9 shows as 57. The last line is fixed at 100% with no
    // time remaining, whatever the timing says.
    const int percent = last ? 100 : static_cast<int>(t.valid ? t.percentage : 0.0f);
    const std::string remaining =
        last ? clock_text(0) : (t.valid && t.remaining_seconds >= 0 ? clock_text(t.remaining_seconds) : "-:--:--");
    char text[160];
    std::snprintf(text, sizeof text, "%3d%%  %s elapsed  %s remaining  %lld pictures  %.0f pictures/s", percent,
                  clock_text(static_cast<long long>(seconds)).c_str(), remaining.c_str(),
                  static_cast<long long>(project.pictures), fps);
    // The audio pass is added outside the fixed buffer, so its length isn't bound by it, and it is
    // left off the final line.
    return text + (last ? std::string() : cli_audio_pass_text());
}
