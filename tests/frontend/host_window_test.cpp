// The host window's control interface, driven in-process through its own
// messages: the seek control message, the slider, the arrow keys, the four
// buttons and the settings file written at destruction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frontend/settings.h"
#include "frontend/window_test.h"
#include "platform/cpu.h"
#include "platform/registry.h"
#include "video/headers.h"

namespace {

using namespace platform;

// No run resets the decode status to this, so it shows that nothing started.
constexpr int UNTOUCHED = 42;

// Runs the current test again in a child process of this binary under a time
// limit, so that a hang fails the test instead of stalling the whole suite.
// Returns true in the child, which then does the work; the parent only checks
// that the child passed.
bool run_in_child(int seconds) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (const char* child = std::getenv("KESTREL_CHILD_TEST"); child && name == child) return true;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        ADD_FAILURE() << "cannot find the test binary";
        return false;
    }
    self[n] = '\0';
    const test::CommandResult r =
        test::run_command("KESTREL_CHILD_TEST='" + name + "' timeout " + std::to_string(seconds) + " '" +
                          std::string(self) + "' --gtest_filter='" + name + "' 2>&1");
    EXPECT_EQ(r.status, 0) << (r.status == 124 ? "timed out\n" : "") << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return false;
}

class HostWindowTest : public test::WindowTest {
protected:
    // Index of the key frame the last short run showed: its picture header was
    // read after the key frame began and before the next one.
    static int key_shown(const std::vector<std::int64_t>& keys, std::int64_t read_position) {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] < read_position && (i + 1 == keys.size() || read_position <= keys[i + 1]))
                return static_cast<int>(i);
        return -1;
    }
    int key_shown(const std::vector<std::int64_t>& keys) const { return key_shown(keys, found_read_position()); }

    // Key frames of a fixture; every gap between them is wider than the 32 KiB
    // window of the backward search, so a step back lands on the one before.
    static std::vector<std::int64_t> keys_of(const std::string& name) {
        const auto keys = test::ffprobe_key_frame_positions(test::fixture(name));
        for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_GT(keys[i] - keys[i - 1], 32768) << name;
        return keys;
    }

    void send(unsigned msg, WPARAM w, LPARAM l) {
        send_message(host.window, msg, w, l);
        wait();
    }
    void press(int button) { send(WM_COMMAND, static_cast<WPARAM>(button), 0); }
    int slider(unsigned msg) const { return static_cast<int>(send_message(host.slider, msg, 0, 0)); }
};

TEST_F(HostWindowTest, SeekControlMessageActsOnlyForWParamZeroToTwo) {
    test::require_tool("ffprobe");
    const auto keys = keys_of("es_ntsc.m2v");
    ASSERT_GE(keys.size(), 6u);
    open_set(test::fixture("es_ntsc.m2v"));
    const std::int32_t target = static_cast<std::int32_t>(keys[4] / SECTOR_SIZE - 1);  // shows key 4

    struct Case {
        WPARAM wparam;
        bool seeks;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{3, false}, Case{0x400, false}}) {
        SCOPED_TRACE("wParam " + std::to_string(c.wparam));
        seek_to_sector(0);
        ASSERT_EQ(key_shown(keys), 0);
        run.decode_status = UNTOUCHED;
        send(WM_USER, c.wparam, target);
        if (c.seeks) {
            EXPECT_EQ(run.decode_status, STATUS_OK);
            EXPECT_EQ(key_shown(keys), 4);
        } else {
            EXPECT_EQ(run.decode_status, UNTOUCHED);
            EXPECT_EQ(key_shown(keys), 0);
        }
    }
}

