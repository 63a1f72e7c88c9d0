// kestrel gui on a real (virtual) desktop: an Xvfb of the test's own on a free
// display, the window driven with synthesised input (xdotool), looked at with
// xwd, and what it says of itself read from its state report
// (KESTREL_GUI_REPORT).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/commands.h"
#include "support/engine_test.h"

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd,
            const std::string& log, int displayfd_write) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (!log.empty()) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
    }
    if (displayfd_write >= 0 && displayfd_write != 3) {
        dup2(displayfd_write, 3);
        close(displayfd_write);
    }
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

void stop(pid_t* pid) {
    if (*pid <= 0) return;
    kill(*pid, SIGTERM);
    int status = 0;
    waitpid(*pid, &status, 0);
    *pid = -1;
}

// An X server of the test's own; it picks a free display and tells which.
struct Desktop {
    pid_t pid = -1;
    std::string display;

    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {}, "",
                    "/dev/null", fds[1]);
        close(fds[1]);
        std::string number;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char c[16];
            const ssize_t n = read(fds[0], c, sizeof c);
            if (n <= 0) break;
            number.append(c, n);
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) return false;
        display = ":" + number.substr(0, number.find('\n'));
        return true;
    }
    ~Desktop() { stop(&pid); }
};

// What the window says of itself: each line "key rest".
using Report = std::map<std::string, std::string>;

struct Gui {
    pid_t pid = -1;
    std::string dir, report_path, log;
    std::string display;
    int exit_status = -1;

    // animations: the desktop's gtk-enable-animations, which people switch
    // off; without them GTK draws each state at once.
    void start(const std::string& on_display, const std::vector<std::string>& args, bool animations = true) {
        display = on_display;
        dir = test::temp_dir();
        report_path = dir + "/report";
        log = dir + "/log";
        if (!animations) {
            test::run_command("mkdir -p '" + dir + "/gtk-3.0'");
            test::write_file(dir + "/gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=0\n");
        }
        std::vector<std::string> argv{test::binary("kestrel"), "gui"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = spawn(argv,
                    {"DISPLAY=" + display, "KESTREL_GUI_REPORT=" + report_path, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                     "GSETTINGS_BACKEND=memory", "HOME=" + dir, "XDG_CONFIG_HOME=" + dir, "XDG_DATA_HOME=" + dir,
                     // What GTK keeps for the life of the process is not ours to free.
                     "ASAN_OPTIONS=detect_leaks=0"},
                    dir, log, -1);
    }
    bool running() {
        if (pid <= 0) return false;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid = -1;
            return false;
        }
        return true;
    }
    Report report() const {
        Report r;
        std::istringstream in(test::read_file(report_path));
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t space = line.find(' ');
            r[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
        }
        return r;
    }
    // Waits, within the time-out, for the report to say what `ready` wants.
    bool wait_for(const std::function<bool(const Report&)>& ready, int seconds = 20) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            if (ready(report())) return true;
            if (!running()) return false;
            usleep(20 * 1000);
        }
        return false;
    }
    bool wait_for_exit(int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            if (!running()) return true;
            usleep(20 * 1000);
        }
        return false;
    }
    std::string x(const std::string& command) const {
        return test::run_command("DISPLAY=" + display + " timeout 20 " + command + " 2>&1").out;
    }
    ~Gui() { stop(&pid); }
};

std::vector<long long> numbers(const std::string& text) {
    std::vector<long long> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        char* end = nullptr;
        const long long v = std::strtoll(word.c_str(), &end, 10);
        if (end && *end == '\0') out.push_back(v);
    }
    return out;
}

bool checked(const Report& r, int id) {
    auto it = r.find("checked");
    if (it == r.end()) return false;
    for (long long v : numbers(it->second))
        if (v == id) return true;
    return false;
}

// A screenshot: rows of RGB, top first.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* at(int x, int y) const { return rgb.data() + 3 * (static_cast<std::size_t>(y) * width + x); }
};

// An xwd file of a 24-bit TrueColor window (ZPixmap, 32 bits a pixel).
bool read_xwd(const std::string& path, Picture* out) {
    const std::string d = test::read_file(path);
    auto be = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at])) << 24 |
            static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + 1])) << 16 |
            static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + 2])) << 8 |
            static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + 3]));
    };
    if (d.size() < 100) return false;
    const std::uint32_t header_size = be(0), format = be(8), width = be(16), height = be(20), byte_order = be(28),
                        bits_per_pixel = be(44), bytes_per_line = be(48), red_mask = be(56), green_mask = be(60),
                        blue_mask = be(64), colours = be(76);
    if (format != 2 || bits_per_pixel != 32) return false;
    const std::size_t data = header_size + static_cast<std::size_t>(colours) * 12;
    if (data + static_cast<std::size_t>(bytes_per_line) * height > d.size()) return false;
    auto shift_of = [](std::uint32_t mask) {
        int s = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++s;
        }
        return s;
    };
    out->width = static_cast<int>(width);
    out->height = static_cast<int>(height);
    out->rgb.resize(static_cast<std::size_t>(3) * width * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t at = data + static_cast<std::size_t>(y) * bytes_per_line + 4 * x;
            const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + i])); };
            const std::uint32_t v = byte_order == 0 ? b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24
                                                    : b(3) | b(2) << 8 | b(1) << 16 | b(0) << 24;
            std::uint8_t* p = out->rgb.data() + 3 * (static_cast<std::size_t>(y) * width + x);
            p[0] = static_cast<std::uint8_t>((v & red_mask) >> shift_of(red_mask));
            p[1] = static_cast<std::uint8_t>((v & green_mask) >> shift_of(green_mask));
            p[2] = static_cast<std::uint8_t>((v & blue_mask) >> shift_of(blue_mask));
        }
    return true;
}

