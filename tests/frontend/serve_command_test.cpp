// kestrel serve as a companion program sees it: a server process behind a
// socket in a temporary directory, clients that speak its line protocol, the
// BMPs of its seeks against sectorsnap's, and clients that misbehave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frontend/serve_command.h"
#include "frontend/serve_protocol.h"
#include "support/engine_test.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The server is built as this test is.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

int connect_to(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket file nobody listens at: what a server killed with SIGKILL leaves.
void make_stale_socket(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

class Client {
public:
    explicit Client(const std::string& path) : fd_(connect_to(path)) {}
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next reply line; "<timeout>" or "<closed>" when none comes.
    std::string line(int timeout_ms = 20000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const std::size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string l = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return l;
            }
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) return "<timeout>";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            char b[4096];
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) return "<closed>";
            buffer_.append(b, static_cast<std::size_t>(n));
        }
    }
    std::string ask(const std::string& request, int timeout_ms = 20000) {
        if (!send_raw(request + "\n")) return "<send failed>";
        return line(timeout_ms);
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// A kestrel serve process with its socket in dir; its standard error in
// dir/serve.err. Ended with SIGTERM unless the test ends it.
class Server {
public:
    Server(const std::string& dir, const std::string& socket_path) : socket_(socket_path), err_(dir + "/serve.err") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string kestrel = test::binary("kestrel");
        std::vector<std::string> args = {kestrel, "serve", "--socket", socket_path};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Its settings file (command 104 writes one) lands in dir.
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        if (posix_spawn(&pid_, kestrel.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        std::filesystem::current_path(cwd);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Until a client can connect (or the process has ended).
    bool ready(int timeout_ms = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < deadline) {
            if (ended()) return false;
            const int fd = connect_to(socket_);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool ended() {
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    }
    // The exit status after a signal or a quit; -1 when it did not end in time.
    int stop(int sig = SIGTERM, int timeout_ms = 10000) {
        if (pid_ > 0 && sig) ::kill(pid_, sig);
        return wait_end(timeout_ms);
    }
    int wait_end(int timeout_ms = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!ended()) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    std::string errors() const { return test::read_file(err_); }

private:
    std::string socket_, err_;
    pid_t pid_ = -1;
    int status_ = 0;
};

long proc_value(pid_t pid, const char* key) {
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
}

long open_descriptors(pid_t pid) {
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string sectorsnap_bmp(const std::string& vob, const std::string& sector, const std::string& x,
                           const std::string& y, const std::string& bmp) {
    const test::CommandResult r = test::run_command("'" + test::binary("sectorsnap") + "' '" + vob + "' " + sector +
                                                    " " + x + " " + y + " '" + bmp + "'");
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    return test::read_file(bmp);
}

class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::temp_dir();
        socket_path = dir + "/k.sock";
    }
    void TearDown() override {
        // What the servers said, where a test failed.
        if (HasFailure()) std::fprintf(stderr, "%s", test::read_file(dir + "/serve.err").c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir, socket_path;
};

// ---- The request parser --------------------------------------------------------

TEST(ServeProtocolTest, RequestsAndTheirRefusals) {
    struct Case {
        const char* line;
        bool ok;
        const char* error_part;  // in the reason when refused
    };
    const std::string long_name(260, 'a');
    const std::vector<Case> cases = {
        {"status", true, ""},
        {"status\r", true, ""},
        {"  quit  ", true, ""},
        {"", false, "empty request"},
        {"   \t ", false, "empty request"},
        {"Status", false, "unknown request"},
        {"status now", false, "usage"},
        {"seek", false, "usage"},
        {"seek 1 a.bmp 2", false, "usage"},
        {"seek 1 a.bmp 2 2 2", false, "usage"},
        {"seek 2147483647", true, ""},
        {"seek -2147483648", true, ""},
        {"seek 2147483648", false, "bad sector"},
        {"seek -2147483649", false, "bad sector"},
        {"seek +5", false, "bad sector"},
        {"seek 5x", false, "bad sector"},
        {"seek 0x10", false, "bad sector"},
        {"seek 99999999999999999999999", false, "bad sector"},
        {"seek 1 a.bmp nan 1", false, "bad scale factor"},
        {"seek 1 a.bmp 1 inf", false, "bad scale factor"},
        {"seek 1 a.bmp 1e39 1", false, "bad scale factor"},
        {"seek 1 a.bmp 1,5 1", false, "bad scale factor"},
        {"seek 1 a.bmp 0x1p3 1", false, "bad scale factor"},
        {"seek 1 a.bmp 1.5 -2", true, ""},
        {"seek 1 \"\"", false, "empty BMP"},
        {"command 65535", true, ""},
        {"command 65536", false, "bad command number"},
        {"command -1", false, "bad command number"},
        {"command 32772 base extra", false, "usage"},
        {"info frame_rate", true, ""},
        {"info 1018", true, ""},
        {"info 1031", false, "unknown field"},
        {"info", false, "usage"},
        {"open", false, "usage"},
        {"open a\"b", false, "quote inside a word"},
        {"open \"a b", false, "unterminated quote"},
        {"open \"a\"b", false, "must end at a blank"},
        {"open \"a\\nb\"", false, "bad escape"},
        {"open a\x01"
         "b",
         false, "control character"},
        {"open \"a\x7f\"", false, "control character"},
        {"open \"\"", false, "empty file name"},
    };
    for (const Case& c : cases) {
        const ServeParse p = parse_serve_request(c.line);
        EXPECT_EQ(p.ok, c.ok) << "'" << c.line << "': " << p.error;
        if (!c.ok) {
            EXPECT_NE(p.error.find(c.error_part), std::string::npos) << "'" << c.line << "': " << p.error;
        }
    }
    // A NUL inside the line is a control character, not its end.
    EXPECT_FALSE(parse_serve_request(std::string_view("status\0x", 8)).ok);
    EXPECT_FALSE(parse_serve_request("open " + long_name).ok);
    EXPECT_FALSE(parse_serve_request("seek 1 " + std::string(256, 'b')).ok);
    EXPECT_TRUE(parse_serve_request("seek 1 " + std::string(255, 'b')).ok);
    EXPECT_FALSE(parse_serve_request("info " + std::string(5000, 'x')).ok);
    std::string many = "open";
    for (int i = 0; i < 257; ++i) many += " f";
    EXPECT_FALSE(parse_serve_request(many).ok);
}

TEST(ServeProtocolTest, WhatARequestCarries) {
    ServeParse p = parse_serve_request("open  \"/a dir/VTS_01_1.VOB\"\t\"say \\\"hi\\\" \\\\\" plain.vob");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.request.verb, ServeVerb::open);
    EXPECT_EQ(p.request.files, (std::vector<std::string>{"/a dir/VTS_01_1.VOB", "say \"hi\" \\", "plain.vob"}));

    p = parse_serve_request("seek -7 \"/tmp/x y.bmp\" 1.5 0.25");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.request.sector, -7);
    EXPECT_TRUE(p.request.has_bmp);
    EXPECT_EQ(p.request.bmp, "/tmp/x y.bmp");
    EXPECT_FLOAT_EQ(p.request.x_factor, 1.5f);
    EXPECT_FLOAT_EQ(p.request.y_factor, 0.25f);

    p = parse_serve_request("command 32772 /tmp/movie.KSP");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.request.command, 32772);
    EXPECT_TRUE(p.request.has_answer);
    EXPECT_EQ(p.request.answer, "/tmp/movie.KSP");

    EXPECT_EQ(parse_serve_request("info aspect_ratio").request.info_field, 1023);
    EXPECT_EQ(parse_serve_request("info 1032").request.info_field, 1032);

    // Every word comes back through quoting as it went in.
    for (const std::string w : {"plain", "with space", "tab\there", "\"q\"", "back\\slash", "", "ü ä"}) {
        std::vector<std::string> words;
        std::string why;
        ASSERT_TRUE(split_serve_words("x " + quote_serve_word(w) + " y", &words, &why)) << w << ": " << why;
        EXPECT_EQ(words, (std::vector<std::string>{"x", w, "y"})) << w;
    }
    EXPECT_EQ(serve_reply_text("a\nb\rc\td"), "a b c d");
}

// ---- Credentials -----------------------------------------------------------------

TEST(ServeCredentialsTest, OnlyThePeerOfOurOwnUserIsLetIn) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(serve_peer_allowed(pair[0], ::geteuid()));
    EXPECT_FALSE(serve_peer_allowed(pair[0], ::geteuid() + 1));
    EXPECT_FALSE(serve_peer_allowed(pair[0], 0xFFFFFFFEu));
    ::close(pair[0]);
    ::close(pair[1]);
    // No credentials to read: refused.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(serve_peer_allowed(p[0], ::geteuid()));
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_FALSE(serve_peer_allowed(-1, ::geteuid()));
}

// ---- Seeks and their pictures -------------------------------------------------------

TEST_F(ServeTest, SeeksWriteTheBmpsOfSectorsnap) {
    // A file whose path holds blanks and a quote, written quoted.
    std::filesystem::create_directories(dir + "/a dir");
    const std::string vob = dir + "/a dir/dvd \"nav\".vob";
    std::filesystem::copy_file(test::fixture("dvd_nav.vob"), vob);
    const std::string tiny = test::fixture("tiny.m2v");

    Server server(dir, socket_path);
    ASSERT_TRUE(server.ready()) << server.errors();
    Client c(socket_path);
    ASSERT_TRUE(c.connected());

    EXPECT_EQ(c.ask("seek 0"), "error no set is open (open FILE... first)");
    EXPECT_EQ(c.ask("open " + quote_serve_word(vob)), "ok files=1 sectors=575");
    struct Shot {
        const char* sector;
        const char* x;
        const char* y;
    };
    const std::vector<Shot> shots = {{"200", "1", "1"},   {"0", "1.5", "1.1"}, {"574", "1", "1"},
                                     {"300", "0.5", "2"}, {"200", "1", "1"},   {"100", "3", "3"}};
    int n = 0;
    for (const Shot& s : shots) {
        const std::string ours = dir + "/ours" + std::to_string(n) + ".bmp";
        const std::string theirs = dir + "/theirs" + std::to_string(n) + ".bmp";
        ++n;
        ASSERT_EQ(c.ask(std::string("seek ") + s.sector + " " + quote_serve_word(ours) + " " + s.x + " " + s.y), "ok")
            << s.sector;
        const std::string expected = sectorsnap_bmp(vob, s.sector, s.x, s.y, theirs);
        ASSERT_GT(expected.size(), 54u);
        EXPECT_TRUE(test::read_file(ours) == expected) << "sector " << s.sector << " x " << s.x << " y " << s.y;
    }
    // Without factors: full size, as "1 1".
    const std::string full = dir + "/full.bmp";
    EXPECT_EQ(c.ask("seek 200 " + full), "ok");
    EXPECT_TRUE(test::read_file(full) == test::read_file(dir + "/theirs0.bmp"));

    // Another set, an elementary stream; then the first again.
    EXPECT_EQ(c.ask("open " + tiny), "ok files=1 sectors=11");
    const std::string t = dir + "/tiny.bmp";
    EXPECT_EQ(c.ask("seek 3 " + t + " 2 2"), "ok");
    EXPECT_TRUE(test::read_file(t) == sectorsnap_bmp(tiny, "3", "2", "2", dir + "/tiny_ref.bmp"));
    EXPECT_EQ(c.ask("open " + quote_serve_word(vob)), "ok files=1 sectors=575");

    // Failures write nothing, and leave nothing pending: a BMP refused once
    // is not written by a later picture when its directory appears.
    const std::string later = dir + "/later/x.bmp";
    EXPECT_EQ(c.ask("seek 200 " + later), "error can't write file: " + later);
    std::filesystem::create_directories(dir + "/later");
    EXPECT_EQ(c.ask("seek 100"), "ok");
    EXPECT_EQ(c.ask("command 32779"), "ok");  // Display off and on: both re-render nothing pending
    EXPECT_EQ(c.ask("command 32779"), "ok");
    EXPECT_FALSE(exists(later));
    const std::string none = dir + "/none.bmp";
    EXPECT_EQ(c.ask("seek 200 " + none + " 1000 1"), "error scale factors leave no picture: " + none + " not written");
    EXPECT_EQ(c.ask("seek 575 " + none), "error sector 575 past the end of the set (575 sectors)");
    EXPECT_EQ(c.ask("seek -1 " + none), "error couldn't seek to sector -1");
    EXPECT_FALSE(exists(none));
    // And the next picture is right again.
    const std::string after = dir + "/after.bmp";
    EXPECT_EQ(c.ask("seek 0 " + after + " 1.5 1.1"), "ok");
    EXPECT_TRUE(test::read_file(after) == test::read_file(dir + "/theirs1.bmp"));

    EXPECT_EQ(c.ask("open " + dir + "/missing.vob"), "error " + dir + "/missing.vob: No such file or directory");
    EXPECT_EQ(c.ask("open " + dir), "error " + dir + ": Is a directory");
    test::write_file(dir + "/words.txt", std::string(8192, 'w'));
    EXPECT_EQ(c.ask("open " + dir + "/words.txt"), "error " + dir + "/words.txt: no MPEG-2 video found");
    EXPECT_EQ(c.ask("seek 0"), "error no set is open (open FILE... first)");

    EXPECT_EQ(c.ask("quit"), "ok");
    EXPECT_EQ(server.wait_end(), 0);
    EXPECT_FALSE(exists(socket_path));
}

TEST_F(ServeTest, CommandsInformationAndBusyRuns) {
    // Long enough that a range run is still going when the next request comes.
    std::string big;
    const std::string nav = test::read_file(test::fixture("dvd_nav.vob"));
    for (int i = 0; i < 30; ++i) big += nav;
    const std::string vob = dir + "/long.vob";
    test::write_file(vob, big);

    Server server(dir, socket_path);
    ASSERT_TRUE(server.ready()) << server.errors();
    Client c(socket_path);
    EXPECT_EQ(c.ask("command 32775"), "error no set is open (open FILE... first)");
    EXPECT_EQ(c.ask("open " + vob + " " + test::fixture("dvd_nav.vob")).rfind("ok files=2 ", 0), 0u);

    // Dialogs wait for a person; choosers need their answer.
    for (const int id : {32771, 32860})
        EXPECT_EQ(c.ask("command " + std::to_string(id)),
                  "error command " + std::to_string(id) + " opens the File List dialog: use open FILE...");
    for (const int id : {32796, 32824, 32834, 32802, 103})
        EXPECT_EQ(c.ask("command " + std::to_string(id)),
                  "error command " + std::to_string(id) + " opens a dialog that waits for an answer: refused");
    EXPECT_EQ(c.ask("command 32774"), "error command 32774 opens a file chooser: give its answer (command 32774 PATH)");
    EXPECT_EQ(c.ask("command 32826 extra"), "error command 32826 takes no answer");
    EXPECT_EQ(c.ask("command 7"), "error unknown command 7");
    EXPECT_EQ(c.ask("command 32776"), "error Not implemented in this version. See readme file.");

    // The information window's fields fill while it is open.
    EXPECT_EQ(c.ask("info frame_rate"), "error the information window is not open (command 32786 opens it)");
    EXPECT_EQ(c.ask("command 32786"), "ok");
    EXPECT_EQ(c.ask("seek 100"), "ok");
    EXPECT_EQ(c.ask("info frame_rate"), "ok 29.970 fps");
    EXPECT_EQ(c.ask("info aspect_ratio"), "ok 4:3");

    // A run in progress: the seek control message is ignored, so are the
    // other starters; Stop ends it.
    EXPECT_EQ(c.ask("command 32775"), "ok");  // Preview
    EXPECT_EQ(c.ask("command 32777"), "ok");  // Pause
    EXPECT_EQ(c.ask("status"), "ok paused");
    EXPECT_EQ(c.ask("seek 10 " + dir + "/busy.bmp"), "busy");
    EXPECT_EQ(c.ask("command 32772 " + dir + "/busy"), "busy");
    EXPECT_EQ(c.ask("open " + vob), "busy");
    EXPECT_EQ(c.ask("command 32777"), "ok");  // Resume
    EXPECT_EQ(c.ask("command 32778"), "ok");  // Stop
    std::string status;
    for (int i = 0; i < 500 && (status = c.ask("status")) != "ok idle"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status, "ok idle");
    EXPECT_FALSE(exists(dir + "/busy.bmp"));
    EXPECT_FALSE(exists(dir + "/busy.ksp"));

    // Save Project answered with its base name; then loaded back.
    EXPECT_EQ(c.ask("command 32853"), "ok");  // audio output off
    EXPECT_EQ(c.ask("command 32772 " + dir + "/movie.KSP"), "ok");
    for (int i = 0; i < 1000 && (status = c.ask("status")) != "ok idle"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status, "ok idle");
    const std::string project = test::read_file(dir + "/movie.ksp");
    EXPECT_NE(project.find(vob), std::string::npos);
    EXPECT_EQ(c.ask("command 32774 " + dir + "/movie.ksp"), "ok");
    EXPECT_EQ(c.ask("command 32774 " + dir + "/nothing.ksp"),
              "error " + dir + "/nothing.ksp: No such file or directory");
    test::write_file(dir + "/damaged.ksp", "KestrelMFCProjectFile\nnonsense\n");
    EXPECT_EQ(c.ask("command 32774 " + dir + "/damaged.ksp").rfind("error the project was not loaded", 0), 0u);
    EXPECT_EQ(c.ask("seek 0"), "error no set is open (open FILE... first)");
    EXPECT_EQ(c.ask("command 32774 " + dir + "/movie.ksp"), "ok");
    EXPECT_EQ(c.ask("command 32772 " + dir + "/no/such/dir/movie"),
              "error Save Project did not start: cannot create " + dir + "/no/such/dir/movie.ksp");

    // Exit destroys the host window: the settings file is written, the
    // server ends.
    EXPECT_EQ(c.ask("command 104"), "ok");
    EXPECT_EQ(server.wait_end(), 0);
    EXPECT_NE(test::read_file(dir + "/Preview.ini").find("KestrelMFC_Version="), std::string::npos);
    EXPECT_FALSE(exists(socket_path));
}

// ---- Clients that misbehave -------------------------------------------------------------

TEST_F(ServeTest, HostileClientsGetAnErrorOrAClosedConnection) {
    Server server(dir, socket_path);
    ASSERT_TRUE(server.ready()) << server.errors();
    Client a(socket_path);
    ASSERT_TRUE(a.connected());
    EXPECT_EQ(a.ask("open " + test::fixture("dvd_nav.vob")), "ok files=1 sectors=575");

    // An overlong line is answered once and skipped; the connection goes on.
    EXPECT_EQ(a.ask(std::string(100000, 'x')), "error line too long (more than 4096 bytes)");
    EXPECT_EQ(a.ask("status"), "ok idle");
    // The bound is the line with its line feed: 4095 bytes and the LF pass.
    EXPECT_EQ(a.ask("seek " + std::string(4091, '1')), "error line too long (more than 4096 bytes)");
    EXPECT_EQ(a.ask("seek " + std::string(4090, '1')).rfind("error bad sector: 1111", 0), 0u);
    EXPECT_EQ(a.ask("status"), "ok idle");
    // Garbage, NULs and bad numbers.
    EXPECT_EQ(a.ask(std::string("\x00\xff\x01 seek", 8)), "error control character in the request");
    EXPECT_EQ(a.ask("seek 1e3"), "error bad sector: 1e3");
    EXPECT_EQ(a.ask("command 4294967297"), "error bad command number: 4294967297");
    EXPECT_EQ(a.ask("frobnicate now"), "error unknown request: frobnicate");
    EXPECT_EQ(a.ask(""), "error empty request");
    // Requests sent at once are answered in order, one line each.
    ASSERT_TRUE(a.send_raw("status\r\nseek 200\nbogus\nstatus\n"));
    EXPECT_EQ(a.line(), "ok idle");
    EXPECT_EQ(a.line(), "ok");
    EXPECT_EQ(a.line(), "error unknown request: bogus");
    EXPECT_EQ(a.line(), "ok idle");

    // A client that sends half a line and stalls holds nobody up.
    Client stalled(socket_path);
    ASSERT_TRUE(stalled.send_raw("seek 20"));
    Client b(socket_path);
    const std::string bmp = dir + "/b.bmp";
    EXPECT_EQ(b.ask("seek 200 " + bmp), "ok");
    EXPECT_TRUE(exists(bmp));
    ASSERT_TRUE(stalled.send_raw("0\n"));
    EXPECT_EQ(stalled.line(), "ok");

    // Clients that vanish mid-request, before or while their seek is done.
    for (int i = 0; i < 20; ++i) {
        Client gone(socket_path);
        ASSERT_TRUE(gone.send_raw(i % 2 ? "seek 300 " + dir + "/gone.bmp\n" : "seek 30"));
        gone.close();
    }
    {
        // One that resets the connection with unread replies.
        Client rude(socket_path);
        ASSERT_TRUE(rude.send_raw("status\nstatus\nstatus\n"));
        linger l{1, 0};
        ::setsockopt(rude.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // A client that floods requests and never reads its replies is no
    // longer read from once they pile up: the server's buffers stay bounded
    // and it goes on serving the others.
    {
        Client flood(socket_path);
        std::string many;
        for (int i = 0; i < 2000; ++i) many += "status\n";
        const int fd = flood.fd();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        auto last_progress = Clock::now();
        std::size_t total = 0;
        while (Clock::now() < deadline && Clock::now() - last_progress < std::chrono::milliseconds(300)) {
            const ssize_t n = ::send(fd, many.data(), many.size(), MSG_NOSIGNAL);
            if (n > 0) {
                total += static_cast<std::size_t>(n);
                last_progress = Clock::now();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        EXPECT_LT(Clock::now(), deadline) << total << " bytes taken without end";
        EXPECT_EQ(b.ask("status"), "ok idle");
    }
    EXPECT_EQ(b.ask("status"), "ok idle");
    EXPECT_EQ(a.ask("seek 200"), "ok");

    // Beyond the bound on connections a client is told so and closed.
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 70; ++i) crowd.push_back(std::make_unique<Client>(socket_path));
    int refused = 0, served = 0;
    for (auto& c : crowd) {
        const std::string r = c->ask("status");
        if (r == "ok idle") ++served;
        else if (r == "error too many connections" || r == "<closed>" || r == "<send failed>") ++refused;
    }
    EXPECT_EQ(served + refused, 70);
    EXPECT_GE(refused, 70 - 64 + 3);  // a, b and stalled hold three places
    crowd.clear();
    EXPECT_EQ(a.ask("status"), "ok idle");
    EXPECT_EQ(server.stop(SIGINT), 0);
    EXPECT_FALSE(exists(socket_path));
}

// Out of descriptors, a client is told so and closed, and the server neither
// spins on the one it cannot take nor stops serving.
TEST_F(ServeTest, OutOfDescriptorsClientsAreToldAndTheServerGoesOn) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 24;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Server server(dir, socket_path);  // inherits the low limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(server.ready()) << server.errors();
    {
        Client first(socket_path);
        EXPECT_EQ(first.ask("open " + test::fixture("dvd_nav.vob")), "ok files=1 sectors=575");
    }
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 40; ++i) crowd.push_back(std::make_unique<Client>(socket_path));
    int served = 0, told = 0;
    for (auto& c : crowd) {
        const std::string r = c->ask("status", 3000);
        if (r == "ok idle") ++served;
        else if (r == "error the server has no descriptors left" || r == "<closed>" || r == "<send failed>") ++told;
        else ADD_FAILURE() << r;
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(told, 0);
    EXPECT_EQ(served + told, 40);
    // With the crowd still connected, the server waits rather than spins.
    const auto cpu_ticks = [&] {
        const std::string stat = test::read_file("/proc/" + std::to_string(server.pid()) + "/stat");
        std::size_t at = stat.rfind(')');
        for (int field = 0; field < 12 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
        char* end = nullptr;
        const long utime = std::strtol(stat.c_str() + at + 1, &end, 10);
        return utime + std::strtol(end, nullptr, 10);
    };
    const long before = cpu_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(cpu_ticks() - before, 10) << "clock ticks in 0.5 s";
    crowd.clear();
    // Once the closes have reached it, the server takes clients again.
    std::string reply;
    for (int i = 0; i < 100 && reply != "ok"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Client after(socket_path);
        reply = after.ask("seek 200 " + dir + "/after.bmp");
    }
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// ---- The socket file ---------------------------------------------------------------------

TEST_F(ServeTest, SocketIsPrivateAndNeverStolen) {
    {
        Server server(dir, socket_path);
        ASSERT_TRUE(server.ready()) << server.errors();
        struct stat st {};
        ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // A live server's socket is not taken over.
        Server second(dir, socket_path);
        EXPECT_EQ(second.wait_end(), 1);
        EXPECT_NE(second.errors().find("kestrel: serve: " + socket_path + ": a server is already listening there"),
                  std::string::npos)
            << second.errors();
        Client c(socket_path);
        EXPECT_EQ(c.ask("status"), "ok idle");
        EXPECT_EQ(server.stop(SIGTERM), 0);
        EXPECT_FALSE(exists(socket_path));
    }
    {
        // A dead server's file is replaced.
        make_stale_socket(socket_path);
        ASSERT_TRUE(exists(socket_path));
        Server server(dir, socket_path);
        ASSERT_TRUE(server.ready()) << server.errors();
        Client c(socket_path);
        EXPECT_EQ(c.ask("status"), "ok idle");
        // A server killed outright leaves its file; the next one takes it.
        EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
        EXPECT_TRUE(exists(socket_path));
        Server next(dir, socket_path);
        ASSERT_TRUE(next.ready()) << next.errors();
        EXPECT_EQ(next.stop(SIGTERM), 0);
    }
    {
        // Anything else at the path is left alone.
        test::write_file(socket_path, "precious");
        Server server(dir, socket_path);
        EXPECT_EQ(server.wait_end(), 1);
        EXPECT_NE(server.errors().find(socket_path + ": exists and is not a socket (not replaced)"), std::string::npos);
        EXPECT_EQ(test::read_file(socket_path), "precious");
        ::unlink(socket_path.c_str());
        std::filesystem::create_directory(socket_path);
        Server on_dir(dir, socket_path);
        EXPECT_EQ(on_dir.wait_end(), 1);
        EXPECT_TRUE(std::filesystem::is_directory(socket_path));
        std::filesystem::remove(socket_path);
    }
    {
        Server too_long(dir, dir + "/" + std::string(120, 's'));
        EXPECT_EQ(too_long.wait_end(), 1);
        EXPECT_NE(too_long.errors().find("socket path too long"), std::string::npos);
    }
    const test::CommandResult usage = test::run_command("'" + test::binary("kestrel") + "' serve --bogus 2>&1");
    EXPECT_EQ(usage.status, 2);
}

TEST_F(ServeTest, DefaultSocketPath) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    std::string why;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    EXPECT_EQ(serve_default_socket_path(&why), dir + "/kestrel.sock");
    // Unset, or not an absolute path: the user's private directory in /tmp
    // (removed again when this test made it).
    const std::string private_dir = "/tmp/kestrel-" + std::to_string(::geteuid());
    const bool was_there = exists(private_dir);
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    const std::string fallback = serve_default_socket_path(&why);
    EXPECT_EQ(fallback, "/tmp/kestrel-" + std::to_string(::geteuid()) + "/kestrel.sock") << why;
    struct stat st {};
    ASSERT_EQ(::lstat(("/tmp/kestrel-" + std::to_string(::geteuid())).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    // One that others may enter is refused.
    if (!was_there) {
        ::chmod(private_dir.c_str(), 0755);
        EXPECT_EQ(serve_default_socket_path(&why), "");
        EXPECT_NE(why.find("not a private directory"), std::string::npos) << why;
        ::rmdir(private_dir.c_str());
    }
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

// ---- Load ---------------------------------------------------------------------------------

TEST_F(ServeTest, ManyClientsThousandsOfRequestsNoGrowth) {
    Server server(dir, socket_path);
    ASSERT_TRUE(server.ready()) << server.errors();
    const std::string bmp = dir + "/load.bmp";
    const std::string vob = test::fixture("dvd_nav.vob");

    // Rounds of 30 clients at once (two rounds still within the bound of 64
    // connections while the last round's closes are on their way), each with its requests one after the
    // other on its own connection, read as they come back.
    const auto round = [&](int clients, int requests_each) {
        std::vector<std::unique_ptr<Client>> cs;
        for (int i = 0; i < clients; ++i) cs.push_back(std::make_unique<Client>(socket_path));
        std::vector<int> sent(clients, 0), answered(clients, 0);
        const std::vector<std::string> kinds = {"status",  "seek 200",        "seek 300 " + bmp + " 2 2",
                                                "bogus 1", "info frame_rate", "seek 99999"};
        auto request = [&](int i) { return kinds[static_cast<std::size_t>(i + sent[i]) % kinds.size()] + "\n"; };
        for (int i = 0; i < clients; ++i) {
            if (!cs[i]->send_raw(request(i))) return false;
            ++sent[i];
        }
        int done = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (done < clients && Clock::now() < deadline) {
            std::vector<pollfd> fds;
            for (auto& c : cs) fds.push_back({c->fd(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
            for (int i = 0; i < clients; ++i) {
                if (!(fds[i].revents & POLLIN) || answered[i] == requests_each) continue;
                const std::string r = cs[i]->line(1000);
                if (r.rfind("ok", 0) != 0 && r.rfind("error", 0) != 0) {
                    ADD_FAILURE() << "client " << i << " request " << sent[i] << ": " << r;
                    return false;
                }
                if (++answered[i] == requests_each) {
                    ++done;
                    continue;
                }
                if (!cs[i]->send_raw(request(i))) return false;
                ++sent[i];
            }
        }
        return done == clients;
    };

    Client c(socket_path);
    ASSERT_EQ(c.ask("open " + vob), "ok files=1 sectors=575");
    // Warm: buffers, the picture stores, the BMP path, and the heaps of the
    // threads of the runs (a thread per run: one that starts while the last
    // one is still leaving takes a heap of its own, up to a number the C
    // library bounds; no leak, but it must have settled before counting).
    for (int r = 0; r < 2; ++r) ASSERT_TRUE(round(30, 40));
    // Counted once the last round's closes have reached the server.
    const auto settled_descriptors = [&] {
        long n = open_descriptors(server.pid());
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(c.ask("status"), "ok idle");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const long m = open_descriptors(server.pid());
            if (m == n) break;
            n = m;
        }
        return n;
    };
    const long fds_before = settled_descriptors();
    const long rss_before = proc_value(server.pid(), "VmRSS:");
    ASSERT_GT(rss_before, 0);

    const auto start = Clock::now();
    for (int r = 0; r < 5; ++r) ASSERT_TRUE(round(30, 40)) << "round " << r;  // 1200 requests a round
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(seconds, 120.0);

    EXPECT_EQ(settled_descriptors(), fds_before);
    const long rss_after = proc_value(server.pid(), "VmRSS:");
    // Under AddressSanitizer freed memory waits in quarantine, and the
    // server's own leak check at its exit (its status 0 below) says more.
    if (!address_sanitizer) {
        EXPECT_LE(rss_after, rss_before + 2048) << "kB before " << rss_before << ", after " << rss_after;
    }

    // Sets opened again and again keep no descriptors. (Their picture
    // stores come and go in the worker threads' heaps, whose size settles
    // only after some hundred sets: memory is not compared here.)
    for (int i = 0; i < 100; ++i) ASSERT_EQ(c.ask("open " + vob), "ok files=1 sectors=575");
    EXPECT_EQ(settled_descriptors(), fds_before);
    EXPECT_EQ(c.ask("seek 300 " + bmp + " 2 2"), "ok");
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
