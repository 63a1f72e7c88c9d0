// The walks over a set: step forward and back, the seek and play, over one
// file and over sets whose files end in the middle of a group of pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/frame_output.h"
#include "support/engine_test.h"
#include "video/decode_status.h"

namespace {

// A set to walk: the path to open (numbering on through the following files)
// and the one file ffprobe reads its key frames from.
struct WalkSet {
    std::string name;
    std::string open_path;
    std::string joined_path;
};

class WalkTest : public test::EngineTest {
protected:
    // The three-file title, its files joined, the joined title split at
    // sector 110 (the header of an I picture then lies in the first sector
    // of the second file), and a short elementary stream.
    std::vector<WalkSet> walk_sets() {
        const std::string dir = test::temp_dir();
        std::string joined;
        for (const char* f : {"title_1.VOB", "title_2.VOB", "title_3.VOB"}) joined += test::read_file(test::fixture(f));
        const std::string joined_path = dir + "/joined.vob";
        test::write_file(joined_path, joined);
        const std::size_t split = 110 * SECTOR_SIZE;
        test::write_file(dir + "/SPLIT_1.VOB", joined.substr(0, split));
        test::write_file(dir + "/SPLIT_2.VOB", joined.substr(split));
        return {
            {"three files", test::fixture("title_1.VOB"), joined_path},
            {"joined", joined_path, joined_path},
            {"split at 110", dir + "/SPLIT_1.VOB", joined_path},
            {"tiny.m2v", test::fixture("tiny.m2v"), test::fixture("tiny.m2v")},
        };
    }

    void step(int mode) {
        start_step_run(mode);
        wait();
    }
    void play() {
        run.process_mode = MODE_PLAY;
        start_worker();
        wait();
    }
};

// The run started from key frame k: its header was read after the key
// frame's position and before the next one.
void expect_at_key(std::int64_t found, const std::vector<std::int64_t>& keys, std::size_t k) {
    EXPECT_GT(found, keys[k]) << "key " << k;
    if (k + 1 < keys.size()) {
        EXPECT_LT(found, keys[k + 1]) << "key " << k;
    } else {
        EXPECT_LT(found, keys[k] + 4 * SECTOR_SIZE) << "key " << k;
    }
}

TEST_F(WalkTest, StepsVisitEveryKeyFrameForwardAndBack) {
    test::require_tool("ffprobe");
    for (const WalkSet& set : walk_sets()) {
        SCOPED_TRACE(set.name);
        const auto keys = test::ffprobe_key_frame_positions(set.joined_path);
        ASSERT_GE(keys.size(), 3u);
        fresh_engine();
        open_set(set.open_path, 1);
        seek_to_sector(0);
        ASSERT_EQ(run.decode_status, STATUS_OK);
        std::vector<FileSector> forward{run.step};
        expect_at_key(found_read_position(), keys, 0);
        for (std::size_t i = 1; i < keys.size(); ++i) {
            step(MODE_STEP_FORWARD);
            ASSERT_EQ(run.decode_status, STATUS_OK) << "forward to " << i;
            expect_at_key(found_read_position(), keys, i);
            EXPECT_TRUE(forward.back() < run.step) << "forward to " << i;
            forward.push_back(run.step);
        }
        for (std::size_t i = keys.size() - 1; i-- > 0;) {
            step(MODE_STEP_BACK);
            ASSERT_EQ(run.decode_status, STATUS_OK) << "back to " << i;
            expect_at_key(found_read_position(), keys, i);
            EXPECT_EQ(run.step.file, forward[i].file) << "back to " << i;
            EXPECT_EQ(run.step.sector, forward[i].sector) << "back to " << i;
        }
    }
}

TEST_F(WalkTest, SeekFindsTheFirstKeyFrameAfterTheSectorElseTheNearestBefore) {
    test::require_tool("ffprobe");
    for (const WalkSet& set : walk_sets()) {
        SCOPED_TRACE(set.name);
        const auto keys = test::ffprobe_key_frame_positions(set.joined_path);
        fresh_engine();
        open_set(set.open_path, 1);
        // Each file's first sectors and its last 32 KiB, and every sector
        // after the last key frame.
        std::vector<std::int64_t> sectors;
        for (int f = 0; f < file_set.count; ++f) {
            const std::int64_t first = size_before(f) / SECTOR_SIZE;
            const std::int64_t end = (size_before(f) + file_set.sizes[f]) / SECTOR_SIZE;
            for (std::int64_t s = first; s < first + 2; ++s) sectors.push_back(s);
            for (std::int64_t s = std::max(first, end - 16); s < end; ++s) sectors.push_back(s);
        }
        for (std::int64_t s = keys.back() / SECTOR_SIZE; s < file_set.total_size / SECTOR_SIZE; ++s)
            sectors.push_back(s);
        for (const std::int64_t s : sectors) {
            SCOPED_TRACE("sector " + std::to_string(s));
            seek_to_sector(static_cast<std::int32_t>(s));
            std::size_t k = keys.size() - 1;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (keys[i] >= s * SECTOR_SIZE) {
                    k = i;
                    break;
                }
            }
            if (run.decode_status == STATUS_END_OF_RANGE) {
                // An I picture in the last sectors of the set lies beyond the end of a seek run.
                EXPECT_GE(found_read_position(), file_set.total_size - 2 * SECTOR_SIZE);
                continue;
            }
            ASSERT_EQ(run.decode_status, STATUS_OK);
            expect_at_key(found_read_position(), keys, k);
        }
    }
}

