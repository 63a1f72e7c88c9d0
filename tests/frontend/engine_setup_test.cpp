// The engine set up alone (engine_init, no window) decodes exactly as the
// programs' set-up with the hidden host window does.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "engine/open_set.h"
#include "engine/reset.h"
#include "engine/worker.h"
#include "frontend/window_test.h"
#include "input/file_set.h"
#include "output/frame_output.h"
#include "platform/window.h"
#include "video/picture.h"

namespace {

// What a range run over the whole first file hands to frame output.
struct Frames {
    int count = 0;
    std::uint64_t hash = 1469598103934665603ull;
};
// Global because the sink's parameters leave no room for a context; each decode starts it afresh.
Frames frames;

// Hashes every seventh luma byte in output order, so the same pictures in another order give
// another hash. Chroma is not covered.
void count_frame(const FrameStore& planes, const PictureRecord&, int) {
    ++frames.count;
    const std::size_t n = static_cast<std::size_t>(stores.coded_width) * stores.coded_height;
    for (std::size_t i = 0; i < n; i += 7) frames.hash = (frames.hash ^ planes.y[i]) * 1099511628211ull;
}

Frames decode_whole_file(const std::string& path) {
    frames = Frames{};
    open_input_files(path.c_str(), 0);
    // Opening must finish before the sink is set, or its pictures could enter the count.
    wait_for_worker();
    EXPECT_TRUE(stores.exist);
    frame_sink = count_frame;
    // The division rounds down, so the end is put past the last sector: a file of 10.5 sectors
    // gets end sector 12.
    start_range_run(FileSector{0, 0}, FileSector{0, file_set.sizes[0] / SECTOR_SIZE + 2});
    wait_for_worker();
    frame_sink = nullptr;
    return frames;
}

TEST(EngineSetupTest, DecodesWithoutAWindowAsItDoesWithOne) {
    for (const char* name : {"tiny.m2v", "pulldown.vob", "422.m2v"}) {
        SCOPED_TRACE(name);
        reset_engine_state();
        create_host_window();
        init_host_window(0);
        const Frames windowed = decode_whole_file(test::fixture(name));

        reset_engine_state();
        engine_init();
        // Shows that the reset left no window from the first pass.
        EXPECT_EQ(platform::find_window("KestrelMFC"), nullptr);
        const Frames alone = decode_whole_file(test::fixture(name));
        // Two runs without pictures would also compare equal.
        EXPECT_GT(alone.count, 0);
        EXPECT_EQ(alone.count, windowed.count);
        EXPECT_EQ(alone.hash, windowed.hash);
    }
    reset_engine_state();
}

}  // namespace
