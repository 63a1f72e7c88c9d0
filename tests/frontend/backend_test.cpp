// The seam to a window system behind the model: what the model tells a
// backend, on which thread, and the owner's messages handled on its demand.
// No screen is needed: the backend here only records.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/menu.h"
#include "frontend/window_test.h"
#include "platform/backend.h"
#include "platform/window.h"

namespace {

using namespace platform;

struct Event {
    std::string what;
    HWND hwnd = nullptr;
    int id = 0;
    bool on_main = false;
};

class RecordingBackend : public Backend {
public:
    std::thread::id main = std::this_thread::get_id();
    std::mutex lock;
    std::vector<Event> events;
    int wakes_from_other_threads = 0;

    void window_created(HWND h) override { add("created", h); }
    void window_destroyed(HWND h) override { add("destroyed", h); }
    void window_changed(HWND h) override { add("changed", h); }
    void control_changed(HWND h) override { add("control", h); }
    void surface_changed(HWND h) override { add("surface", h); }
    void menu_attached(HWND h) override { add("menu", h); }
    void menu_check_changed(HMENU, int id) override { add("check", nullptr, id); }
    int message_box(HWND owner, const MessageBoxRecord& box) override {
        add("box:" + box.text, owner);
        return IDOK;
    }
    void wake(std::thread::id owner) override {
        std::lock_guard<std::mutex> g(lock);
        if (owner == main && std::this_thread::get_id() != main) ++wakes_from_other_threads;
    }
    std::vector<Event> of(const std::string& what) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.what == what) out.push_back(e);
        return out;
    }

private:
    void add(const std::string& what, HWND h, int id = 0) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back({what, h, id, std::this_thread::get_id() == main});
    }
};

class BackendTest : public test::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        set_backend(&recorder);
    }
    void TearDown() override {
        set_backend(nullptr);
        WindowTest::TearDown();
    }
    RecordingBackend recorder;
};

// A seek run: the worker's slider moves and its picture reach the backend on
// the window's thread, and each hand-over from the worker wakes that thread.
TEST_F(BackendTest, TheWorkersCallsReachTheBackendOnTheWindowsThread) {
    show_window(host.window, 1);
    open_set(test::fixture("dvd_nav.vob"));
    recorder.events.clear();
    seek_to_sector(300);

    const auto controls = recorder.of("control");
    const auto surfaces = recorder.of("surface");
    ASSERT_FALSE(surfaces.empty()) << "the seek's picture was not drawn";
    ASSERT_FALSE(controls.empty()) << "the slider did not move";
    for (const auto& e : surfaces) {
        EXPECT_EQ(e.hwnd, host.window);
        EXPECT_TRUE(e.on_main);
    }
    for (const auto& e : controls) EXPECT_TRUE(e.on_main);
    EXPECT_GT(recorder.wakes_from_other_threads, 0);
}

// Controls created, moved, enabled; a menu attached and its marks, set from
// any thread; a message box after it was recorded.
TEST_F(BackendTest, TheModelTellsEachChangeAfterMakingIt) {
    const HWND button = create_window("BUTTON", "x", WS_CHILD, 0, 0, 30, 30, host.window, 77);
    ASSERT_EQ(recorder.of("created").size(), 1u);
    move_window(button, 5, 6, 30, 30, true);
    enable_window(button, false);
    enable_window(button, false);  // no change, nothing told
    const auto changed = recorder.of("changed");
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].hwnd, button);

    const HMENU menu = build_english_menu();
    set_menu(host.window, menu);
    EXPECT_EQ(recorder.of("menu").size(), 1u);
    std::thread([&] { check_menu_item(menu, MENU_FORCED_FILM, true); }).join();
    const auto checks = recorder.of("check");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].id, MENU_FORCED_FILM);
    EXPECT_FALSE(checks[0].on_main);
    EXPECT_TRUE(is_menu_item_checked(menu, MENU_FORCED_FILM));

    set_message_boxes_quiet(true);
    message_box(host.window, "hello", nullptr, MB_OK);
    ASSERT_EQ(recorder.of("box:hello").size(), 1u);
    EXPECT_EQ(recorded_message_boxes().back().text, "hello");
    destroy_window(button);
    EXPECT_EQ(recorder.of("destroyed").size(), 1u);
}

// What waits for the window's thread is handled when its loop asks: sent
// calls first, then the posted messages in order, until WM_QUIT.
TEST_F(BackendTest, PendingMessagesAreHandledUntilQuit) {
    const HWND slider = host.slider;
    std::thread([&] { call_on_owner_later(slider, [] { send_message(host.slider, TBM_SETPOS, 1, 1234); }); }).join();
    post_message(host.window, WM_KEYDOWN, 0x41, 0);  // a key nobody handles
    post_quit_message(7);
    post_message(host.window, WM_KEYDOWN, 0x42, 0);
    int code = -1;
    EXPECT_FALSE(handle_pending_messages(&code));
    EXPECT_EQ(code, 7);
    EXPECT_EQ(send_message(slider, TBM_GETPOS, 0, 0), 1234);
    // The message after WM_QUIT stays for the next loop.
    Msg m;
    ASSERT_TRUE(peek_message(&m, nullptr, true));
    EXPECT_EQ(m.wparam, 0x42u);
    EXPECT_TRUE(handle_pending_messages(&code));
}

}  // namespace