// A 24-bit BMP as sectorsnap writes it (bottom-up BGR rows).
bool read_bmp(const std::string& path, Picture* out) {
    const std::string d = test::read_file(path);
    if (d.size() < 54 || d.compare(0, 2, "BM") != 0) return false;
    auto le = [&](int at) {
        return static_cast<std::int32_t>(static_cast<std::uint8_t>(d[at]) | static_cast<std::uint8_t>(d[at + 1]) << 8 |
                                         static_cast<std::uint8_t>(d[at + 2]) << 16 |
                                         static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + 3])) << 24);
    };
    out->width = le(18);
    out->height = le(22);
    const std::size_t off = static_cast<std::size_t>(le(10));
    const std::size_t stride = (static_cast<std::size_t>(out->width) * 3 + 3) / 4 * 4;
    if (out->height <= 0 || off + stride * out->height > d.size()) return false;
    out->rgb.resize(static_cast<std::size_t>(3) * out->width * out->height);
    for (int y = 0; y < out->height; ++y)
        for (int x = 0; x < out->width; ++x) {
            const std::size_t at = off + stride * (out->height - 1 - y) + 3 * x;
            std::uint8_t* p = out->rgb.data() + 3 * (static_cast<std::size_t>(y) * out->width + x);
            p[0] = static_cast<std::uint8_t>(d[at + 2]);
            p[1] = static_cast<std::uint8_t>(d[at + 1]);
            p[2] = static_cast<std::uint8_t>(d[at]);
        }
    return true;
}

// "" when `inner` stands in `outer` at (x, y) pixel for pixel, else the first
// difference.
std::string difference(const Picture& outer, int x0, int y0, const Picture& inner) {
    if (x0 < 0 || y0 < 0 || x0 + inner.width > outer.width || y0 + inner.height > outer.height)
        return "the picture does not fit in the window";
    for (int y = 0; y < inner.height; ++y)
        for (int x = 0; x < inner.width; ++x) {
            const std::uint8_t *a = outer.at(x0 + x, y0 + y), *b = inner.at(x, y);
            if (std::memcmp(a, b, 3) != 0) {
                std::ostringstream s;
                s << "pixel (" << x << ", " << y << "): window " << int(a[0]) << "," << int(a[1]) << "," << int(a[2])
                  << ", BMP " << int(b[0]) << "," << int(b[1]) << "," << int(b[2]);
                return s.str();
            }
        }
    return "";
}

long long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

constexpr int MENU_FIELD_NONE = 32826, MENU_FORCED_FILM = 32785;

// The numbers of a report line that has them in this order: "slider X Y W
// H pos P sel S E enabled N" gives {X, Y, W, H, P, S, E, N}.
long long nth(const Report& r, const std::string& key, std::size_t i) {
    const auto it = r.find(key);
    if (it == r.end()) return -1;
    const auto n = numbers(it->second);
    return i < n.size() ? n[i] : -1;
}

// Where a window is on the screen and its size, as the X server says.
struct Geometry {
    long long x = -1, y = -1, width = -1, height = -1;
};
Geometry geometry_of(const std::string& text) {
    Geometry g;
    const std::size_t p = text.find("Position: "), s = text.find("Geometry: ");
    if (p == std::string::npos || s == std::string::npos) return g;
    std::sscanf(text.c_str() + p, "Position: %lld,%lld", &g.x, &g.y);
    std::sscanf(text.c_str() + s, "Geometry: %lldx%lld", &g.width, &g.height);
    return g;
}

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef KESTREL_HAVE_GUI
        FAIL() << "kestrel-gui was not built: GTK 3 (libgtk-3-dev) is needed; `make test` installs it";
#endif
        for (const char* tool : {"Xvfb", "xdotool", "xwd"}) {
            test::require_tool(tool);
            if (HasFatalFailure()) return;
        }
        ASSERT_TRUE(desktop.start()) << "Xvfb did not start";
    }
    // Starts kestrel gui and waits for its window on the screen with the
    // picture of the opened set painted.
    void open_window(const std::vector<std::string>& args, bool animations = true) {
        gui.start(desktop.display, args, animations);
        ASSERT_TRUE(gui.wait_for([&](const Report& r) {
            return r.count("window") && r.at("mapped") == "1" && (args.empty() || (painted(r) && slider_enabled(r)));
        })) << test::read_file(gui.log);
        xid = gui.report().at("window");
    }
    static bool painted(const Report& r) {
        const auto n = numbers(r.count("surface") ? r.at("surface") : "");
        return n.size() == 2 && n[0] > 0 && n[0] == n[1];
    }
    static bool slider_enabled(const Report& r) {
        return r.count("slider") && r.at("slider").find("enabled 1") != std::string::npos;
    }
    Picture screenshot() {
        const std::string path = gui.dir + "/shot.xwd";
        gui.x("xwd -silent -id " + xid + " -out " + path);
        Picture p;
        EXPECT_TRUE(read_xwd(path, &p)) << "xwd of window " << xid;
        return p;
    }
    void key(const std::string& keys) {
        gui.x("xdotool windowfocus --sync " + xid);
        gui.x("xdotool key --delay 120 " + keys);
    }
    // A click in the middle of a control the report places ("button-3").
    void click(const std::string& what) {
        const auto at = numbers(gui.report().at(what));  // x y width height
        ASSERT_GE(at.size(), 4u) << what;
        gui.x("xdotool mousemove --window " + xid + " " + std::to_string(at[0] + at[2] / 2) + " " +
              std::to_string(at[1] + at[3] / 2) + " click 1");
    }
    long long surface() { return nth(gui.report(), "surface", 0); }
    // A step with an arrow key: its picture shown, its run ended.
    void step(const std::string& arrow) {
        const long long seen = surface();
        key(arrow);
        ASSERT_TRUE(gui.wait_for([&](const Report& r) { return painted(r) && nth(r, "surface", 0) > seen; }))
            << arrow << " showed no new picture";
        usleep(300 * 1000);
    }
    static bool dialog_open(const Report& r, const std::string& title) {
        return r.count("dialog") && r.at("dialog").find(" 1 " + title) != std::string::npos;
    }
    // The dialog of the report, focused; its X window.
    std::string focus_dialog() {
        const std::string id = std::to_string(nth(gui.report(), "dialog", 0));
        gui.x("xdotool windowfocus --sync " + id);
        return id;
    }
    // Types a path into GTK's file chooser of that title and accepts it;
    // the first Return may only take the entry's completion.
    void choose_in_chooser(const std::string& title, const std::string& path, bool open,
                           const std::function<bool(const Report&)>& done) {
        const auto chooser = numbers(gui.x("xdotool search --sync --onlyvisible --name '^" + title + "$'"));
        ASSERT_EQ(chooser.size(), 1u) << "no file chooser " << title;
        gui.x("xdotool windowfocus --sync " + std::to_string(chooser[0]));
        // The open chooser takes a typed path in its location entry; the save
        // chooser's name entry takes a whole path.
        gui.x(open ? "xdotool key ctrl+l" : "xdotool key ctrl+a");
        gui.x("xdotool type --delay 10 '" + path + "'");
        for (int i = 0; i < 4 && !done(gui.report()); ++i) {
            gui.x("xdotool key Return");
            gui.wait_for(done, 2);
        }
        ASSERT_TRUE(gui.wait_for(done)) << title << " did not take " << path;
    }

    Desktop desktop;
    Gui gui;
    std::string xid;
};

