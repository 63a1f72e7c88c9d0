#include "frontend/serve_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/info.h"
#include "engine/open_set.h"
#include "engine/worker.h"
#include "frontend/cli.h"
#include "frontend/commands.h"
#include "frontend/host_window.h"
#include "frontend/menu.h"
#include "frontend/serve_protocol.h"
#include "input/file_set.h"
#include "output/bmp.h"
#include "output/frame_output.h"
#include "platform/responder.h"
#include "platform/window.h"
#include "video/frame_stores.h"

ServeSignals serve_signals;

void reset_serve_signals() { serve_signals.write_fd = -1; }

namespace {

constexpr int MAX_CONNECTIONS = 64;
// Replies a client has not read yet; a client that lets more pile up is
// dropped rather than let the server's memory grow.
constexpr std::size_t MAX_PENDING_OUTPUT = 64 * 1024;
// While a run goes on, the window's thread also looks at its messages this
// often (the worker's later calls need not wake it).
constexpr int RUN_POLL_MS = 50;

const char* const HELP =
    "Usage: kestrel serve [--socket PATH]\n"
    "\n"
    "Keeps the host window alive behind a Unix socket and answers a companion\n"
    "program's requests, one line each, one at a time:\n"
    "  open FILE...             open the files as one set (as the File List dialog)\n"
    "  seek SECTOR [BMP [X Y]]  the seek control message; then the picture as a BMP\n"
    "                           file reduced by X and Y, as sectorsnap writes it\n"
    "  command N [ANSWER]       menu command N; ANSWER answers its file chooser\n"
    "                           (Save Project: the base name; Load Project: the file)\n"
    "  info FIELD               a field of the information window (command 32786\n"
    "                           opens it)\n"
    "  status                   idle, running or paused\n"
    "  quit                     end the server\n"
    "Replies: 'ok[ TEXT]', 'busy' (a run is in progress) or 'error TEXT'.\n"
    "Words are separated by blanks; a word with blanks or quotes is written in\n"
    "double quotes, with \\\" and \\\\ inside. Lines are at most 4096 bytes.\n"
    "Relative paths are taken from the working directory of the server.\n"
    "\n"
    "The socket is $XDG_RUNTIME_DIR/kestrel.sock (without XDG_RUNTIME_DIR:\n"
    "/tmp/kestrel-UID/kestrel.sock), mode 0600, and answers only this user.\n"
    "SIGINT and SIGTERM end the server and remove the socket.\n";

struct Connection {
    int fd = -1;
    ServeLineReader in;
    std::string out;
    bool read_closed = false;
    bool dead = false;
};

struct Listener {
    int fd = -1;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

void on_signal(int) {
    const int fd = serve_signals.write_fd;
    if (fd >= 0) {
        const char b = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
    }
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool fill_address(const std::string& path, sockaddr_un* a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a->sun_path) return false;
    std::memcpy(a->sun_path, path.data(), path.size());
    return true;
}

// Whether a server answers at path: a connection is taken (or the backlog is
// full, which a dead server's file never reports).
int probe_live(const std::string& path) {
    sockaddr_un a;
    fill_address(path, &a);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    const int r = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int e = r == 0 ? 0 : errno;
    ::close(s);
    return e == EAGAIN ? 0 : e;
}

bool listen_on(const std::string& path, Listener* l, std::string* error) {
    sockaddr_un a;
    if (!fill_address(path, &a)) {
        *error = path.empty() ? "empty socket path" : "socket path too long (at most 107 bytes)";
        return false;
    }
    // Two servers starting at once must not both find the file stale and
    // remove each other's: the directory is locked while one looks and binds.
    // (A directory that cannot be read can still hold the socket: it is then
    // done without the lock.)
    const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool locked = dir < 0;
    for (int i = 0; i < 200 && !locked; ++i) {
        locked = ::flock(dir, LOCK_EX | LOCK_NB) == 0;
        if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto fail = [&](std::string why) {
        *error = std::move(why);
        if (dir >= 0) ::close(dir);  // the lock goes with it
        return false;
    };
    if (!locked) return fail(directory_of(path) + ": locked by another process for too long");
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Only a socket is ever removed, and only one nobody answers at.
        if (!S_ISSOCK(st.st_mode)) return fail(path + ": exists and is not a socket (not replaced)");
        const int e = probe_live(path);
        if (e == 0) return fail(path + ": a server is already listening there");
        if (e != ECONNREFUSED) return fail(path + ": " + cli_reason(e));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path + ": " + cli_reason(errno));
    } else if (errno != ENOENT) {
        return fail(path + ": " + cli_reason(errno));
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + cli_reason(errno));
    // Mode 0600 from the start: there is no moment at which others may connect.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int bind_error = errno;
    ::umask(old_mask);
    if (bound != 0) {
        ::close(fd);
        return fail(path + ": " + cli_reason(bind_error));
    }
    if (::listen(fd, 64) != 0 || ::lstat(path.c_str(), &st) != 0) {
        const int e = errno;
        ::unlink(path.c_str());
        ::close(fd);
        return fail(path + ": " + cli_reason(e));
    }
    if (dir >= 0) ::close(dir);
    l->fd = fd;
    l->path = path;
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    return true;
}

// The socket file goes only while it is still the one this server made.
void stop_listening(Listener* l) {
    if (l->fd < 0) return;
    struct stat st {};
    if (::lstat(l->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == l->dev && st.st_ino == l->ino)
        ::unlink(l->path.c_str());
    ::close(l->fd);
    l->fd = -1;
}

// ---- Requests -----------------------------------------------------------------

std::string error_reply(const std::string& text) { return "error " + serve_reply_text(text); }

// The last message box a request raised, joined to one line; "" for none.
std::string last_box_text() {
    const auto boxes = platform::recorded_message_boxes();
    return boxes.empty() ? "" : serve_reply_text(boxes.back().text);
}

bool run_going() { return !worker_ended(); }

// The checks of the File List dialog and the command line: a regular file
// (or a block device) that can be read.
bool readable_stream(const std::string& path, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = path + ": " + cli_reason(errno);
        return false;
    }
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!known || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        *why = path + ": " + (known && S_ISDIR(st.st_mode) ? cli_reason(EISDIR) : "not a regular file");
        return false;
    }
    return true;
}