TEST_F(HostWindowTest, SeekArrivingDuringARunIsIgnoredNotQueued) {
    // Starting a second worker over a held one would deadlock.
    if (!run_in_child(60)) return;
    test::require_tool("ffprobe");
    const auto keys = keys_of("es_ntsc.m2v");
    open_set(test::fixture("es_ntsc.m2v"));

    // The worker moves the slider by a sent message when it meets the I
    // picture, and that cannot complete before this thread handles sent
    // messages again (in wait()): the run is certainly still in progress while
    // the messages below arrive.
    send_message(host.window, WM_USER, 0, static_cast<LPARAM>(keys[2] / SECTOR_SIZE - 1));
    ASSERT_FALSE(worker_ended());
    send_message(host.window, WM_USER, 0, static_cast<LPARAM>(keys[5] / SECTOR_SIZE - 1));
    // The slider, the arrow keys and the step buttons are refused the same way.
    send_message(host.window, WM_HSCROLL, 0, 0);
    send_message(host.window, WM_KEYDOWN, VK_RIGHT, 0);
    send_message(host.window, WM_COMMAND, BUTTON_STEP_FORWARD, 0);
    send_message(host.window, WM_COMMAND, BUTTON_STEP_BACK, 0);
    ASSERT_FALSE(worker_ended());
    wait();
    EXPECT_EQ(key_shown(keys), 2);

    // Handling whatever is pending afterwards starts nothing either.
    run.decode_status = UNTOUCHED;
    Msg m;
    EXPECT_FALSE(peek_message(&m, nullptr, false));
    wait();
    EXPECT_TRUE(worker_ended());
    EXPECT_EQ(run.decode_status, UNTOUCHED);
    EXPECT_EQ(key_shown(keys), 2);
}

// The worker's slider moves do not wait for the window's thread, but the
// slider ends at the last of them: before anything the worker hands over
// after them, and when it has ended.
TEST_F(HostWindowTest, SliderEndsAtTheWorkersLastMove) {
    for (const bool then_selection : {true, false}) {
        SCOPED_TRACE(then_selection ? "a selection after the moves" : "the worker ends after the moves");
        send_message(host.slider, TBM_SETPOS, 1, 7);
        std::atomic<bool> ended{false};
        int pos_at_selection = -1;
        std::thread worker_like([&] {
            for (int v = 0; v <= 1500; v += 3) host_door().slider_position(v);
            if (then_selection) {
                host_door().slider_selection(10, 20);
                pos_at_selection = slider(TBM_GETPOS);
            }
            ended = true;
        });
        wait_for_messages_or([&] { return ended.load(); }, 10000);
        worker_like.join();
        EXPECT_EQ(slider(TBM_GETPOS), 1500);
        if (then_selection) {
            EXPECT_EQ(pos_at_selection, 1500);
        }
    }
    // From the window's own thread the move is direct.
    host_door().slider_position(33);
    EXPECT_EQ(slider(TBM_GETPOS), 33);
}

TEST_F(HostWindowTest, SliderSeeksToItsShareOfTheSet) {
    test::require_tool("ffprobe");
    const auto keys = keys_of("es_ntsc.m2v");
    open_set(test::fixture("es_ntsc.m2v"));
    for (int v : {0, 1000, 1999, 2000}) {
        SCOPED_TRACE("slider " + std::to_string(v));
        const std::int64_t start = v * file_set.total_size / 2000;
        // The first key frame at or after the start; at the very end the
        // backward search finds the last one.
        int expected = static_cast<int>(keys.size()) - 1;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] >= start) {
                expected = static_cast<int>(i);
                break;
            }
        set_focus(nullptr);
        send_message(host.slider, TBM_SETPOS, 1, v);
        send(WM_HSCROLL, 0, 0);
        EXPECT_EQ(run.decode_status, STATUS_OK);
        EXPECT_EQ(key_shown(keys), expected);
        EXPECT_EQ(records.latest_reference.type, I_PICTURE);
        EXPECT_EQ(get_focus(), host.window);
    }
}

