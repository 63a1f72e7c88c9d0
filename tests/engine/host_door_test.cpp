// The engine without a window, and everything it tells a window through its
// one door. (That it decodes as it does with the host window behind the door
// is shown in tests/frontend/engine_setup_test.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/host_door.h"
#include "engine/open_set.h"
#include "engine/reset.h"
#include "engine/worker.h"
#include "input/file_set.h"
#include "output/frame_output.h"
#include "platform/window.h"
#include "support/engine_test.h"
#include "video/picture.h"

namespace {

TEST(EngineSetupTest, AClosedDoorStillReportsMessages) {
    reset_engine_state();
    engine_init();
    platform::set_message_boxes_quiet(true);
    platform::clear_recorded_message_boxes();
    // A path longer than the name buffers: opening the set says so.
    std::string path = test::temp_dir();
    while (path.size() < 270) path += "/" + std::string(40, 'd');
    std::filesystem::create_directories(path);
    path += "/long.m2v";
    test::write_file(path, test::read_file(test::fixture("tiny.m2v")));
    open_input_files(path.c_str(), 0);
    wait_for_worker();
    EXPECT_EQ(file_set.count, 0);
    const auto boxes = platform::recorded_message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Path too long (more than 259 characters), not opened: " + path);
    reset_engine_state();
}

// Every call through the door, in order, as text.
class RecordingDoor : public HostDoor {
public:
    std::vector<std::string> calls;
    void slider_position(int value) override { calls.push_back("slider " + std::to_string(value)); }
    void slider_selection(int start, int end) override {
        calls.push_back("selection " + std::to_string(start) + "-" + std::to_string(end));
    }
    void slider_clear() override { calls.push_back("slider clear"); }
    void controls_enabled(bool on) override { calls.push_back(on ? "controls on" : "controls off"); }
    void controls_at_run_end(int start, int end) override {
        calls.push_back("run end " + std::to_string(start) + "-" + std::to_string(end));
    }
    void range_run_finished(bool stopped) override { calls.push_back(stopped ? "stopped" : "finished"); }
    WindowFrame size_for_picture(int width, int height) override {
        calls.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
        return {8, 30};
    }
    bool picture_visible() override { return false; }
    void title(const char* text) override { calls.push_back(std::string("title ") + text); }
    void mark(MenuMark which, bool on) override {
        calls.push_back("mark " + std::to_string(static_cast<int>(which)) + (on ? " on" : " off"));
    }
    void message(const std::string& text, unsigned) override { calls.push_back("message " + text); }

    bool has(const std::string& call) const {
        for (const auto& c : calls)
            if (c == call) return true;
        return false;
    }
};

TEST(HostDoorTest, TheEngineTellsTheWindowOnlyThroughItsDoor) {
    reset_engine_state();
    engine_init();
    RecordingDoor door;
    open_host_door(&door);
    const std::string path = test::fixture("tiny.m2v");
    open_input_files(path.c_str(), 0);
    wait_for_worker();
    // The reset before the set: the slider, the filters' and the pre-scale's
    // marks, the title; then the stores' output colour space; then the open
    // run sizes the window to the picture and hands the controls back.
    ASSERT_GE(door.calls.size(), 4u);
    EXPECT_EQ(door.calls[0], "slider clear");
    EXPECT_TRUE(door.has("title Nightjar Preview"));
    EXPECT_TRUE(door.has("mark " + std::to_string(static_cast<int>(MenuMark::rgb24)) + " on"));
    EXPECT_TRUE(door.has("size " + std::to_string(stores.coded_width) + "x" + std::to_string(stores.coded_height)));
    EXPECT_EQ(door.calls.back(), "run end 0-" + std::to_string(SLIDER_RANGE));

    // A seek moves the slider to the picture found; a range run finishes.
    door.calls.clear();
    ASSERT_TRUE(run_may_start());
    start_seek_run(4 * SECTOR_SIZE);
    wait_for_worker();
    ASSERT_FALSE(door.calls.empty());
    EXPECT_EQ(door.calls[0].rfind("slider ", 0), 0u) << door.calls[0];
    door.calls.clear();
    start_range_run(FileSector{0, 0}, FileSector{0, file_set.sizes[0] / SECTOR_SIZE + 2});
    wait_for_worker();
    EXPECT_TRUE(door.has("finished"));
    open_host_door(nullptr);
    reset_engine_state();
}

}  // namespace