void close_set() {
    close_input_files();
    reset_output();
    disable_controls();
}

std::string open_request(const ServeRequest& r) {
    if (run_going()) return "busy";
    std::string why;
    for (const std::string& f : r.files)
        if (!readable_stream(f, &why)) return error_reply(why);
    // The set opens as the command line opens it: the first file and its
    // first run, then the others joined.
    open_input_files(r.files[0].c_str(), 0);
    if (file_set.count == 0) return error_reply(r.files[0] + ": cannot open");
    wait_for_worker();
    if (r.files.size() > 1) {
        for (std::size_t i = 1; i < r.files.size(); ++i) {
            if (!add_input_file(r.files[i])) {
                close_set();
                return error_reply(r.files[i] + ": cannot open");
            }
        }
        measure_file_set();
        prepare_first_run();
    }
    if (!stores.exist) {
        close_set();
        return error_reply(r.files[0] + ": no MPEG-2 video found");
    }
    return "ok files=" + std::to_string(file_set.count) +
        " sectors=" + std::to_string(file_set.total_size / SECTOR_SIZE);
}

std::string seek_request(const ServeRequest& r) {
    if (file_set.count == 0 || !worker.started()) return "error no set is open (open FILE... first)";
    // The seek control message is ignored while a run is in progress.
    if (!run_may_start()) return "busy";
    const std::int64_t sectors = file_set.total_size / SECTOR_SIZE;
    if (r.sector >= sectors)
        return error_reply("sector " + std::to_string(r.sector) + " past the end of the set (" +
                           std::to_string(sectors) + " sectors)");
    platform::send_message(host.window, platform::WM_USER, 0, r.sector);
    wait_for_worker();
    if (run.decode_status != STATUS_OK) return error_reply("couldn't seek to sector " + std::to_string(r.sector));
    if (!r.has_bmp) return "ok";
    // As sectorsnap has it written: the latest picture re-rendered in RGB.
    const int colour_space = output.colour_space;
    request_bmp(r.bmp, r.x_factor < 1.0f ? 1.0f : r.x_factor, r.y_factor < 1.0f ? 1.0f : r.y_factor);
    set_output_colour_space(OUTPUT_RGB);
    refresh_output(1);
    if (bmp_target.result == BmpResult::written) return "ok";
    // Not answered: no later picture may write it, and the output goes back
    // to what it was.
    cancel_bmp_request();
    set_output_colour_space(colour_space);
    if (bmp_target.result == BmpResult::nothing_left)
        return error_reply("scale factors leave no picture: " + r.bmp + " not written");
    return error_reply("can't write file: " + r.bmp);
}