// A click on the slider seeks; the picture the window then shows is the one
// sectorsnap writes for that place, pixel for pixel (nothing the controls
// draw, such as a button's shadow, falls on it, with or without the
// desktop's animations); the arrow keys step.
class GuiSeekTest : public GuiTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GuiSeekTest, ASeekThroughTheSliderShowsTheSnapshotsPicture) {
    const std::string input = test::fixture("dvd_nav.vob");
    ASSERT_NO_FATAL_FAILURE(open_window({input}, GetParam()));
    const Report before = gui.report();
    const auto slider = numbers(before.at("slider"));  // x y width height pos ...
    ASSERT_GE(slider.size(), 4u);
    const long long drawn = numbers(before.at("surface"))[0];

    const long long cx = slider[0] + slider[2] * 2 / 3, cy = slider[1] + slider[3] / 2;
    gui.x("xdotool mousemove --window " + xid + " " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
    ASSERT_TRUE(gui.wait_for([&](const Report& r) {
        return r.at("user-slider") != "-1" && painted(r) && numbers(r.at("surface"))[0] > drawn;
    })) << "no seek after the click";
    const long long value = std::stoll(gui.report().at("user-slider"));
    ASSERT_GT(value, 0);

    // The slider's value v stands for the position v x size / 2000; the seek
    // shows the first I picture from there, which is the first from the next
    // sector on: packs start at sector boundaries.
    const long long position = value * file_size(input) / 2000;
    const long long sector = (position + 2047) / 2048;
    const std::string bmp = gui.dir + "/snap.bmp";
    test::run_command(test::binary("sectorsnap") + " '" + input + "' " + std::to_string(sector) + " 1.0 1.0 '" + bmp +
                      "'");
    Picture snap;
    ASSERT_TRUE(read_bmp(bmp, &snap)) << "sectorsnap wrote no BMP for sector " << sector;

    const auto offset = numbers(gui.report().at("picture"));
    ASSERT_EQ(offset.size(), 2u);
    // The window may take a moment to reach the screen after it painted.
    std::string diff = "no screenshot";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        diff = difference(screenshot(), static_cast<int>(offset[0]), static_cast<int>(offset[1]), snap);
        if (diff.empty()) break;
        usleep(50 * 1000);
    }
    EXPECT_EQ(diff, "") << "slider value " << value << ", sector " << sector;

    // The left arrow key steps back (the seek landed in the last groups of
    // pictures, where a step forward may find no picture): a new picture.
    const long long seen = numbers(gui.report().at("surface"))[0];
    key("Left");
    EXPECT_TRUE(gui.wait_for([&](const Report& r) { return painted(r) && numbers(r.at("surface"))[0] > seen; }))
        << "the left arrow key showed no new picture";
}

