/*
 * Gives the commands their message format, input checks, project and set loading, output files and
 * progress line. An output starts in cli_open_output and ends in cli_finish_output or
 * cli_discard_output; between them the caller writes to its file and notes failed writes in the
 * CliOutput. While a temporary file is open, the shared cli_cleanup holds its name, so that the
 * signal handler can remove it. There is room for one name, so one temporary output at a time is
 * covered. The loading functions wait for the engine's worker before they judge the result.
 */
#include "frontend/cli.h"

#include "audio/normalize.h"
#include "engine/open_set.h"
#include "engine/worker.h"
#include "frontend/host_window.h"
#include "input/file_set.h"
#include "platform/file.h"
#include "platform/responder.h"
#include "platform/window.h"
#include "video/frame_stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

CliCleanup cli_cleanup;

namespace {

// Only the pointer is kept: the string given to cli_print_message_boxes must outlive the boxes
// printed under it.
const char* message_box_what = "kestrel";

void print_box(const platform::MessageBoxRecord& box) {
    std::string text = box.text;
    for (char& c : text)
        if (c == '\n') c = ' ';
    cli_error(message_box_what, text);
}

}  // namespace

// strtoll stops at the first character it cannot use, so "12x" leaves end at the x and is refused,
// while leading blanks pass. *value may be overwritten even when the result is false.
bool cli_parse_int(const std::string& text, long long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it; an older error would make a
    // good number fail.
    errno = 0;
    *value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0' && end != text.c_str();
}

// A missing value ends the process here, so the caller can use the result unchecked. The next
// argument is taken whatever it looks like, even when it begins with a dash.
std::string cli_option_value(const char* command, int argc, char** argv, int* i) {
    if (*i + 1 >= argc) {
        std::fprintf(stderr, "kestrel: %s: %s needs a value\n", command, argv[*i]);
        std::exit(2);
    }
    return argv[++*i];
}

// inputs must not be empty, as its first element is read at once. Inputs past MAX_INPUT_FILES are
// left out without a message.
bool cli_open_inputs(const std::vector<std::string>& inputs, int auto_increment) {
    open_input_files(inputs[0].c_str(), auto_increment);
    if (file_set.count == 0) {
        cli_error(inputs[0], "cannot open");
        return false;
    }
    // Opening the first file starts a run; the set is extended only after that run has ended.
    wait_for_worker();
    if (inputs.size() > 1) {
        for (std::size_t i = 1; i < inputs.size(); ++i) {
            if (file_set.count >= MAX_INPUT_FILES) break;
            if (!add_input_file(inputs[i])) {
                cli_error(inputs[i], "cannot open");
                return false;
            }
        }
        // The set has grown since it was opened, so it is measured again and its first run
        // prepared anew.
        measure_file_set();
        prepare_first_run();
    }
    if (!stores.exist) {
        cli_error(inputs[0], "no MPEG-2 video found");
        return false;
    }
    return true;
}

bool cli_load_project(const std::string& path) {
    return cli_load_project(path, [] {});
}

// The responder must be installed and hold its answer before the menu command is sent, because the
// command opens its chooser while it is being handled. The outcome is read from file_set once the
// worker is done.
bool cli_load_project(const std::string& path, const std::function<void()>& meanwhile) {
    platform::ScriptedResponder responder;
    platform::set_responder(&responder);
    responder.answer_file(path);
    platform::send_message(host.window, platform::WM_COMMAND, MENU_LOAD_PROJECT, 0);
    meanwhile();
    wait_for_worker();
    // The responder lives on this stack frame, so the pointer to it must be gone before the
    // return.
    platform::set_responder(nullptr);
    if (file_set.count > 0) return true;
    cli_error(path, "the project was not loaded");
    return false;
}

void cli_print_message_boxes(const char* what) {
    message_box_what = what;
    platform::set_message_box_printer(print_box);
}

// The flag falls before the name is cleared, so a handler running between the two leaves the file
// system alone.
void reset_cli_cleanup() {
    cli_cleanup.armed = 0;
    cli_cleanup.temp[0] = '\0';
}