bool is_one_of(int id, std::initializer_list<int> ids) {
    for (const int i : ids)
        if (i == id) return true;
    return false;
}

std::string command_request(const ServeRequest& r, bool* quit) {
    const int id = r.command;
    // Dialogs wait for a person; nobody is there to answer them.
    if (is_one_of(id, {MENU_OPEN, MENU_AUTO_OPEN}))
        return error_reply("command " + std::to_string(id) + " opens the File List dialog: use open FILE...");
    if (is_one_of(id, {MENU_PROCESS_WAV, MENU_LUMINANCE_FILTER, MENU_CLIP_RESIZE, MENU_NORMALIZATION, MENU_ABOUT}))
        return error_reply("command " + std::to_string(id) + " opens a dialog that waits for an answer: refused");
    const bool chooser = is_one_of(id, {MENU_LOAD_PROJECT, MENU_SAVE_PROJECT, MENU_SAVE_PROJECT_176});
    if (chooser && !r.has_answer)
        return error_reply("command " + std::to_string(id) + " opens a file chooser: give its answer (command " +
                           std::to_string(id) + " PATH)");
    if (!chooser && r.has_answer) return error_reply("command " + std::to_string(id) + " takes no answer");
    const bool starts_run =
        chooser || is_one_of(id, {MENU_PREVIEW, MENU_PLAY, MENU_PRESCALE, BUTTON_STEP_BACK, BUTTON_STEP_FORWARD});
    // A starter would wait here for the run in progress, and the server
    // with it.
    if (starts_run && run_going()) return "busy";
    const bool needs_set =
        id != MENU_LOAD_PROJECT && (starts_run || is_one_of(id, {MENU_SAVE_BMP, BUTTON_MARK_IN, BUTTON_MARK_OUT}));
    if (needs_set && (file_set.count == 0 || !stores.exist)) return "error no set is open (open FILE... first)";

    // An open chooser offers only files that exist: another answer would
    // be no choice at all, and the command would do nothing.
    if (id == MENU_LOAD_PROJECT) {
        struct stat st {};
        if (::stat(r.answer.c_str(), &st) != 0) return error_reply(r.answer + ": " + cli_reason(errno));
        if (S_ISDIR(st.st_mode)) return error_reply(r.answer + ": " + cli_reason(EISDIR));
    }
    platform::ScriptedResponder responder;
    if (chooser) {
        responder.answer_file(r.answer);
        platform::set_responder(&responder);
    }
    const bool was_running = run_going();
    bool known = true;
    if (id >= BUTTON_MARK_IN && id <= BUTTON_MARK_OUT) {
        platform::send_message(host.window, platform::WM_COMMAND, static_cast<platform::WPARAM>(id), 0);
    } else if (id == MENU_EXIT) {
        platform::send_message(host.window, platform::WM_COMMAND, static_cast<platform::WPARAM>(id), 0);
        *quit = true;
    } else {
        known = handle_menu_command(id);
    }
    if (id == MENU_LOAD_PROJECT) wait_for_worker();  // its open run, as Load Project's own
    platform::set_responder(nullptr);
    if (!known) return error_reply("unknown command " + std::to_string(id));

    const std::string box = last_box_text();
    const bool error_box = [] {
        const auto boxes = platform::recorded_message_boxes();
        return !boxes.empty() && (boxes.back().flags & platform::MB_ICONERROR);
    }();
    if (id == MENU_LOAD_PROJECT && file_set.count == 0)
        return error_reply("the project was not loaded" + (box.empty() ? "" : ": " + box));
    if (error_box) return error_reply(box);
    if ((id == MENU_SAVE_PROJECT || id == MENU_SAVE_PROJECT_176) && !was_running && !run_going())
        return error_reply("Save Project did not start: cannot create " + r.answer + ".ksp");
    if (id == MENU_SAVE_BMP && bmp_target.pending) {
        cancel_bmp_request();
        return error_reply("can't write file: " + bmp_target.path);
    }
    return box.empty() ? "ok" : "ok " + box;
}