TEST_F(HostWindowTest, SeekFarBeyondTheSetEndsQuicklyAtTheLastKeyFrame) {
    // Walking back 32 KiB at a time from that far would take hours.
    if (!run_in_child(60)) return;
    test::require_tool("ffprobe");
    struct Case {
        const char* first;
        int auto_increment;
        const char* last;  // the file the last key frame is in
    };
    for (const Case c : {Case{"es_ntsc.m2v", 0, "es_ntsc.m2v"}, Case{"title_1.VOB", 1, "title_3.VOB"}}) {
        SCOPED_TRACE(c.first);
        const auto keys = test::ffprobe_key_frame_positions(test::fixture(c.last));
        ASSERT_FALSE(keys.empty());
        open_set(test::fixture(c.first), c.auto_increment);
        const int last_file = file_set.count - 1;
        for (std::int32_t sector : {1000000, INT32_MAX}) {
            SCOPED_TRACE("sector " + std::to_string(sector));
            const auto t0 = std::chrono::steady_clock::now();
            seek_to_sector(sector);
            const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_LT(seconds, 5.0);
            EXPECT_EQ(run.decode_status, STATUS_OK);
            EXPECT_EQ(run.start_file, last_file);
            EXPECT_EQ(key_shown(keys, run.start_offset), static_cast<int>(keys.size()) - 1);
        }
    }
}

TEST_F(HostWindowTest, ArrowKeysStepOnlyWhileTheSliderIsEnabled) {
    test::require_tool("ffprobe");
    const auto keys = keys_of("es_ntsc.m2v");
    open_set(test::fixture("es_ntsc.m2v"));
    ASSERT_TRUE(is_window_enabled(host.slider));

    struct Case {
        WPARAM key;
        bool enabled;
        int expected_key;  // -1: no run
    };
    const Case cases[] = {
        {VK_RIGHT, true, 1},  {VK_RIGHT, true, 2}, {VK_LEFT, true, 1}, {VK_RIGHT, false, -1},
        {VK_LEFT, false, -1}, {0x26, true, -1},    {0x28, true, -1},   {VK_LEFT, true, 0},
    };
    int at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key) + (c.enabled ? " enabled" : " disabled"));
        if (c.enabled) enable_controls();
        else disable_controls();
        run.decode_status = UNTOUCHED;
        send(WM_KEYDOWN, c.key, 0);
        if (c.expected_key < 0) {
            EXPECT_EQ(run.decode_status, UNTOUCHED);
        } else {
            EXPECT_EQ(run.decode_status, STATUS_OK);
            at = c.expected_key;
        }
        EXPECT_EQ(key_shown(keys), at);
        // Short runs leave the controls as they were.
        EXPECT_EQ(is_window_enabled(host.slider), c.enabled);
    }
}

TEST_F(HostWindowTest, StepButtonsWalkTheKeyFramesFfprobeReports) {
    test::require_tool("ffprobe");
    for (const char* name : {"es_ntsc.m2v", "dvd_nav.vob"}) {
        SCOPED_TRACE(name);
        const auto keys = keys_of(name);
        ASSERT_GE(keys.size(), 3u);
        open_set(test::fixture(name));
        ASSERT_EQ(key_shown(keys), 0);
        const int last = static_cast<int>(keys.size()) - 1;
        auto check_step = [&](int k) {
            EXPECT_EQ(run.decode_status, STATUS_OK);
            ASSERT_EQ(key_shown(keys), k);
            // The step position is the sector of the picture, give or take the
            // sectors the reader holds ahead.
            EXPECT_EQ(run.step.file, 0);
            EXPECT_LE(run.step.sector * SECTOR_SIZE, keys[k]);
            EXPECT_GT((run.step.sector + 3) * SECTOR_SIZE, keys[k]);
        };
        for (int k = 1; k <= last; ++k) {
            SCOPED_TRACE("forward to " + std::to_string(k));
            press(BUTTON_STEP_FORWARD);
            check_step(k);
        }
        for (int k = last - 1; k >= 0; --k) {
            SCOPED_TRACE("back to " + std::to_string(k));
            press(BUTTON_STEP_BACK);
            check_step(k);
        }
        // Back from the first key frame stays on it.
        press(BUTTON_STEP_BACK);
        check_step(0);
    }
}