namespace {

// Keeps to calls that are allowed inside a signal handler. Restoring the default action and
// raising the signal again lets the parent process see a death by that signal, not an ordinary
// exit.
void remove_temp_and_reraise(int sig) {
    if (cli_cleanup.armed) ::unlink(cli_cleanup.temp);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Once per process: interrupting a run must not leave its temporary file.
// A signal the caller has ignored (nohup) stays ignored.
void install_cleanup_handlers() {
    if (cli_cleanup.handlers_installed) return;
    cli_cleanup.handlers_installed = true;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = remove_temp_and_reraise;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

// "out/a.wav" gives "out", "a.wav" gives "." and "/a.wav" gives "/", so the result is a usable
// directory in each case.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string shown(const std::string& path) { return path == "-" ? "standard output" : path; }

}  // namespace

void cli_error(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "kestrel: %s: %s\n", what.c_str(), why.c_str());
}

std::string cli_reason(int error_number) { return std::strerror(error_number); }

std::string cli_audio_pass_text(bool with_share) {
    if (!audio_pass.active) return "";
    std::string text = audio_pass.scanning ? "  measuring" : "  normalizing";
    if (!with_share) return text;
    const std::int64_t done = audio_pass.done, total = audio_pass.total;
    // done is capped at total, so the share stays at 100 or less; 450 of 1000 gives 45, and a
    // total of 0 gives 0 instead of a division by zero.
    const int percent = total > 0 ? static_cast<int>(std::min<std::int64_t>(done, total) * 100 / total) : 0;
    return text + " " + std::to_string(percent) + "%";
}

bool cli_check_input(const std::string& path, bool stream) {
    // Non-blocking: a named pipe without a writer must not hold the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        cli_error(path, cli_reason(errno));
        return false;
    }
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    // Saved before the close, which may set errno itself.
    const int stat_error = errno;
    ::close(fd);
    if (!known) {
        cli_error(path, cli_reason(stat_error));
        return false;
    }
    // A directory can be opened for reading, so the open above does not refuse it.
    if (S_ISDIR(st.st_mode)) {
        cli_error(path, cli_reason(EISDIR));
        return false;
    }
    if (stream && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        cli_error(path, "not a regular file");
        return false;
    }
    return true;
}

// Sorts the path into three cases: standard output, a file opened in place, and a temporary file
// to be renamed. A non-empty out->temp marks the last case for cli_finish_output and
// cli_discard_output.
bool cli_open_output(const std::string& path, CliOutput* out) {
    *out = CliOutput{};
    out->path = path;
    if (path == "-") {
        out->target = path;
        out->file = stdout;
        return true;
    }
    if (path.empty()) {
        cli_error(path, cli_reason(ENOENT));
        return false;
    }
    // Written at the path itself, without a temporary name.
    auto open_directly = [&] {
        out->target = path;
        out->file = std::fopen(path.c_str(), "wb");
        if (!out->file) cli_error(path, cli_reason(errno));
        return out->file != nullptr;
    };
    struct stat st {};
    mode_t mode = 0;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            cli_error(path, cli_reason(EISDIR));
            return false;
        }
        // A device or a pipe: nothing to replace, written as it comes.
        if (!S_ISREG(st.st_mode)) return open_directly();
        // A file the user may not write is not replaced behind their back.
        if (::access(path.c_str(), W_OK) != 0) {
            cli_error(path, cli_reason(errno));
            return false;
        }
        // The rename puts a new file in place of the old one, so the old permissions are carried
        // over by hand.
        mode = st.st_mode & 07777;
        // Replace the file a symbolic link points to, not the link.
        char resolved[PATH_MAX];
        out->target = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    } else if (errno == ENOENT) {
        struct stat link {};
        // A link to a file yet to be made: made through the link.
        if (::lstat(path.c_str(), &link) == 0) return open_directly();
        // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
        // a new file the mode 0644, as a plain fopen would.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
        out->target = path;
    } else {
        cli_error(path, cli_reason(errno));
        return false;
    }

    // "out/a.wav" becomes "out/.a.wav.XXXXXX". It shares the target's directory because a rename
    // cannot cross file systems. mkstemp then writes the real name over the X's.
    std::string temp = directory_of(out->target) + "/." + base_of(out->target) + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        cli_error(path, cli_reason(errno));
        return false;
    }
    ::fchmod(fd, mode);
    out->file = ::fdopen(fd, "wb");
    if (!out->file) {
        cli_error(path, cli_reason(errno));
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    out->temp = temp;
    // The name is copied before the flag is raised. A name too long for the buffer is still
    // written and renamed as usual, but a signal does not remove it.
    if (temp.size() < sizeof cli_cleanup.temp) {
        std::memcpy(cli_cleanup.temp, temp.c_str(), temp.size() + 1);
        cli_cleanup.armed = 1;
        install_cleanup_handlers();
    }
    return true;
}

