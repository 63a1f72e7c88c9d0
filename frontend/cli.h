// What kestrel's commands share: messages in the form "kestrel: WHAT: WHY",
// the checks on input files, and output files that appear only complete.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// "kestrel: WHAT: WHY" on standard error.
void cli_error(const std::string& what, const std::string& why);
// Load Project through the host window's command, its chooser answered with
// path; false (said why) when the project was not loaded.
bool cli_load_project(const std::string& path);
// The same, with meanwhile() run on this thread while the load's open run
// decodes (work that needs neither the run nor the engine's state).
bool cli_load_project(const std::string& path, const std::function<void()>& meanwhile);

// Message boxes of the window printed as "kestrel: WHAT: TEXT", the lines of
// a box's text joined by spaces.
void cli_print_message_boxes(const char* what);
// The C library's words for an error number ("No such file or directory").
std::string cli_reason(int error_number);

// A whole decimal number (optional sign); false for anything else, also
// for one that does not fit.
bool cli_parse_int(const std::string& text, long long* value);
// The argument after option argv[*i] (and *i moves to it); a missing one is
// a usage error: "kestrel: CMD: OPTION needs a value", exit status 2.
std::string cli_option_value(const char* command, int argc, char** argv, int* i);

// Opens the inputs as one set as the command line does: the first one
// (numbered on with auto_increment), the others joined before the first run,
// which is waited for. On failure says why ("cannot open", "no MPEG-2 video
// found") and returns false.
bool cli_open_inputs(const std::vector<std::string>& inputs, int auto_increment);

// Whether path can be read as an input; says why not ("kestrel: PATH: Is a
// directory", ...). A stream input must be a regular file or a block device,
// others may also be pipes.
bool cli_check_input(const std::string& path, bool stream);

// An output file. A regular file (or a path where none exists) is written
// under a temporary name beside it and renamed over the path only when
// complete, so a failed run leaves no partial file behind and an existing
// file untouched. Standard output ("-"), devices and pipes are written
// directly.
struct CliOutput {
    std::string path;    // as given
    std::string target;  // where the file lands (symbolic links followed)
    std::string temp;    // temporary name; empty when written directly
    std::FILE* file = nullptr;
    bool write_failed = false;  // a write of the caller's failed
    int error_number = 0;       // its reason, 0 where none is known
};

// Opens the output; on failure says why and returns false.
bool cli_open_output(const std::string& path, CliOutput* out);
// Flushes and closes the output and, for a temporary file, renames it over
// the path. On failure (also of a write the caller noted in write_failed)
// says why, removes the temporary file and returns false.
bool cli_finish_output(CliOutput* out);
// Removes the temporary file (the run failed); leaves the path as it was.
void cli_discard_output(CliOutput* out);
// The normalization pass in progress (audio_pass), for a progress line:
// "  measuring 45%", "  normalizing 45%" (without the share where the line
// shows it already), or "" while none runs.
std::string cli_audio_pass_text(bool with_share = true);

// The refusal of the commands that write pictures when their output is a
// terminal.
extern const char* const CLI_TERMINAL_REFUSED;

// The progress line of a run that writes pictures, on standard error:
// percent of the run, pictures, pictures per second, elapsed and remaining
// time, redrawn in place at most four times a second. Short runs draw
// nothing; the last line stays.
struct CliPictureProgress {
    std::chrono::steady_clock::time_point started{}, drawn_at{};
    bool drawn = false;
};
void cli_draw_picture_progress(CliPictureProgress& p, double fraction, long long pictures, bool last);

// Whether two paths name the same existing file.
bool cli_same_file(const std::string& a, const std::string& b);

// The temporary file of the open output, removed when a signal ends the
// process before it is complete.
struct CliCleanup {
    volatile std::sig_atomic_t armed = 0;
    char temp[4096] = {};
    bool handlers_installed = false;  // once per process; a reset keeps them
};
extern CliCleanup cli_cleanup;
void reset_cli_cleanup();