INSTANTIATE_TEST_SUITE_P(Animations, GuiSeekTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

// The buttons under the picture: ">" steps to a new picture, "]" marks the
// range's end there, and the slider's selection shows it.
TEST_F(GuiTest, TheButtonsStepAndMarkTheRange) {
    ASSERT_NO_FATAL_FAILURE(open_window({test::fixture("dvd_nav.vob")}));
    const auto click = [&](int button) {
        const auto at = numbers(gui.report().at("button-" + std::to_string(button)));  // x y width height
        ASSERT_GE(at.size(), 4u);
        gui.x("xdotool mousemove --window " + xid + " " + std::to_string(at[0] + at[2] / 2) + " " +
              std::to_string(at[1] + at[3] / 2) + " click 1");
    };
    const long long seen = numbers(gui.report().at("surface"))[0];
    ASSERT_NO_FATAL_FAILURE(click(3));  // ">"
    ASSERT_TRUE(gui.wait_for([&](const Report& r) { return painted(r) && numbers(r.at("surface"))[0] > seen; }))
        << "no new picture after >";
    ASSERT_TRUE(gui.wait_for([](const Report& r) { return slider_enabled(r); }));
    ASSERT_NO_FATAL_FAILURE(click(4));  // "]"
    // slider: x y width height pos P sel START END ...
    EXPECT_TRUE(gui.wait_for([](const Report& r) {
        const auto v = numbers(r.at("slider"));
        return v.size() >= 7 && v[4] > 0 && v[5] == 0 && v[6] == v[4];
    })) << gui.report()["slider"];
}

// A menu item chosen with the keyboard reaches the window procedure as its
// command: the check mark moves in its group, and the setting is what the
// window writes to Preview.ini when Exit ends it.
TEST_F(GuiTest, AMenuChoiceMovesTheCheckMarkAndExitWritesTheSetting) {
    ASSERT_NO_FATAL_FAILURE(open_window({test::fixture("tiny.m2v")}));
    ASSERT_TRUE(checked(gui.report(), MENU_FIELD_NONE));
    ASSERT_FALSE(checked(gui.report(), MENU_FORCED_FILM));

    // Video > Field Operation > Forced FILM.
    key("alt+v Down Right Down Return");
    EXPECT_TRUE(gui.wait_for([](const Report& r) {
        return checked(r, MENU_FORCED_FILM) && !checked(r, MENU_FIELD_NONE);
    })) << gui.report()["checked"];

    // File > Exit, the last item.
    key("alt+f Up Return");
    ASSERT_TRUE(gui.wait_for_exit(20)) << "Exit did not end kestrel gui";
    EXPECT_EQ(gui.exit_status, 0) << test::read_file(gui.log);
    EXPECT_NE(test::read_file(gui.dir + "/Preview.ini").find("Field_Operation=1"), std::string::npos);
}

// Video > Luminance Filter as a dialog: its check box switches the filter
// on (the menu's mark follows), its slider moves the gamma its label shows,
// and Escape closes it as the close box does.
TEST_F(GuiTest, TheLuminanceFilterDialogWorksItsControls) {
    ASSERT_NO_FATAL_FAILURE(open_window({test::fixture("dvd_nav.vob")}));
    key("alt+v Down Down Down Down Return");
    const auto open = [](const Report& r) {
        return r.count("dialog") && r.at("dialog").find(" 1 Luminance Filter") != std::string::npos &&
            r.count("control-" + std::to_string(LUMINANCE_ON));
    };
    ASSERT_TRUE(gui.wait_for(open)) << "no Luminance Filter dialog";
    const std::string dialog = std::to_string(numbers(gui.report().at("dialog"))[0]);
    const auto click = [&](int id, double share) {
        const auto at = numbers(gui.report().at("control-" + std::to_string(id)));  // x y width height
        ASSERT_GE(at.size(), 4u);
        gui.x("xdotool mousemove --window " + dialog + " " + std::to_string(at[0] + int(at[2] * share)) + " " +
              std::to_string(at[1] + at[3] / 2) + " click 1");
    };
    const int filter_mark = 32824;
    ASSERT_FALSE(checked(gui.report(), filter_mark));
    ASSERT_NO_FATAL_FAILURE(click(LUMINANCE_ON, 0.1));
    EXPECT_TRUE(gui.wait_for([&](const Report& r) { return checked(r, filter_mark); })) << "the filter is not on";
    const std::string gamma = "control-" + std::to_string(LUMINANCE_GAMMA_LABEL);
    ASSERT_EQ(numbers(gui.report().at(gamma)).back(), 0);
    ASSERT_NO_FATAL_FAILURE(click(LUMINANCE_GAMMA, 0.75));
    EXPECT_TRUE(gui.wait_for([&](const Report& r) { return numbers(r.at(gamma)).back() > 0; })) << gui.report()[gamma];
    gui.x("xdotool windowfocus --sync " + dialog);
    gui.x("xdotool key Escape");
    EXPECT_TRUE(gui.wait_for([](const Report& r) { return !r.count("dialog"); })) << "the dialog stayed";
    EXPECT_TRUE(checked(gui.report(), filter_mark));
}

// Option > Information opens the information window beside the host window:
// the fields the runs write appear in it, and the same command closes it.
TEST_F(GuiTest, TheInformationWindowShowsWhatTheRunsWrite) {
    ASSERT_NO_FATAL_FAILURE(open_window({test::fixture("dvd_nav.vob")}));
    key("alt+o Down Down Return");
    const auto shown = [](const Report& r) {
        return r.count("modeless") && r.at("modeless").find(" 1 Information") != std::string::npos;
    };
    ASSERT_TRUE(gui.wait_for(shown)) << "no information window";
    // A step refreshes its fields at the I picture it reads.
    key("Right");
    EXPECT_TRUE(gui.wait_for([](const Report& r) {
        return r.count("field-1023") && r.at("field-1023") == "4:3" && r.at("field-1018") == "29.970 fps";
    })) << "aspect ratio '"
        << gui.report()["field-1023"] << "', frame rate '" << gui.report()["field-1018"] << "'";
    key("alt+o Down Down Return");
    EXPECT_TRUE(gui.wait_for([](const Report& r) { return !r.count("modeless"); })) << "still open";
}

// A message box is a dialog on the screen that waits for its OK; it is
// still said on standard error.
TEST_F(GuiTest, AMessageBoxIsADialogThatWaitsForOk) {
    ASSERT_NO_FATAL_FAILURE(open_window({}));
    // File > Save AVI: the eighth item.
    key("alt+f Down Down Down Down Down Down Down Return");
    ASSERT_TRUE(gui.wait_for([](const Report& r) { return r.at("message-boxes") == "1"; }));
    const std::string box = gui.x("xdotool search --sync --onlyvisible --name '^Error$'");
    const auto ids = numbers(box);
    ASSERT_EQ(ids.size(), 1u) << box;
    gui.x("xdotool windowfocus --sync " + std::to_string(ids[0]));
    gui.x("xdotool key Return");
    // Gone from the screen once answered.
    bool gone = false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!gone && Clock::now() < deadline) {
        gone = numbers(gui.x("xdotool search --onlyvisible --name '^Error$'")).empty();
        if (!gone) usleep(50 * 1000);
    }
    EXPECT_TRUE(gone) << "the message box stayed after Return";
    EXPECT_TRUE(gui.running());
    EXPECT_NE(test::read_file(gui.log).find("kestrel: gui: Not implemented in this version. See readme file."),
              std::string::npos)
        << test::read_file(gui.log);
}

// A box the worker shows (a stream it refuses while opening the set) is
// shown by the window's thread while the worker waits for its answer: the
// opening goes on only after OK.
TEST_F(GuiTest, AMessageBoxOfTheWorkerWaitsForOkBeforeTheRunGoesOn) {
    // A sequence header of a 0 x 0 picture.
    const std::string input = test::temp_dir() + "/zero.m2v";
    test::write_file(input, std::string("\x00\x00\x01\xb3", 4) + std::string(64, '\0'));
    gui.start(desktop.display, {input});
    const std::string box = gui.x("xdotool search --sync --onlyvisible --name '^Error$'");
    const auto ids = numbers(box);
    ASSERT_EQ(ids.size(), 1u) << box << test::read_file(gui.log);
    // The report follows the screen by a moment.
    EXPECT_TRUE(gui.wait_for([](const Report& r) { return r.count("message-boxes") && r.at("message-boxes") == "1"; }))
        << gui.report()["message-boxes"];
    // Still waiting for the answer: the set is not refused yet.
    EXPECT_TRUE(gui.running());
    EXPECT_EQ(test::read_file(gui.log).find("no MPEG-2 video found"), std::string::npos);
    gui.x("xdotool windowfocus --sync " + std::to_string(ids[0]));
    gui.x("xdotool key Return");
    // Why the set is refused, in a box too (from a launcher there is no
    // terminal), and the window ends after its OK.
    ASSERT_TRUE(gui.wait_for([](const Report& r) { return r.count("message-boxes") && r.at("message-boxes") == "2"; }))
        << test::read_file(gui.log);
    const auto second = numbers(gui.x("xdotool search --sync --onlyvisible --name '^Error$'"));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(gui.running()) << "ended before the box was answered";
    gui.x("xdotool windowfocus --sync " + std::to_string(second[0]));
    gui.x("xdotool key Return");
    ASSERT_TRUE(gui.wait_for_exit(20));
    EXPECT_EQ(gui.exit_status, 1);
    const std::string said = test::read_file(gui.log);
    EXPECT_NE(said.find("kestrel: gui: Unsupported picture size 0x0"), std::string::npos) << said;
    EXPECT_NE(said.find("no MPEG-2 video found"), std::string::npos) << said;
    // Said once on standard error, not again for the box.
    EXPECT_EQ(said.find("no MPEG-2 video found"), said.rfind("no MPEG-2 video found")) << said;
}

