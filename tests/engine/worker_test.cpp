#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/light_inputs.h"
#include "input/bitstream.h"
#include "output/frame_output.h"
#include "support/engine_test.h"
#include "support/streams.h"
#include "video/picture.h"

namespace {

class WorkerTest : public test::EngineTest {};

// The key frame a seek to `sector` should stop at: the first one at or after
// the sector; else the nearest one before it, the last of the file.
std::size_t expected_key(const std::vector<std::int64_t>& keys, std::int64_t sector) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] >= sector * SECTOR_SIZE) return i;
    return keys.size() - 1;
}

TEST_F(WorkerTest, SeekStopsAtTheKeyFrameFfprobeReports) {
    test::require_tool("ffprobe");
    for (const char* name : {"es_ntsc.m2v", "dvd_nav.vob", "pal.vob", "pulldown.m2v", "pulldown.vob", "tiny.m2v"}) {
        SCOPED_TRACE(name);
        const std::string path = test::fixture(name);
        const auto keys = test::ffprobe_key_frame_positions(path);
        ASSERT_GE(keys.size(), 2u);
        open_set(path);
        const std::int64_t sectors = file_set.total_size / SECTOR_SIZE;
        for (std::int64_t s = 0; s < sectors; s += std::max<std::int64_t>(1, sectors / 23)) {
            SCOPED_TRACE("sector " + std::to_string(s));
            seek_to_sector(static_cast<std::int32_t>(s));
            const std::size_t k = expected_key(keys, s);
            const std::int64_t p = found_read_position();
            if (run.decode_status == STATUS_END_OF_RANGE) {
                // The picture lies in the last sectors of the set, beyond the end of a seek run.
                EXPECT_GE(p, run.end_offset);
                continue;
            }
            ASSERT_EQ(run.decode_status, STATUS_OK);
            EXPECT_GT(p, keys[k]);
            if (k + 1 < keys.size()) {
                EXPECT_LT(p, keys[k + 1]);
            }
            EXPECT_EQ(records.latest_reference.type, I_PICTURE);
        }
    }
}

}  // namespace