TEST_F(HostWindowTest, MarkButtonsSetMarksAndSliderSelection) {
    test::require_tool("ffprobe");
    const auto keys = keys_of("es_ntsc.m2v");
    ASSERT_GE(keys.size(), 6u);
    open_set(test::fixture("es_ntsc.m2v"));
    const std::int64_t total = file_set.total_size;
    auto slider_value = [&](const FileSector& s) { return static_cast<int>(s.sector * SECTOR_SIZE * 2000 / total); };
    auto step_to = [&](int k) {
        seek_to_sector(static_cast<std::int32_t>(std::max<std::int64_t>(0, keys[k] / SECTOR_SIZE - 1)));
        ASSERT_EQ(key_shown(keys), k);
    };

    // "[" at the mark-out position changes nothing.
    step_to(4);
    press(BUTTON_MARK_OUT);
    const FileSector out = run.step;
    EXPECT_EQ(run.mark_out.sector, out.sector);
    EXPECT_EQ(run.selection_end, slider_value(out));
    EXPECT_EQ(slider(TBM_GETPOS), slider_value(out));
    EXPECT_EQ(slider(TBM_GETSELSTART), 0);
    EXPECT_EQ(slider(TBM_GETSELEND), slider_value(out));
    press(BUTTON_MARK_IN);
    EXPECT_EQ(run.mark_in.sector, 0);
    EXPECT_EQ(run.selection_start, 0);
    EXPECT_EQ(slider(TBM_GETSELSTART), 0);

    // "[" before the mark-out position, then "]" after the mark in.
    step_to(1);
    press(BUTTON_MARK_IN);
    const FileSector in = run.step;
    EXPECT_EQ(run.mark_in.sector, in.sector);
    EXPECT_EQ(run.selection_start, slider_value(in));
    EXPECT_EQ(slider(TBM_GETPOS), slider_value(in));
    EXPECT_EQ(slider(TBM_GETSELSTART), slider_value(in));
    EXPECT_EQ(slider(TBM_GETSELEND), slider_value(out));

    step_to(5);
    press(BUTTON_MARK_OUT);
    EXPECT_EQ(run.mark_out.sector, run.step.sector);
    EXPECT_EQ(run.selection_end, slider_value(run.step));
    EXPECT_EQ(slider(TBM_GETPOS), slider_value(run.step));
    EXPECT_EQ(slider(TBM_GETSELSTART), slider_value(in));
    EXPECT_EQ(slider(TBM_GETSELEND), slider_value(run.step));

    // "]" before the mark in, "[" after the mark out, and both while the
    // controls are disabled: nothing moves.
    struct Case {
        int key;
        int button;
        bool enabled;
    };
    const FileSector mark_in = run.mark_in, mark_out = run.mark_out;
    for (const Case c : {Case{0, BUTTON_MARK_OUT, true}, Case{static_cast<int>(keys.size()) - 1, BUTTON_MARK_IN, true},
                         Case{2, BUTTON_MARK_IN, false}, Case{3, BUTTON_MARK_OUT, false}}) {
        SCOPED_TRACE("button " + std::to_string(c.button) + " at key " + std::to_string(c.key));
        step_to(c.key);
        if (!c.enabled) disable_controls();
        const int pos = slider(TBM_GETPOS);
        press(c.button);
        EXPECT_EQ(run.mark_in.sector, mark_in.sector);
        EXPECT_EQ(run.mark_out.sector, mark_out.sector);
        EXPECT_EQ(slider(TBM_GETPOS), pos);
        EXPECT_EQ(slider(TBM_GETSELSTART), slider_value(mark_in));
        EXPECT_EQ(slider(TBM_GETSELEND), slider_value(mark_out));
        enable_controls();
    }
}