// File > Open without a set: GTK's file chooser asks for the file, the File
// List dialog shows it, and its OK (Return) opens the set as the dialog does.
TEST_F(GuiTest, FileOpenAsksForAFileAndTheFileListDialogOpensIt) {
    ASSERT_NO_FATAL_FAILURE(open_window({}));
    const std::string input = test::fixture("tiny.m2v");
    key("alt+f Return");
    const auto chooser = numbers(gui.x("xdotool search --sync --onlyvisible --name '^Open$'"));
    ASSERT_EQ(chooser.size(), 1u) << "no file chooser";
    const std::string id = std::to_string(chooser[0]);
    gui.x("xdotool windowfocus --sync " + id);
    gui.x("xdotool key ctrl+l");
    gui.x("xdotool type --delay 10 '" + input + "'");
    // The first Return may only take the entry's completion.
    const auto file_list = [](const Report& r) {
        return r.count("dialog") && r.at("dialog").find(" 1 File List") != std::string::npos;
    };
    for (int i = 0; i < 3 && !file_list(gui.report()); ++i) {
        gui.x("xdotool key Return");
        gui.wait_for(file_list, 2);
    }
    ASSERT_TRUE(gui.wait_for(file_list)) << "no File List dialog";
    const auto shown = numbers(gui.report().at("dialog"));
    ASSERT_FALSE(shown.empty());
    const std::string dialog = std::to_string(shown[0]);
    gui.x("xdotool windowfocus --sync " + dialog);
    gui.x("xdotool key Return");
    EXPECT_TRUE(gui.wait_for([](const Report& r) { return !r.count("dialog") && painted(r) && slider_enabled(r); }))
        << "the set was not opened";
}

// The keys the menu's labels name do what choosing the item does: each
// key, then its item through the menu, opens the same window, which is then
// closed as a person closes it.
TEST_F(GuiTest, TheKeysTheMenuLabelsNameChooseTheirItems) {
    ASSERT_NO_FATAL_FAILURE(open_window({test::fixture("tiny.m2v")}));
    const auto info_open = [](const Report& r) {
        return r.count("modeless") && r.at("modeless").find(" 1 Information") != std::string::npos;
    };
    const auto chooser_open = [this](const std::string& title) {
        return [this, title](const Report&) {
            return !numbers(gui.x("xdotool search --onlyvisible --name '^" + title + "$'")).empty();
        };
    };
    struct Case {
        const char* key;
        const char* menu;  // the same item through the menu
        std::function<bool(const Report&)> shown;
        std::function<void()> close;
        std::function<bool(const Report&)> closed;
    } cases[] = {
        {"F7", "alt+o Down Down Return", info_open, [&] { key("F7"); }, [&](const Report& r) { return !info_open(r); }},
        {"F2", "alt+f Return", [](const Report& r) { return dialog_open(r, "File List"); },
         [&] {
             focus_dialog();
             gui.x("xdotool key Return");
         },
         [](const Report& r) { return !r.count("dialog") && slider_enabled(r); }},
        {"F4", "alt+f Down Down Down Down Return", chooser_open("Save As"),
         [&] {
             const auto ids = numbers(gui.x("xdotool search --onlyvisible --name '^Save As$'"));
             if (ids.empty()) return;
             gui.x("xdotool windowfocus --sync " + std::to_string(ids[0]));
             gui.x("xdotool key Escape");
         },
         [&](const Report& r) { return !chooser_open("Save As")(r); }},
    };
    for (const Case& c : cases) {
        for (const std::string& how : {std::string(c.key), std::string(c.menu)}) {
            key(how);
            EXPECT_TRUE(gui.wait_for(c.shown, 10)) << how << " opened nothing";
            c.close();
            ASSERT_TRUE(gui.wait_for(c.closed, 10)) << "what " << how << " opened stayed";
        }
    }
}