std::string info_request(const ServeRequest& r) {
    if (!info.open) return "error the information window is not open (command 32786 opens it)";
    const std::string text = serve_reply_text(info_get_text(r.info_field));
    return text.empty() ? "ok" : "ok " + text;
}

std::string status_request() {
    if (!run_going()) return "ok idle";
    return run.pause_state ? "ok paused" : "ok running";
}

std::string answer(const std::string& line, bool* quit) {
    const ServeParse p = parse_serve_request(line);
    if (!p.ok) return error_reply(p.error);
    platform::clear_recorded_message_boxes();
    const ServeRequest& r = p.request;
    switch (r.verb) {
        case ServeVerb::open: return open_request(r);
        case ServeVerb::seek: return seek_request(r);
        case ServeVerb::command: return command_request(r, quit);
        case ServeVerb::info: return info_request(r);
        case ServeVerb::status: return status_request();
        case ServeVerb::quit: *quit = true; return "ok";
    }
    return "error unknown request";
}

// ---- Connections --------------------------------------------------------------

void queue_reply(Connection& c, const std::string& reply) {
    c.out += reply;
    c.out += '\n';
    if (c.out.size() > MAX_PENDING_OUTPUT) c.dead = true;
}

// What the client sent, read as far as the reader's bound; an overlong line
// is answered once and skipped to its line feed.
void read_from(Connection& c) {
    char buffer[SERVE_MAX_LINE];
    // A few reads at a time: a client that streams an endless line must not
    // keep the server from the others.
    for (int reads = 0; reads < 4 && !c.dead && !c.read_closed && c.in.room() > 0; ++reads) {
        const ssize_t n = ::recv(c.fd, buffer, c.in.room(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            return;
        }
        if (n == 0) {
            c.read_closed = true;
            return;
        }
        if (c.in.feed(buffer, static_cast<std::size_t>(n)))
            queue_reply(c, "error line too long (more than 4096 bytes)");
    }
}

void write_to(Connection& c) {
    while (!c.dead && !c.out.empty()) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            return;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
    }
}

// *spare is a descriptor held in reserve: out of descriptors, the server
// would find the waiting client again at every poll and never take it (a
// busy loop); the reserve makes room to take it and tell it so.
void refuse_for_want_of_descriptors(int listen_fd, int* spare) {
    if (*spare < 0) return;
    ::close(*spare);
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        static const char full[] = "error the server has no descriptors left\n";
        [[maybe_unused]] const ssize_t n = ::send(fd, full, sizeof full - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }
    *spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void accept_clients(int listen_fd, std::vector<Connection>& conns, int* spare) {
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) refuse_for_want_of_descriptors(listen_fd, spare);
            return;  // none waiting (or an error the next poll sees again)
        }
        if (!serve_peer_allowed(fd, ::geteuid())) {
            ::close(fd);
            continue;
        }
        if (static_cast<int>(conns.size()) >= MAX_CONNECTIONS) {
            static const char full[] = "error too many connections\n";
            [[maybe_unused]] const ssize_t n = ::send(fd, full, sizeof full - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        Connection c;
        c.fd = fd;
        conns.push_back(std::move(c));
    }
}

bool install_signals(int pipe_write) {
    serve_signals.write_fd = pipe_write;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(sig, &sa, nullptr) != 0) return false;
    // A client gone while its reply is sent is an error of that send only.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