TEST_F(HostWindowTest, MarksCompareTheFileBeforeTheSector) {
    // A set of three files: marks in different files, where the later mark has
    // the smaller sector within its file.
    open_set(test::fixture("title_1.VOB"), 1);
    ASSERT_EQ(file_set.count, 3);
    const std::int64_t total = file_set.total_size;
    auto slider_value = [&](const FileSector& s) {
        return static_cast<int>((size_before(s.file) + s.sector * SECTOR_SIZE) * 2000 / total);
    };
    seek_to_sector(170);  // the key frame of absolute sector 177, in the second file
    ASSERT_EQ(run.step.file, 1);
    press(BUTTON_MARK_IN);
    const FileSector in = run.step;
    EXPECT_EQ(run.mark_in.file, 1);
    EXPECT_EQ(run.mark_in.sector, in.sector);
    EXPECT_EQ(slider(TBM_GETSELSTART), slider_value(in));

    seek_to_sector(245);  // absolute sector 249: the third file, a smaller sector in it
    ASSERT_EQ(run.step.file, 2);
    ASSERT_LT(run.step.sector, in.sector);
    press(BUTTON_MARK_OUT);
    EXPECT_EQ(run.mark_out.file, 2);
    EXPECT_EQ(run.mark_out.sector, run.step.sector);
    EXPECT_EQ(slider(TBM_GETSELSTART), slider_value(in));
    EXPECT_EQ(slider(TBM_GETSELEND), slider_value(run.step));
    EXPECT_GT(slider_value(run.step), slider_value(in));
}

// "Before any run" means that no worker has ever started in the process, so
// this one runs in a child process of its own.
TEST(HostWindowFreshProcess, ControlMessagesBeforeAnyRunAreIgnored) {
    if (!run_in_child(60)) return;
    ASSERT_FALSE(worker.started());
    platform::set_message_boxes_quiet(true);
    create_host_window();
    init_host_window(0);
    // Enabled, so that the arrow keys are refused for want of a run, not of the slider.
    enable_controls();
    struct Message {
        unsigned msg;
        WPARAM w;
    };
    for (const Message m :
         {Message{WM_USER, 0}, Message{WM_HSCROLL, 0}, Message{WM_KEYDOWN, VK_RIGHT}, Message{WM_KEYDOWN, VK_LEFT},
          Message{WM_COMMAND, BUTTON_STEP_FORWARD}, Message{WM_COMMAND, BUTTON_STEP_BACK}}) {
        SCOPED_TRACE("message " + std::to_string(m.msg) + " wParam " + std::to_string(m.w));
        send_message(host.slider, TBM_SETPOS, 1, 1000);
        send_message(host.window, m.msg, m.w, 0);
        EXPECT_FALSE(worker.started());
        wait_for_worker();
    }
    reset_engine_state();
}

class HostWindowDestroyTest : public HostWindowTest {
protected:
    void SetUp() override {
        dir_ = std::filesystem::canonical(test::temp_dir()).string();
        if (const char* r = std::getenv("KESTREL_REGISTRY")) saved_registry_ = r;
        setenv("KESTREL_REGISTRY", (dir_ + "/registry").c_str(), 1);
        saved_cwd_ = std::filesystem::current_path();
        // The settings directory is the current directory at initialisation.
        std::filesystem::current_path(dir_);
        HostWindowTest::SetUp();
    }
    void TearDown() override {
        std::filesystem::current_path(saved_cwd_);
        if (saved_registry_.empty()) unsetenv("KESTREL_REGISTRY");
        else setenv("KESTREL_REGISTRY", saved_registry_.c_str(), 1);
        HostWindowTest::TearDown();
    }
    static int best_idct() {
        const CpuFeatures cpu = probe_cpu();
        return cpu.sse2 && cpu.sse_mmx ? 5 : (cpu.sse_mmx ? 2 : 1);
    }
    std::string dir_;
    std::string saved_registry_;
    std::filesystem::path saved_cwd_;
};