// Standard output is flushed but stays open, and what was written directly to a file or device
// remains there.
void cli_discard_output(CliOutput* out) {
    if (out->file && out->file != stdout) std::fclose(out->file);
    if (out->file == stdout) std::fflush(stdout);
    out->file = nullptr;
    if (!out->temp.empty()) {
        ::unlink(out->temp.c_str());
        out->temp.clear();
        reset_cli_cleanup();
    }
}

// The first error wins: later steps replace error_number only while ok still holds. The rename
// comes after a successful close, so a failure before it leaves the target untouched.
bool cli_finish_output(CliOutput* out) {
    if (!out->file) return false;
    bool ok = std::ferror(out->file) == 0 && !out->write_failed;
    int error_number = out->error_number;
    if (out->file == stdout) {
        if (std::fflush(stdout) != 0 && ok) {
            ok = false;
            error_number = errno;
        }
    } else {
        // Closing writes out the buffered rest, so a full disk may show only here. With errno
        // cleared, a failure without a reason reads "write failed".
        errno = 0;
        if (std::fclose(out->file) != 0 && ok) {
            ok = false;
            error_number = errno;
        }
    }
    out->file = nullptr;
    if (ok && !out->temp.empty() && !platform::replace_file(out->temp.c_str(), out->target.c_str())) {
        ok = false;
        error_number = errno;
    }
    if (!ok) {
        cli_error(shown(out->path), error_number ? cli_reason(error_number) : "write failed");
        if (!out->temp.empty()) ::unlink(out->temp.c_str());
    }
    if (!out->temp.empty()) {
        out->temp.clear();
        reset_cli_cleanup();
    }
    return ok;
}

// Compares device and inode, so links and different spellings of one file match. An output that
// does not exist yet gives false.
bool cli_same_file(const std::string& a, const std::string& b) {
    if (a == "-" || b == "-") return false;
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

const char* const CLI_TERMINAL_REFUSED = "refusing to write pictures to a terminal (use -o FILE or a pipe)";

namespace {

// Rounds to the nearest second: 59.6 gives "1:00" and 3725 gives "1:02:05". Negative times count
// as 0.
std::string clock_text(double seconds) {
    const long long s = static_cast<long long>(seconds < 0 ? 0 : seconds + 0.5);
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

}  // namespace

// The caller sets p.started before the first call. The last call draws only if an earlier one did,
// which keeps short runs silent.
void cli_draw_picture_progress(CliPictureProgress& p, double fraction, long long pictures, bool last) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const double elapsed = duration<double>(now - p.started).count();
    if (!last) {
        if (elapsed < 0.5 || (p.drawn && now - p.drawn_at < milliseconds(250))) return;
    } else if (!p.drawn) {
        return;
    }
    const double fps = elapsed > 0 ? static_cast<double>(pictures) / elapsed : 0.0;
    // Assumes the rest goes at the pace so far: 10 s at a fraction of 0.25 leaves 30 s. At 0 there
    // is no pace to go by.
    const std::string remaining = fraction > 0 ? clock_text(elapsed * (1.0 - fraction) / fraction) : "-:--";
    // The carriage return redraws in place, and the escape sequence erases what a longer earlier
    // line left behind.
    std::fprintf(stderr, "\r%3d%%  %lld pictures  %.1f fps  %s elapsed  %s remaining\x1b[K%s",
                 static_cast<int>(fraction * 100.0), pictures, fps, clock_text(elapsed).c_str(), remaining.c_str(),
                 last ? "\n" : "");
    std::fflush(stderr);
    p.drawn = true;
    p.drawn_at = now;
}