int serve_loop(Listener& listener, int signal_read, int wake_fd) {
    std::vector<Connection> conns;
    int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool quit = false;
    while (!quit) {
        bool lines_waiting = false;
        for (const Connection& c : conns)
            if (c.in.has_line() && c.out.size() < MAX_PENDING_OUTPUT / 2) lines_waiting = true;
        std::vector<pollfd> fds;
        fds.push_back({signal_read, POLLIN, 0});
        fds.push_back({wake_fd, POLLIN, 0});
        fds.push_back({listener.fd, POLLIN, 0});
        for (const Connection& c : conns) {
            short events = 0;
            // A client whose replies pile up is not read on until it reads them.
            if (!c.read_closed && c.in.room() > 0 && c.out.size() < MAX_PENDING_OUTPUT / 2) events |= POLLIN;
            if (!c.out.empty()) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
        }
        const int timeout = lines_waiting ? 0 : (run_going() ? RUN_POLL_MS : -1);
        const int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) {
            cli_error("serve", std::string("poll: ") + cli_reason(errno));
            break;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) break;  // SIGINT, SIGTERM or SIGHUP
        if (n > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(wake_fd, &count, sizeof count);
        }
        // What the worker handed to this thread, whatever woke it.
        platform::peek_message(nullptr, nullptr, false);
        // Only the connections that were polled have events; those accepted
        // now are read at the next round.
        const std::size_t polled = fds.size() - 3;
        if (n > 0 && (fds[2].revents & POLLIN)) accept_clients(listener.fd, conns, &spare);
        for (std::size_t i = 0; i < polled && n > 0; ++i) {
            const short re = fds[3 + i].revents;
            if (re & (POLLIN | POLLHUP | POLLERR)) read_from(conns[i]);
        }
        // One request of each client in turn: many clients are served fairly,
        // and each request is done before the next begins.
        for (Connection& c : conns) {
            if (quit || c.dead || c.out.size() >= MAX_PENDING_OUTPUT / 2) continue;
            std::string line;
            if (!c.in.next_line(&line)) continue;
            queue_reply(c, answer(line, &quit));
        }
        for (Connection& c : conns) {
            write_to(c);
            // A client that has said all it will, and been answered, is done.
            if (c.read_closed && c.out.empty() && !c.in.has_line()) c.dead = true;
        }
        for (auto it = conns.begin(); it != conns.end();) {
            if (it->dead) {
                ::close(it->fd);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Connection& c : conns) {
        write_to(c);
        ::close(c.fd);
    }
    if (spare >= 0) ::close(spare);
    return 0;
}

}  // namespace

bool serve_peer_allowed(int fd, uid_t own_uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == own_uid;
}

std::string serve_default_socket_path(std::string* error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/kestrel.sock";
    const uid_t uid = ::geteuid();
    const std::string dir = "/tmp/kestrel-" + std::to_string(uid);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = dir + ": " + cli_reason(errno);
        return "";
    }
    // Someone else's directory (or a link to one) would hand them the socket.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
        *error = dir + ": not a private directory of this user (give --socket PATH)";
        return "";
    }
    return dir + "/kestrel.sock";
}

int serve_command(int argc, char** argv) {
    std::string path;
    bool have_path = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(HELP, stdout);
            return 0;
        }
        if (a == "--socket") {
            path = cli_option_value("serve", argc, argv, &i);
            have_path = true;
        } else if (a.rfind("--socket=", 0) == 0) {
            path = a.substr(9);
            have_path = true;
        } else {
            std::fprintf(stderr, "kestrel: serve: unknown argument %s (see 'kestrel help serve')\n", a.c_str());
            return 2;
        }
    }
    if (!have_path) {
        std::string why;
        path = serve_default_socket_path(&why);
        if (path.empty()) {
            cli_error("serve", why);
            return 1;
        }
    }

    create_host_window();
    init_host_window(0);
    cli_print_message_boxes("serve");

    int signal_pipe[2];
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        cli_error("serve", std::string("pipe: ") + cli_reason(errno));
        return 1;
    }
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        cli_error("serve", std::string("eventfd: ") + cli_reason(errno));
        return 1;
    }
    if (!install_signals(signal_pipe[1])) {
        cli_error("serve", std::string("sigaction: ") + cli_reason(errno));
        return 1;
    }
    Listener listener;
    std::string why;
    if (!listen_on(path, &listener, &why)) {
        cli_error("serve", why);
        return 1;
    }
    platform::set_message_wake_fd(wake_fd);
    std::fprintf(stderr, "kestrel: serve: listening on %s\n", path.c_str());

    serve_loop(listener, signal_pipe[0], wake_fd);

    // A run still going reads the files: it ends before anything goes.
    stop_and_wait();
    platform::set_message_wake_fd(-1);
    stop_listening(&listener);
    reset_serve_signals();
    ::close(wake_fd);
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    return 0;
}
