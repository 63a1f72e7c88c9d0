// Shared ground for tests that drive the engine: a fresh host window per test,
// fixture paths, peers found on the machine, and small helpers to run the
// worker and read what it left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/open_set.h"
#include "engine/reset.h"
#include "engine/worker.h"
#include "frontend/host_window.h"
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

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens a set and waits for its first run.
    void open_set(const std::string& path, int auto_increment = 0);
    // Starts a seek run to a sector through the seek control message and waits.
    void seek_to_sector(std::int32_t sector);
    // A range run over the whole of the first file, every frame handed to
    // sink (frame_sink is reset afterwards); waits for its end.
    void range_run_over_first_file(FrameSink sink);
    void wait() { wait_for_worker(); }
    // Position of the I picture the last short run started from: where the
    // picture header was read in the set (file base + read position).
    std::int64_t found_read_position() const;
};

}  // namespace test
