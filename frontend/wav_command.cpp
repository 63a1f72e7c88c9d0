/*
 * Runs the Process WAV feature from the command line by operating the program's own menus and
 * dialogs. The arguments are checked first and turned into entries of input, output base and
 * delay; a scripted responder then answers the dialogs that the menu commands open. The conversion
 * runs while the command waits and draws progress from the shared wav_post state, and its results
 * are read once it has ended. The responder and the normalization and conversion settings must be
 * in place before the queue is started.
 */
#include "frontend/wav_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/wav_post.h"
#include "engine/settings.h"
#include "frontend/cli.h"
#include "frontend/commands.h"
#include "frontend/host_window.h"
#include "platform/responder.h"

using namespace platform;

namespace {

const char* const USAGE =
    "Usage: kestrel wav INPUT.wav... -o BASE [--delay MS] [--src off|low|mid|high|ultra] [--norm RATIO]\n"
    "\n"
    "Process WAV: writes a delay-compensated copy of each 16-bit stereo WAV file\n"
    "at 48 or 44.1 kHz, silence put in front for a positive delay, the start cut\n"
    "for a negative one, converted from 48 to 44.1 kHz with --src and normalized\n"
    "with --norm. The copy is named \"BASE 48KHz DELAY 80ms compensated.wav\"\n"
    "(44.1KHz when converted or at 44.1 kHz already).\n"
    "\n"
    "  -o BASE        the output's base name; with several inputs a directory,\n"
    "                 each input's name without .wav the base in it\n"
    "  --delay MS     the delay of every input, in milliseconds; without it each\n"
    "                 input's delay is read from its name (\"... DELAY -80ms.wav\",\n"
    "                 as the audio capture names its files), else 0\n"
    "  --src LEVEL    48 to 44.1 kHz conversion: off (default), low, mid, high, ultra\n"
    "  --norm RATIO   normalize to RATIO percent of full scale (1 to 100)\n"
    "\n"
    "While standard error is a terminal, a line there shows the progress.\n"
    "Ctrl-C stops after the current file, which is left complete.\n";

// Only passes the request on: the wait in wav_command goes on until the processing ends, so the
// results are still reported after Ctrl-C.
void stop_on_signal(int) { stop_wav_post(); }

// stat follows symbolic links, so a link to a directory counts; a path that does not exist gives
// false.
bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory part goes first: "in/a.wav" is handed to wav_output_base as "a.wav".
std::string stem_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return wav_output_base(name);
}

// Needs the host window, so it may be called only after create_host_window.
void command(int id) { send_message(host.window, WM_COMMAND, static_cast<WPARAM>(id), 0); }

void draw_progress(double seconds, std::size_t files, bool last) {
    const long long done = wav_post.done, total = wav_post.total;
    const int file = wav_post.file_index;
    // A total of 0 shows 0% instead of dividing by it; 150 of 600 gives 25.
    const int percent = last ? 100 : (total > 0 ? static_cast<int>(done * 100 / total) : 0);
    // With --norm the percentage is that of the measuring pass, then of the
    // copy (or of the conversion, then of the rewrite); the words say which.
    const std::string pass = last ? std::string() : cli_audio_pass_text(false);
    // The carriage return redraws the same line and the escape sequence erases what a longer
    // earlier text left behind. The file index counts from 0, hence the + 1, and 125 seconds read
    // 2:05. Only the last call ends the line.
    std::fprintf(stderr, "\r%3d%%  file %d of %zu%s  %lld:%02lld elapsed\x1b[K%s", percent,
                 last ? static_cast<int>(files) : file + 1, files, pass.c_str(), static_cast<long long>(seconds) / 60,
                 static_cast<long long>(seconds) % 60, last ? "\n" : "");
    std::fflush(stderr);
}

}  // namespace