TEST_F(HostWindowDestroyTest, WritesTheDefaultSettingsFileInTheCurrentDirectory) {
    EXPECT_EQ(host.settings_directory, dir_ + "/");
    destroy_window(host.window);
    // CR LF line ends: the bytes the original tool wrote.
    const std::string expected =
        "KestrelMFC_Version=1.77.3zq1.1.0\r\n"
        "Window_Position=0,0\r\n"
        "iDCT_Algorithm=" +
        std::to_string(best_idct()) +
        "\r\n"
        "YUVRGB_Scale=1\r\n"
        "Field_Operation=0\r\n"
        "Output_Method=3\r\n"
        "Track_Number=0\r\n"
        "DR_Control=2\r\n"
        "DS_Downmix=0\r\n"
        "SRC_Precision=0\r\n"
        "Norm_Ratio=100\r\n"
        "Process_Priority=2\r\n"
        "Local_Language=0\r\n";
    EXPECT_EQ(test::read_file(dir_ + "/Preview.ini"), expected);
    // Without the plug-in file nothing is registered, so no registry file.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/registry"));
    Msg m;
    ASSERT_TRUE(peek_message(&m, nullptr, true));
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wparam, 0u);
}

TEST_F(HostWindowDestroyTest, WritesChangedSettingsAndClosesTheSet) {
    open_set(test::fixture("tiny.m2v"));
    ASSERT_EQ(file_set.count, 1);
    // Moved, not resized: a new size re-renders, which lays the window out at (0, 0) again.
    const Rect rc = get_window_rect(host.window);
    move_window(host.window, 12, 34, rc.width(), rc.height(), true);
    settings.Norm_Ratio = 150;
    apply_settings();  // normalization on, ratio 50: written back as 150
    settings.Field_Operation = 2;
    settings.Track_Number = 7;
    settings.Local_Language = 3;
    destroy_window(host.window);
    const std::string text = test::read_file(dir_ + "/Preview.ini");
    for (const char* line : {"Window_Position=12,34\r\n", "Norm_Ratio=150\r\n", "Field_Operation=2\r\n",
                             "Track_Number=7\r\n", "Local_Language=3\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    EXPECT_EQ(file_set.count, 0);
}

// Closing the window during a run, even a paused one, must not free what the
// worker still reads: it is stopped and waited for first.
TEST_F(HostWindowDestroyTest, ARunningOrPausedRunEndsBeforeAnythingIsFreed) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        fresh_engine();
        open_set(test::fixture("es_ntsc.m2v"));
        start_range_run({0, 0}, {0, file_set.sizes[0] / SECTOR_SIZE + 1});
        if (paused) {
            pause_resume();
            wait_for_messages_or([] { return pause_gate.holding() || worker.ended(); }, 10000);
        }
        destroy_window(host.window);
        EXPECT_TRUE(worker.ended());
        EXPECT_FALSE(stores.exist);
        EXPECT_EQ(file_set.count, 0);
    }
}

TEST_F(HostWindowDestroyTest, UnwritableSettingsDirectoryIsSkippedSilently) {
    open_set(test::fixture("tiny.m2v"));
    host.settings_directory = dir_ + "/no/such/dir/";
    destroy_window(host.window);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/no"));
    EXPECT_TRUE(recorded_message_boxes().empty());
    EXPECT_EQ(file_set.count, 0);
}

TEST_F(HostWindowDestroyTest, PluginFileInTheCurrentDirectoryIsRegistered) {
    test::write_file(dir_ + "/KestrelMFCzq.vfp", "");
    reset_engine_state();
    create_host_window();
    set_menu(host.window, create_menu());
    init_host_window(0);
    EXPECT_EQ(registry_get_string("Software\\VFPlugin", "KestrelMFC"), dir_ + "/KestrelMFCzq.vfp");
    EXPECT_TRUE(is_menu_item_checked(host.menu, MENU_VFAPI_PLUGIN));
}

}  // namespace