// A Preview run leaves the window live: chosen in the menu, it pauses and
// resumes with Space, the window answers while it is paused, it stops with
// Esc at once; a run to the end leaves the information window's fields
// final. The information window stands beside the host window, level with
// its picture.
TEST_F(GuiTest, APreviewRunKeepsTheWindowLiveAndEndsWithTheFinalFields) {
    test::require_tool("ffmpeg");
    // 900 pictures: long enough that the run is still going when it is
    // paused, short enough to run to its end.
    const std::string input = test::temp_dir() + "/long.vob";
    const test::CommandResult made = test::run_command(
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x240:rate=30000/1001 -frames:v 900 "
        "-c:v mpeg2video -g 15 -q:v 10 -f vob '" +
        input + "' 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_NO_FATAL_FAILURE(open_window({input}));
    const auto info_open = [](const Report& r) {
        return r.count("modeless") && r.at("modeless").find(" 1 Information") != std::string::npos;
    };
    key("F7");
    ASSERT_TRUE(gui.wait_for(info_open));
    {
        const Geometry host = geometry_of(gui.x("xdotool getwindowgeometry " + xid));
        const Geometry beside =
            geometry_of(gui.x("xdotool getwindowgeometry " + std::to_string(nth(gui.report(), "modeless", 0))));
        EXPECT_EQ(beside.x, host.x + host.width);
        EXPECT_EQ(beside.y, host.y + nth(gui.report(), "picture", 1)) << "not level with the picture";
        // Its groups under their headings, top to bottom ("heading-Y X TEXT").
        std::vector<std::pair<int, std::string>> headings;
        for (const auto& [k, v] : gui.report())
            if (k.rfind("heading-", 0) == 0) headings.emplace_back(std::stoi(k.substr(8)), v.substr(v.find(' ') + 1));
        std::sort(headings.begin(), headings.end());
        std::vector<std::string> names;
        for (const auto& h : headings) names.push_back(h.second);
        EXPECT_EQ(names, (std::vector<std::string>{"Audio", "AVI", "Status"}));
    }

    // File > Preview, the ninth item, and Space at once.
    key("alt+f Down Down Down Down Down Down Down Down Return space");
    ASSERT_TRUE(gui.wait_for([](const Report& r) { return !slider_enabled(r); })) << "no run";
    usleep(300 * 1000);
    const Report paused = gui.report();
    ASSERT_NE(paused.at("field-1024"), "FINISH") << "the run ended before it was paused";
    usleep(500 * 1000);
    EXPECT_EQ(surface(), nth(paused, "surface", 0)) << "pictures shown while paused";
    EXPECT_EQ(gui.report().at("field-1016"), paused.at("field-1016"));
    // The window answers meanwhile: the information window closes and opens.
    key("F7");
    EXPECT_TRUE(gui.wait_for([&](const Report& r) { return !info_open(r); }, 5));
    key("F7");
    EXPECT_TRUE(gui.wait_for(info_open, 5));
    // Resumed: pictures again, and the fields move on.
    key("space");
    EXPECT_TRUE(gui.wait_for([&](const Report& r) { return nth(r, "surface", 0) > nth(paused, "surface", 0); }, 5))
        << "no picture after Space";
    EXPECT_TRUE(gui.wait_for([&](const Report& r) { return r.at("field-1016") != paused.at("field-1016"); }, 5))
        << "Coded # stayed " << paused.at("field-1016");
    // Esc: the controls come back at once, the run ends unfinished.
    const auto stopped_at = Clock::now();
    key("Escape");
    ASSERT_TRUE(gui.wait_for(slider_enabled, 5)) << "Esc did not stop the run";
    EXPECT_LT(Clock::now() - stopped_at, std::chrono::seconds(2));
    usleep(300 * 1000);
    const Report stopped = gui.report();
    EXPECT_NE(stopped.at("field-1024"), "FINISH");
    const long long stopped_coded = nth(stopped, "field-1016", 0);
    EXPECT_GT(stopped_coded, 0);
    EXPECT_LT(stopped_coded, 900);

    // Run to its end: every picture counted, the bar at the stream's rate.
    key("F5");
    ASSERT_TRUE(gui.wait_for([](const Report& r) { return r.at("field-1024") == "FINISH" && slider_enabled(r); }, 60))
        << "Remain '" << gui.report()["field-1024"] << "'";
    const Report done = gui.report();
    EXPECT_EQ(done.at("field-1016"), "900");
    EXPECT_EQ(done.at("field-1017"), "900");
    EXPECT_EQ(done.at("field-1018"), "29.970 fps");
    EXPECT_FALSE(done.at("field-1025").empty()) << "no elapsed time";
    const long long rate = nth(done, "bar-1033", 0);  // "FRACTION RATE kbit/s"
    EXPECT_GT(rate, 0) << done.at("bar-1033");
    EXPECT_NEAR(std::stod(done.at("bar-1033")), rate / 10000.0, 1e-4) << done.at("bar-1033");
}

// Each dialog as a person reads it: every control inside it, each slider's
// value beside the slider on its row, the buttons below everything else.
TEST_F(GuiTest, TheDialogsShowEachControlWithItsValueAndTheButtonsBelow) {
    ASSERT_NO_FATAL_FAILURE(open_window({test::fixture("tiny.m2v")}));
    struct Case {
        const char* menu;
        const char* title;
        std::vector<std::pair<int, int>> slider_values;  // slider, its value text
        std::vector<int> buttons;                        // those of the template
    } cases[] = {
        {"alt+v Down Down Down Down Return",
         "Luminance Filter",
         {{LUMINANCE_GAMMA, LUMINANCE_GAMMA_LABEL}, {LUMINANCE_OFFSET, LUMINANCE_OFFSET_LABEL}},
         {}},
        {"alt+v Down Down Down Down Down Return",
         "Clip & Resize",
         {{CLIP_LEFT, CLIP_LEFT_LABEL},
          {CLIP_RIGHT, CLIP_RIGHT_LABEL},
          {CLIP_TOP, CLIP_TOP_LABEL},
          {CLIP_BOTTOM, CLIP_BOTTOM_LABEL},
          {CLIP_WIDTH, CLIP_WIDTH_LABEL},
          {CLIP_HEIGHT, CLIP_HEIGHT_LABEL}},
         {}},
        {"alt+a Down Down Down Down Return", "Normalization", {{NORMALIZATION_VOLUME, NORMALIZATION_LABEL}}, {}},
        {"alt+h Up Return", "Version", {}, {DIALOG_OK}},
        {"alt+f Return", "File List", {}, {DIALOG_OK}},
    };
    for (const Case& c : cases) {
        key(c.menu);
        ASSERT_TRUE(gui.wait_for([&](const Report& r) { return dialog_open(r, c.title) && r.count("dialog-size"); }))
            << "no " << c.title;
        usleep(200 * 1000);
        const Report r = gui.report();
        const long long width = nth(r, "dialog-size", 0), height = nth(r, "dialog-size", 1);
        long long lowest = 0;  // the bottom of the lowest control but the buttons
        std::vector<std::vector<long long>> buttons;
        if (r.count("dialog-close")) buttons.push_back(numbers(r.at("dialog-close")));
        for (const auto& [k, v] : r) {
            if (k.rfind("control-", 0) != 0) continue;
            const auto at = numbers(v);
            ASSERT_GE(at.size(), 4u) << k;
            EXPECT_TRUE(at[0] >= 0 && at[1] >= 0 && at[0] + at[2] <= width && at[1] + at[3] <= height)
                << c.title << ": " << k << " " << v << " outside " << width << "x" << height;
            EXPECT_GT(at[2] * at[3], 0) << c.title << ": " << k << " has no room";
            const int id = std::stoi(k.substr(8));
            if (std::find(c.buttons.begin(), c.buttons.end(), id) != c.buttons.end()) buttons.push_back(at);
            else if (id != FILE_LIST_ADD && id != FILE_LIST_ADD_AUTO && id != FILE_LIST_DEL && id != FILE_LIST_DEL_ALL)
                lowest = std::max(lowest, at[1] + at[3]);
        }
        ASSERT_FALSE(buttons.empty()) << c.title << ": no button to close it";
        for (const auto& b : buttons) EXPECT_GE(b[1], lowest) << c.title << ": a button above a control";
        for (const auto& [slider, value] : c.slider_values) {
            const auto s = numbers(r.at("control-" + std::to_string(slider)));
            const auto v = numbers(r.at("control-" + std::to_string(value)));
            EXPECT_GE(v[0], s[0] + s[2]) << c.title << ": the value " << value << " is not after its slider";
            EXPECT_LT(std::abs((v[1] + v[3] / 2) - (s[1] + s[3] / 2)), 6) << c.title << ": not on its row";
        }
        focus_dialog();
        gui.x("xdotool key Escape");
        ASSERT_TRUE(gui.wait_for([](const Report& r) { return !r.count("dialog") && slider_enabled(r); }))
            << c.title << " stayed";
    }
}

// A person's path through the real widgets: a set of two files opened in
// the File List dialog (its ADD through the file chooser), steps with the
// arrow keys, both marks with the buttons, Forced FILM in the menu, Save
// Project through the save chooser. The project and its audio are those
// kestrel project writes with the same choices, byte for byte.
TEST_F(GuiTest, APersonsPathSavesTheProjectKestrelProjectWrites) {
    ASSERT_NO_FATAL_FAILURE(open_window({}));
    const std::string first = test::fixture("title_1.VOB"), second = test::fixture("title_2.VOB");
    key("alt+f Return");
    const auto listed = [](const Report& r) { return dialog_open(r, "File List") && r.count("dialog-size"); };
    ASSERT_NO_FATAL_FAILURE(choose_in_chooser("Open", first, true, listed));
    // ADD: the second file after the first.
    const std::string dialog = focus_dialog();
    const auto add = numbers(gui.report().at("control-" + std::to_string(FILE_LIST_ADD)));
    ASSERT_GE(add.size(), 4u);
    gui.x("xdotool mousemove --window " + dialog + " " + std::to_string(add[0] + add[2] / 2) + " " +
          std::to_string(add[1] + add[3] / 2) + " click 1");
    const auto chooser_gone = [this](const Report&) {
        return numbers(gui.x("xdotool search --onlyvisible --name '^Open$'")).empty();
    };
    ASSERT_NO_FATAL_FAILURE(choose_in_chooser("Open", second, true, chooser_gone));
    focus_dialog();
    gui.x("xdotool key Return");
    ASSERT_TRUE(gui.wait_for([](const Report& r) { return !r.count("dialog") && painted(r) && slider_enabled(r); }))
        << "the set was not opened";

    // Two groups of pictures on, the mark in; four on and one back (into
    // the second file), the mark out.
    ASSERT_NO_FATAL_FAILURE(step("Right"));
    ASSERT_NO_FATAL_FAILURE(step("Right"));
    ASSERT_NO_FATAL_FAILURE(click("button-1"));
    ASSERT_TRUE(gui.wait_for([](const Report& r) { return nth(r, "slider", 5) > 0; })) << gui.report()["slider"];
    for (const char* arrow : {"Right", "Right", "Right", "Right", "Left"}) ASSERT_NO_FATAL_FAILURE(step(arrow));
    ASSERT_NO_FATAL_FAILURE(click("button-4"));
    ASSERT_TRUE(gui.wait_for([](const Report& r) { return nth(r, "slider", 6) < 2000; })) << gui.report()["slider"];
    // Video > Field Operation > Forced FILM.
    key("alt+v Down Right Down Return");
    ASSERT_TRUE(gui.wait_for([](const Report& r) { return checked(r, MENU_FORCED_FILM); }));

    // File > Save Project: the base name typed with its extension, which
    // the chooser's rule cuts off.
    const std::string out = test::temp_dir();
    const std::string project = out + "/gui.ksp";
    key("alt+f Down Down Down Down Return");
    ASSERT_NO_FATAL_FAILURE(
        choose_in_chooser("Save As", project, false, [&](const Report&) { return file_size(project) >= 0; }));
    ASSERT_TRUE(gui.wait_for([&](const Report& r) {
        return slider_enabled(r) && test::read_file(project).find("\nFINISHED") != std::string::npos;
    })) << test::read_file(project);
    const std::string saved = test::read_file(project);

    // The same choices on the command line: the range from the marks the
    // window set (Location=FILE,SECTOR,FILE,SECTOR in hex), in sectors of
    // the set (the first file is a whole number of sectors).
    const std::size_t at = saved.find("\nLocation=");
    ASSERT_NE(at, std::string::npos) << saved;
    unsigned in_file = 0, in_sector = 0, out_file = 0, out_sector = 0;
    ASSERT_EQ(std::sscanf(saved.c_str() + at, "\nLocation=%x,%x,%x,%x", &in_file, &in_sector, &out_file, &out_sector),
              4)
        << saved;
    ASSERT_EQ(file_size(first) % 2048, 0);
    const long long first_sectors = file_size(first) / 2048;
    EXPECT_GT(in_sector, 0u) << "the mark in stayed at the start";
    EXPECT_EQ(out_file, 1u) << "the mark out is not in the second file";
    const long long from = in_file * first_sectors + in_sector, to = out_file * first_sectors + out_sector;
    const test::CommandResult cli = test::run_command("cd '" + out + "' && " + test::binary("kestrel") + " project '" +
                                                      first + "' '" + second + "' -o cli --field-op film --range " +
                                                      std::to_string(from) + ":" + std::to_string(to) + " 2>&1");
    ASSERT_EQ(cli.status, 0) << cli.out;
    EXPECT_EQ(saved, test::read_file(out + "/cli.ksp"));
    // Every file beside it, under the same name after the base.
    const test::CommandResult listing = test::run_command("cd '" + out + "' && ls -1");
    std::istringstream names(listing.out);
    std::string name;
    int beside = 0;
    while (std::getline(names, name)) {
        if (name.rfind("gui", 0) != 0 || name == "gui.ksp") continue;
        ++beside;
        const std::string twin = "cli" + name.substr(3);
        EXPECT_GE(file_size(out + "/" + twin), 0) << twin << " is missing";
        EXPECT_TRUE(test::read_file(out + "/" + name) == test::read_file(out + "/" + twin)) << name << " differs";
    }
    const test::CommandResult cli_listing = test::run_command("cd '" + out + "' && ls -1 cli* | wc -l");
    EXPECT_EQ(std::stoi(cli_listing.out), beside + 1) << listing.out;
}

// Clip & Resize through its widgets: an accepted move sets its partner, a
// move that fails its check changes nothing (sliders, values, the menu's
// mark), and the check box sets the mark.
TEST_F(GuiTest, AClipAndResizeMoveThatFailsItsCheckChangesNothing) {
    // 176 x 144: left + right + 160 fits within 176 only up to 16.
    ASSERT_NO_FATAL_FAILURE(open_window({test::fixture("tiny.m2v")}));
    const auto controls = [this] {
        std::map<std::string, std::string> c;
        for (const auto& [k, v] : gui.report())
            if (k.rfind("control-", 0) == 0) c[k] = v;
        return c;
    };
    const auto value = [&](int id) { return numbers(controls()["control-" + std::to_string(id)]).back(); };
    // Opened, the Left slider has the focus: keys move it, Tab goes to Right.
    const auto open_dialog = [&] {
        key("alt+v Down Down Down Down Down Return");
        ASSERT_TRUE(
            gui.wait_for([](const Report& r) { return dialog_open(r, "Clip & Resize") && r.count("dialog-size"); }));
        usleep(200 * 1000);
        focus_dialog();
    };
    const auto close_dialog = [&] {
        focus_dialog();
        gui.x("xdotool key Escape");
        ASSERT_TRUE(gui.wait_for([](const Report& r) { return !r.count("dialog"); }));
    };
    const int mark = 32834;
    // One step of the Left slider, left 2: its partner becomes 6 (left +
    // right a multiple of 8), the width 176 - 8.
    ASSERT_NO_FATAL_FAILURE(open_dialog());
    gui.x("xdotool key Right");
    ASSERT_TRUE(gui.wait_for([&](const Report&) { return value(CLIP_LEFT_LABEL) == 2; })) << controls()["control-1050"];
    EXPECT_EQ(value(CLIP_RIGHT_LABEL), 6);
    EXPECT_EQ(value(CLIP_RIGHT), 3);
    EXPECT_EQ(value(CLIP_WIDTH_LABEL), 168);
    ASSERT_NO_FATAL_FAILURE(close_dialog());
    ASSERT_NO_FATAL_FAILURE(open_dialog());
    const auto accepted = controls();
    EXPECT_EQ(value(CLIP_LEFT_LABEL), 2) << "the dialog did not open with the values";
    ASSERT_FALSE(checked(gui.report(), mark));
    ASSERT_NO_FATAL_FAILURE(close_dialog());

    struct Refused {
        const char* keys;
        const char* why;
    } refused[] = {
        {"End", "left 512: more than 176 - 160"},
        {"Tab Left", "right 4: left + right not a multiple of 8"},
        {"Tab Right", "right 8: left + right not a multiple of 8"},
        {"Tab End", "right 512"},
    };
    for (const Refused& r : refused) {
        ASSERT_NO_FATAL_FAILURE(open_dialog());
        gui.x("xdotool key --delay 100 " + std::string(r.keys));
        usleep(400 * 1000);
        EXPECT_EQ(controls(), accepted) << r.why;
        EXPECT_FALSE(checked(gui.report(), mark)) << r.why;
        ASSERT_NO_FATAL_FAILURE(close_dialog());
    }
    // The check box switches Clip & Resize on: the menu's mark follows.
    ASSERT_NO_FATAL_FAILURE(open_dialog());
    const auto box = numbers(accepted.at("control-" + std::to_string(CLIP_ON)));
    gui.x("xdotool mousemove --window " + std::to_string(nth(gui.report(), "dialog", 0)) + " " +
          std::to_string(box[0] + 10) + " " + std::to_string(box[1] + box[3] / 2) + " click 1");
    EXPECT_TRUE(gui.wait_for([&](const Report& r) { return checked(r, mark); })) << "the mark did not follow";
    ASSERT_NO_FATAL_FAILURE(close_dialog());
}

// Each group of the menu after a choice: the chosen item checked, the
// others of its group not.
TEST_F(GuiTest, AChoiceInAMenuGroupMovesItsCheckMark) {
    ASSERT_NO_FATAL_FAILURE(open_window({test::fixture("tiny.m2v")}));
    struct Case {
        const char* group;
        const char* keys;
        int chosen;
        std::vector<int> items;
    } cases[] = {
        {"iDCT Algorithm", "alt+v Right Down Return", 32790, {32789, 32836, 32846, 32790, 32791}},
        {"Field Operation", "alt+v Down Right Down Down Return", 32827, {32826, 32785, 32827}},
        {"YUV -> RGB", "alt+v Down Down Down Right Down Return", 32821, {32822, 32821}},
        {"Track Number",
         "alt+a Right Down Down Return",
         32806,
         {32804, 32805, 32806, 32807, 32808, 32809, 32810, 32811}},
        {"Output Method", "alt+a Down Right Return", 32853, {32853, 32850, 32851, 32852}},
        {"Dynamic Range Control", "alt+a Down Down Right Right Return", 32828, {32828, 32829, 32830, 32831}},
        {"48 -> 44.1KHz", "alt+a Down Down Down Right Down Down Return", 32799, {32797, 32798, 32799, 32800, 32801}},
        {"Process Priority", "alt+o Right Down Down Return", 32782, {32780, 32781, 32782}},
        {"Language", "alt+o Down Right Down Return", 32856, {32855, 32856, 32857, 32858}},
        // Last: without an overlay nothing is drawn in YUV.
        {"Color Space", "alt+v Down Down Right Down Return", 32784, {32783, 32784}},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(checked(gui.report(), c.chosen)) << c.group;
        key(c.keys);
        EXPECT_TRUE(gui.wait_for([&](const Report& r) { return checked(r, c.chosen); }, 10))
            << c.group << ": " << gui.report()["checked"];
        for (const int other : c.items) {
            if (other != c.chosen) {
                EXPECT_FALSE(checked(gui.report(), other)) << c.group << ": " << other;
            }
        }
    }
}

// What kestrel gui says before any window: its help, a missing input and a
// missing display, each with its exit status, and no window left behind.
TEST(GuiCommandTest, RefusesWhatItCannotShow) {
#ifndef KESTREL_HAVE_GUI
    FAIL() << "kestrel-gui was not built: GTK 3 (libgtk-3-dev) is needed; `make test` installs it";
#endif
    const std::string kestrel = test::binary("kestrel");
    const std::string missing = test::temp_dir() + "/missing.vob";
    struct Case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"gui --help", 0, "Usage: kestrel gui [INPUT... [--auto]]"},
        {"help gui", 0, "Usage: kestrel gui [INPUT... [--auto]]"},
        {"gui --bogus", 2, "kestrel: gui: unknown option --bogus"},
        {"gui '" + missing + "'", 1, "kestrel: " + missing + ": No such file or directory"},
        {"gui '" + test::fixture("tiny.m2v") + "'", 1, "kestrel: gui: cannot open display"},
    };
    for (const Case& c : cases) {
        const test::CommandResult r =
            test::run_command("env -u DISPLAY -u WAYLAND_DISPLAY " + kestrel + " " + c.args + " 2>&1");
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
    }
}

}  // namespace