namespace {

int count_video_packets(const std::string& path) {
    const auto r = test::run_command("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 '" +
                                     path + "' | wc -l");
    return std::stoi(r.out);
}

class WorkerRunTest : public test::EngineTest {
protected:
    // A range run from mark-in to mark-out, waited for.
    void range_run(FileSector in, FileSector out) {
        run.mark_in = in;
        run.mark_out = out;
        output.display_flag = 1;
        run.process_mode = MODE_RANGE;
        start_worker();
        wait();
    }
    void step(int mode) {
        run.process_mode = mode;
        start_worker();
        wait();
    }
};

TEST_F(WorkerRunTest, FirstRunFindsTheStreamKindAndTheLeadingBPictures) {
    struct Case {
        const char* name;
        int program_stream;
    } cases[] = {{"es_ntsc.m2v", 0}, {"dvd_nav.vob", 1}, {"pal.vob", 1}, {"tiny.m2v", 0}, {"pulldown.vob", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_engine();
        open_set(test::fixture(c.name));
        EXPECT_EQ(run.decode_status, STATUS_OK);
        EXPECT_EQ(bits.program_stream, c.program_stream);
        EXPECT_TRUE(stores.exist);
        EXPECT_EQ(records.latest_reference.type, I_PICTURE);
        // An open run ends with the controls enabled and the display off.
        EXPECT_TRUE(door.controls_on);
        EXPECT_EQ(output.display_flag.load(), 0);
    }
}

TEST_F(WorkerRunTest, LeadingBPicturesAreCountedAfterTheFirstIPicture) {
    // ffmpeg starts a stream with I P B B but later open GOPs with I B B P:
    // cut at the second key frame, the stream starts with two leading B pictures.
    const std::string full = test::fixture("es_ntsc.m2v");
    const auto keys = test::ffprobe_key_frame_positions(full);
    const std::string path = test::temp_dir() + "/open_gop.m2v";
    test::write_file(path, test::read_file(full).substr(static_cast<std::size_t>(keys[1])));
    open_set(path);
    EXPECT_EQ(run.leading_b_count, 2);
    EXPECT_NEAR(video.frame_rate, 29.97f, 0.001f);
    EXPECT_EQ(video.horizontal_size, 720);
    EXPECT_EQ(video.vertical_size, 480);
}

TEST_F(WorkerRunTest, RangeRunOverTheWholeStreamDecodesEveryPictureAndEndsAtTheInputEnd) {
    test::require_tool("ffprobe");
    const std::string dir = test::temp_dir();
    for (const char* name : {"es_ntsc.m2v", "dvd_nav.vob", "pal.vob"}) {
        SCOPED_TRACE(name);
        const std::string path = test::light_input(name, dir);
        fresh_engine();
        open_set(path);
        const std::int64_t sectors = file_set.sizes[0] / SECTOR_SIZE;
        range_run({0, 0}, {0, sectors + 10});
        EXPECT_EQ(run.decode_status, STATUS_END_OF_INPUT);
        EXPECT_EQ(decoder.decoded_frame_count, count_video_packets(path));
        // The end of a range run enables the controls and restores the selection.
        EXPECT_TRUE(door.controls_on);
    }
}

TEST_F(WorkerRunTest, RangeRunEndsAtTheFirstIPictureBeyondItsEnd) {
    const std::string path = test::fixture("dvd_nav.vob");
    const auto keys = test::ffprobe_key_frame_positions(path);
    open_set(path);
    // Mark-out at the sector of the fourth key frame: the run ends at the first
    // I picture whose header is read at or beyond the sector before it.
    const std::int64_t out_sector = keys[3] / SECTOR_SIZE;
    range_run({0, 0}, {0, out_sector});
    EXPECT_EQ(run.decode_status, STATUS_END_OF_RANGE);
    EXPECT_GE(run.start_offset, (out_sector - 1) * SECTOR_SIZE);
    EXPECT_LT(run.start_offset, keys[4]);
    // Range runs keep the step position at the latest I picture reached.
    EXPECT_EQ(run.step.sector, records.current.sector);
}

TEST_F(WorkerRunTest, ShortRangeEndsAtItsFirstIPictureWithoutDecodingIt) {
    const std::string path = test::fixture("es_ntsc.m2v");
    const auto keys = test::ffprobe_key_frame_positions(path);
    open_set(path);
    const std::int64_t in = keys[2] / SECTOR_SIZE;
    range_run({0, in}, {0, in + 2});
    EXPECT_EQ(run.decode_status, STATUS_END_OF_RANGE);
    EXPECT_EQ(decoder.decoded_frame_count, 0);
}

TEST_F(WorkerRunTest, StepForwardFromTheLastIPictureEndsAtTheInputEnd) {
    const std::string path = test::fixture("es_ntsc.m2v");
    const auto keys = test::ffprobe_key_frame_positions(path);
    open_set(path);
    seek_to_sector(static_cast<std::int32_t>(keys.back() / SECTOR_SIZE));
    ASSERT_EQ(run.decode_status, STATUS_OK);
    step(MODE_STEP_FORWARD);
    EXPECT_EQ(run.decode_status, STATUS_END_OF_INPUT);
}

TEST_F(WorkerRunTest, StepsWalkTheIPicturesForwardAndBack) {
    const std::string path = test::fixture("dvd_nav.vob");
    const auto keys = test::ffprobe_key_frame_positions(path);
    open_set(path);
    seek_to_sector(0);
    std::vector<std::int64_t> forward;
    forward.push_back(found_read_position());
    for (std::size_t i = 1; i < keys.size(); ++i) {
        step(MODE_STEP_FORWARD);
        ASSERT_EQ(run.decode_status, STATUS_OK) << "step " << i;
        forward.push_back(found_read_position());
        EXPECT_GT(forward.back(), keys[i]);
        if (i + 1 < keys.size()) {
            EXPECT_LT(forward.back(), keys[i + 1]);
        }
    }
    // Back again, picture by picture.
    for (std::size_t i = keys.size() - 1; i-- > 1;) {
        step(MODE_STEP_BACK);
        ASSERT_EQ(run.decode_status, STATUS_OK);
        EXPECT_EQ(found_read_position(), forward[i]) << "back to " << i;
    }
    // From the second I picture, less than 36864 bytes in: back to the start.
    step(MODE_STEP_BACK);
    EXPECT_EQ(found_read_position(), forward[0]);
}

TEST_F(WorkerRunTest, StepBackCrossesIntoThePreviousFile) {
    open_set(test::fixture("title_1.VOB"), 1);
    ASSERT_EQ(file_set.count, 3);
    // The first I picture of the second file, then one step back.
    seek_to_sector(static_cast<std::int32_t>(file_set.sizes[0] / SECTOR_SIZE + 3));
    ASSERT_EQ(run.decode_status, STATUS_OK);
    ASSERT_EQ(run.start_file, 1);
    const FileSector in_second = run.step;
    step(MODE_STEP_BACK);
    ASSERT_EQ(run.decode_status, STATUS_OK);
    EXPECT_TRUE(run.step < in_second);
    EXPECT_EQ(run.step.file, 0);
}

TEST_F(WorkerRunTest, PauseHoldsARangeRunAndStopEndsItWithStatus99) {
    const std::string path = test::fixture("es_ntsc.m2v");
    open_set(path);
    // The run waits at the first I picture past the start until the pause
    // has been asked for, so the pause finds it under way however fast the
    // machine decodes.
    struct HoldingDoor : test::TestDoor {
        std::atomic<bool> reached{false}, go_on{false};
        void slider_position(int value) override {
            slider = value;
            if (value <= 0 || reached) return;
            reached = true;
            while (!go_on) std::this_thread::yield();
        }
    } holding;
    open_host_door(&holding);
    start_range_run({0, 0}, {0, file_set.sizes[0] / SECTOR_SIZE + 1});
    while (!holding.reached && !worker.ended()) std::this_thread::yield();
    ASSERT_FALSE(worker.ended());
    pause_resume();
    holding.go_on = true;
    platform::wait_for_messages_or([] { return pause_gate.holding(); }, 10000);
    ASSERT_TRUE(pause_gate.holding());
    const int held_at = decoder.decoded_frame_count;
    stop_run();
    wait();
    EXPECT_EQ(run.decode_status, STATUS_STOPPED);
    // Stop is seen after the next complete picture.
    EXPECT_LE(decoder.decoded_frame_count, held_at + 1);
    EXPECT_LT(decoder.decoded_frame_count, count_video_packets(path));
    EXPECT_EQ(run.pause_state.load(), 0);
    open_host_door(&door);
}

TEST_F(WorkerRunTest, PlayAfterAStepRunsToTheEndOfTheSet) {
    open_set(test::fixture("es_ntsc.m2v"));
    seek_to_sector(150);
    ASSERT_EQ(run.decode_status, STATUS_OK);
    step(MODE_PLAY);
    EXPECT_EQ(run.decode_status, STATUS_END_OF_INPUT);
    EXPECT_EQ(run.process_mode, MODE_RANGE);
    EXPECT_GT(decoder.decoded_frame_count, 10);
}

TEST_F(WorkerRunTest, InputsWithoutAPictureEndTheirRunsAtTheInputEnd) {
    const std::string dir = test::temp_dir();
    std::string noise(300000, '\0');
    std::uint32_t x = 12345;
    for (auto& c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    const std::string full = test::read_file(test::fixture("dvd_nav.vob"));
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty.vob", ""},
        {"noise.bin", noise},
        // Packs without any video: only the pack headers and padding survive.
        {"packs.vob", test::streams::pack_header() + test::streams::padding(2034)},
        {"zeros.m2v", std::string(100000, '\0')},
        {"cut.vob", full.substr(0, 40 * SECTOR_SIZE + 777)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        test::write_file(path, c.bytes);
        fresh_engine();
        open_set(path);
        ASSERT_EQ(file_set.count, 1);
        seek_to_sector(0);
        if (std::string(c.name) == "cut.vob") {
            // The first I picture is whole in the cut file.
            EXPECT_EQ(run.decode_status, STATUS_OK);
        } else {
            EXPECT_GE(run.decode_status, 50);
        }
    }
}

}  // namespace