// The first picture and the first I picture a sink was handed since it was
// cleared (pictures other than I carry the sector of the I picture before).
PictureRecord first_frame, first_i_frame;
int frames_seen = 0;
void keep_first_frame(const FrameStore&, const PictureRecord& record, int) {
    if (frames_seen++ == 0) first_frame = record;
    if (first_i_frame.type != I_PICTURE && record.type == I_PICTURE) first_i_frame = record;
}

TEST_F(WalkTest, PlayStartsAtThePictureOnScreenAndRunsToTheEndOfTheSet) {
    test::require_tool("ffprobe");
    struct Case {
        const char* name;
        const char* fixture;
        int before;  // what ran before: 0 the open run, 1 a seek, 2 a range run
        std::int64_t sector;
    } cases[] = {
        {"after open", "es_ntsc.m2v", 0, 0},
        {"after a seek", "es_ntsc.m2v", 1, 150},
        // The range ends in the first file of three.
        {"after a range run", "title_1.VOB", 2, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_engine();
        open_set(test::fixture(c.fixture), 1);
        if (c.before == 1) seek_to_sector(static_cast<std::int32_t>(c.sector));
        if (c.before == 2) {
            start_range_run({0, 0}, {0, c.sector});
            wait();
            ASSERT_EQ(run.decode_status, STATUS_END_OF_RANGE);
        }
        const FileSector on_screen = run.step;
        frames_seen = 0;
        first_i_frame = PictureRecord{};
        frame_sink = keep_first_frame;
        play();
        frame_sink = nullptr;
        EXPECT_EQ(run.decode_status, STATUS_END_OF_INPUT);
        ASSERT_GT(frames_seen, 0);
        EXPECT_EQ(first_frame.file_index, on_screen.file);
        EXPECT_EQ(first_frame.sector, on_screen.sector);
        ASSERT_EQ(first_i_frame.type, I_PICTURE);
        EXPECT_EQ(first_i_frame.file_index, on_screen.file);
        EXPECT_EQ(first_i_frame.sector, on_screen.sector);
        if (c.before == 0) {
            const auto r =
                test::run_command("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 '" +
                                  test::fixture(c.fixture) + "' | wc -l");
            EXPECT_EQ(decoder.decoded_frame_count, std::stoi(r.out));
        }
    }
}

}  // namespace
