// Shared ground for tests that drive the engine: a fresh engine per test
// (without a window: what it tells one goes to a door of the test's), fixture
// paths, peers found on the machine, and small helpers to run the worker and
// read what it left. Tests of the host window itself build on this in
// tests/frontend/window_test.h.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/host_door.h"
#include "engine/open_set.h"
#include "engine/reset.h"
#include "engine/worker.h"
#include "input/file_set.h"
#include "output/frame_output.h"
#include "platform/window.h"
#include "video/headers.h"

namespace test {

inline std::string fixture(const std::string& name) { return std::string(KESTREL_FIXTURES) + "/" + name; }
inline std::string binary(const std::string& name) { return std::string(KESTREL_BINARY_DIR) + "/" + name; }

// A fresh temporary directory, removed at the end of the test.
std::string temp_dir();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

struct CommandResult {
    int status = -1;
    std::string out;
};
// Runs a shell command line and captures its standard output.
CommandResult run_command(const std::string& command);

// The peers the tests use as oracles must be there: a test never passes
// silently without them.
void require_tool(const std::string& tool);

// Byte positions of the video key frames as ffprobe reports them.
std::vector<std::int64_t> ffprobe_key_frame_positions(const std::string& path);

// The door a test opens: it keeps what the engine last told the window. The
// worker writes while the test may read, hence the atomics.
class TestDoor : public HostDoor {
public:
    std::atomic<int> slider{0};
    std::atomic<bool> controls_on{false};
    std::atomic<int> selection_start{0}, selection_end{0};
    void slider_position(int value) override { slider = value; }
    void slider_clear() override { slider = 0; }
    void controls_enabled(bool on) override { controls_on = on; }
    void controls_at_run_end(int start, int end) override {
        selection_start = start;
        selection_end = end;
        controls_on = true;
    }
    // The information window's fields, as a dialog would keep them.
    void information_window(bool create) override {
        if (!create) return;
        std::lock_guard<std::mutex> lock(texts_lock);
        texts.clear();
    }
    void information_text(int id, const std::string& text) override {
        std::lock_guard<std::mutex> lock(texts_lock);
        texts[id] = text;
    }
    std::string information_text_of(int id) override {
        std::lock_guard<std::mutex> lock(texts_lock);
        const auto it = texts.find(id);
        return it == texts.end() ? "" : it->second;
    }

private:
    std::mutex texts_lock;
    std::map<int, std::string> texts;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The engine back to its start-up state and set up again, this test's
    // door open.
    virtual void fresh_engine();

    TestDoor door;

    // Opens a set and waits for its first run.
    void open_set(const std::string& path, int auto_increment = 0);
    // Starts a seek run to a sector, as the seek control message does, and waits.
    virtual void seek_to_sector(std::int32_t sector);
    // A range run over the whole of the first file, every frame handed to
    // sink (frame_sink is reset afterwards); waits for its end.
    void range_run_over_first_file(FrameSink sink);
    void wait() { wait_for_worker(); }
    // Position of the I picture the last short run started from: where the
    // picture header was read in the set (file base + read position).
    std::int64_t found_read_position() const;
};

}  // namespace test