// Returns 0 when everything was written without complaint, 1 when an input failed or the run was
// stopped, and 2 for a wrong command line.
int wav_command(int argc, char** argv) {
    std::vector<std::string> inputs;
    std::string base;
    bool has_delay = false;
    long long delay = 0, ratio = 0;
    // -1 means --src was not given, which differs from "off" (0): off is sent as a menu command,
    // -1 leaves the setting alone. A ratio of 0 likewise means no --norm.
    int src = -1;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // The index goes by address so that the option's value is consumed with it and not taken
        // for an input on the next turn.
        auto value = [&](const char*) { return cli_option_value("wav", argc, argv, &i); };
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "-o") {
            base = value("-o");
        } else if (a == "--delay") {
            // The range check also makes the later narrowing of the delay to int lossless.
            if (!cli_parse_int(value("--delay"), &delay) || delay < -WAV_DELAY_LIMIT || delay > WAV_DELAY_LIMIT) {
                std::fprintf(stderr, "kestrel: wav: --delay takes milliseconds, -%d to %d\n", WAV_DELAY_LIMIT,
                             WAV_DELAY_LIMIT);
                return 2;
            }
            has_delay = true;
        } else if (a == "--src") {
            const std::string v = value("--src");
            // The position in this list is added to MENU_SRC_OFF further down, so the order must
            // follow the menu ids: "high" is 3.
            const char* const levels[] = {"off", "low", "mid", "high", "ultra"};
            for (int k = 0; k < 5; ++k)
                if (v == levels[k]) src = k;
            if (src < 0) {
                std::fprintf(stderr, "kestrel: wav: --src takes off, low, mid, high or ultra\n");
                return 2;
            }
        } else if (a == "--norm") {
            if (!cli_parse_int(value("--norm"), &ratio) || ratio < 1 || ratio > 100) {
                std::fprintf(stderr, "kestrel: wav: --norm takes a ratio of 1 to 100\n");
                return 2;
            }
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "kestrel: wav: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else {
            // A lone "-" arrives here too, since the option test above lets it through.
            inputs.push_back(a);
        }
    }
    if (inputs.empty() || base.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (inputs.size() > WAV_QUEUE_MAX) {
        std::fprintf(stderr, "kestrel: wav: at most %d inputs\n", WAV_QUEUE_MAX);
        return 2;
    }
    if (inputs.size() > 1 && !is_directory(base)) {
        cli_error(base, "with several inputs, -o names a directory");
        return 2;
    }
    // The inputs are checked before the window exists, so one bad name ends the command with
    // nothing written.
    for (const std::string& input : inputs)
        if (!cli_check_input(input, false)) return 1;

    // Each input, its base and its delay, as a person would fill the queue.
    struct Entry {
        std::string input, base;
        int delay;
        const char* source;
    };
    std::vector<Entry> entries;
    for (const std::string& input : inputs) {
        // With several inputs, base "out" and input "in/a.wav" join to "out/" and the stem; a
        // single input takes the base as typed.
        Entry e{input, inputs.size() > 1 ? base + "/" + stem_of(input) : base, 0, "none given"};
        int from_name = 0;
        // --delay wins over a delay in the file name; with neither, the entry keeps 0 and "none
        // given".
        if (has_delay) {
            e.delay = static_cast<int>(delay);
            e.source = "given";
        } else if (wav_delay_from_name(input, &from_name)) {
            e.delay = from_name;
            e.source = "from the name";
        }
        entries.push_back(e);
    }

    // Comes before the window and the commands so that a message box raised by them is printed.
    cli_print_message_boxes("wav");
    create_host_window();
    init_host_window(0);
    ScriptedResponder responder;
    set_responder(&responder);
    if (src >= 0) command(MENU_SRC_OFF + src);
    if (ratio > 0) {
        // The handler is registered before the command that opens its dialog. The check box is
        // clicked only while normalization is off, because a click on a set box would clear it.
        responder.on_dialog(DIALOG_NORMALIZATION, [&](HWND d) {
            move_slider(d, NORMALIZATION_VOLUME, static_cast<int>(ratio));
            if (!audio_capture.normalization) click_check_box(d, NORMALIZATION_ON);
        });
        command(MENU_NORMALIZATION);
    }

    // The queue dialog: the first entry is added as it opens, the others
    // through ADD; each add asks for the input, the base and the delay.
    auto queue = [&](const Entry& e) {
        // The two file answers are given in the order they are asked for: input, then base.
        responder.answer_file(e.input);
        responder.answer_file(e.base);
        const std::string text = std::to_string(e.delay);
        // The text is captured by value because the handler runs after this lambda has returned
        // and its local is gone.
        responder.on_dialog(DIALOG_DELAY, [text](HWND d) {
            set_dlg_item_text(d, DELAY_EDIT, text);
            press_button(d, DIALOG_OK);
        });
    };
    // Taken before the queue opens, so that only boxes raised from here on count as failures.
    const std::size_t before = recorded_message_boxes().size();
    queue(entries[0]);
    responder.on_dialog(DIALOG_FILE_LIST, [&](HWND d) {
        // Starts at 1 because the first entry's answers are already waiting. The answers for an
        // entry are laid out just before its ADD, which keeps them paired with the dialogs that
        // use them.
        for (std::size_t i = 1; i < entries.size(); ++i) {
            queue(entries[i]);
            press_button(d, FILE_LIST_ADD);
        }
        press_button(d, DIALOG_OK);
    });
    const bool show = isatty(STDERR_FILENO) != 0;
    // The previous handlers are kept in old_int and old_term and put back once the processing has
    // ended.
    struct sigaction sa {
    }, old_int{}, old_term{};
    sa.sa_handler = stop_on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    // A steady clock, so that setting the system time does not disturb the elapsed display.
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    command(MENU_PROCESS_WAV);
    while (wav_post_running()) {
        wait_for_messages_or([] { return !wav_post_running(); }, 250);
        // The state is asked again after the wait, so that a run which has just ended gets the
        // closing 100% line below and not another partial one.
        if (show && wav_post_running()) draw_progress(seconds(), entries.size(), false);
    }
    // Stands before the results are read, and while the stop handler is still installed.
    wait_for_wav_post();
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    if (show && !wav_post.results.empty()) draw_progress(seconds(), entries.size(), true);

    // A message box said why an input was not queued (it was printed then).
    bool failed = recorded_message_boxes().size() > before;
    bool stopped = false;
    for (std::size_t i = 0; i < wav_post.results.size(); ++i) {
        const WavFileResult& r = wav_post.results[i];
        const Entry& e = entries[i];
        // An empty output name means no file was written for this input; the others are still
        // reported.
        if (r.output.empty()) {
            cli_error(r.input, r.message ? r.message : "not written");
            failed = true;
            continue;
        }
        std::printf("wrote %s: delay %d ms (%s), %lld bytes of audio%s", r.output.c_str(), e.delay, e.source,
                    static_cast<long long>(r.data_size), r.converted ? ", converted to 44.1 kHz" : "");
        if (r.normalization.measured) std::printf(", normalized (gain %.2f)", r.normalization.gain);
        if (r.normalization.silent) std::printf(", too quiet to normalize");
        std::printf("\n");
        // A written file can carry a message as well: it is listed as written, yet the exit status
        // becomes 1.
        if (r.message) {
            cli_error(r.output, r.message);
            failed = true;
        }
        if (r.stopped) stopped = true;
    }
    // A stop gives status 1 even when no file failed.
    if (stopped) {
        cli_error("wav", "stopped; the files written are complete");
        return 1;
    }
    return failed ? 1 : 0;
}
