// The end of a set split over files: every picture of the joined stream is
// decoded, wherever the cut falls, also where the last file is short enough
// to end inside the sector that the switch to it completes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/worker.h"
#include "input/file_set.h"
#include "output/frame_output.h"
#include "support/engine_test.h"
#include "video/frame_stores.h"

namespace {

std::vector<std::string> frames;

void keep_frame(const FrameStore& planes, const PictureRecord&, int) {
    const std::size_t luma = static_cast<std::size_t>(stores.coded_width) * stores.coded_height;
    frames.emplace_back(reinterpret_cast<const char*>(planes.y), luma);
}

class EndOfSetTest : public test::EngineTest {
protected:
    // Every frame of the set opened from first (numbered on), in display order.
    std::vector<std::string> decode_set(const std::string& first) {
        fresh_engine();
        open_set(first, 1);
        frames.clear();
        frame_sink = keep_frame;
        const int last = file_set.count - 1;
        start_range_run({0, 0}, {last, file_set.sizes[last] / SECTOR_SIZE + 2});
        wait();
        frame_sink = nullptr;
        return frames;
    }
};

TEST_F(EndOfSetTest, EveryPictureOfTheJoinedStreamIsDecodedWhereverTheCutFalls) {
    test::require_tool("ffmpeg");
    const std::string dir = test::temp_dir();
    // Five pictures of a still scene: the four after the first take a few
    // dozen bytes each, so several picture headers lie in a short last file.
    const std::string still = dir + "/still.m2v";
    ASSERT_EQ(test::run_command("ffmpeg -v error -y -f lavfi -i color=c=gray:s=176x144:r=25:d=0.2 -c:v mpeg2video "
                                "-g 5 -bf 0 -f mpeg2video '" +
                                still + "' && echo ok")
                  .out,
              "ok\n");
    struct Case {
        const char* stream;
        std::vector<std::size_t> cuts;  // where each following file begins
    };
    const std::string tiny = test::fixture("tiny.m2v");
    const std::vector<Case> cases = {
        {"still", {400}},                             // the last file completes the first sector and ends in it
        {"still", {100, 600}},                        // three files within one sector
        {"still", {700}},         {"tiny", {17200}},  // a sector's worth and more in the last file
        {"tiny", {10000, 23000}}, {"tiny", {20480}},  // a cut at a sector boundary
    };
    for (const Case& c : cases) {
        const std::string path = std::string(c.stream) == "still" ? still : tiny;
        const std::string bytes = test::read_file(path);
        std::string trace = c.stream;
        for (std::size_t cut : c.cuts) trace += " " + std::to_string(cut);
        SCOPED_TRACE(trace);
        const std::vector<std::string> joined = decode_set(path);
        ASSERT_EQ(joined.size(), path == still ? 5u : 10u) << "the joined stream's pictures, as ffprobe counts them";
        std::size_t from = 0;
        std::vector<std::size_t> ends = c.cuts;
        ends.push_back(bytes.size());
        for (std::size_t k = 0; k < ends.size(); ++k) {
            test::write_file(dir + "/part_" + std::to_string(k + 1) + ".m2v", bytes.substr(from, ends[k] - from));
            from = ends[k];
        }
        const std::vector<std::string> split = decode_set(dir + "/part_1.m2v");
        EXPECT_EQ(file_set.count, static_cast<int>(ends.size()));
        ASSERT_EQ(split.size(), joined.size());
        for (std::size_t i = 0; i < split.size(); ++i) EXPECT_TRUE(split[i] == joined[i]) << "frame " << i;
        for (std::size_t k = 0; k < ends.size(); ++k)
            std::remove((dir + "/part_" + std::to_string(k + 1) + ".m2v").c_str());
    }
}

// A set cut inside a picture: its last picture is decoded from what the set
// holds, as if a sequence end code followed it; nothing the reader has to
// reread of the last file becomes slices of it.
TEST_F(EndOfSetTest, AfterTheEndNothingRereadBecomesSlices) {
    const std::string dir = test::temp_dir();
    const std::string bytes = test::read_file(test::fixture("tiny.m2v"));
    const struct { std::size_t cut, end; } cases[] = {{10000, 17000}, {10000, 12345}, {4096, 20000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cut) + " " + std::to_string(c.end));
        test::write_file(dir + "/ended.m2v", bytes.substr(0, c.end) + std::string("\0\0\1\xB7", 4));
        const std::vector<std::string> ended = decode_set(dir + "/ended.m2v");
        ASSERT_FALSE(ended.empty());
        test::write_file(dir + "/cut_1.m2v", bytes.substr(0, c.cut));
        test::write_file(dir + "/cut_2.m2v", bytes.substr(c.cut, c.end - c.cut));
        const std::vector<std::string> cut = decode_set(dir + "/cut_1.m2v");
        ASSERT_EQ(file_set.count, 2);
        ASSERT_EQ(cut.size(), ended.size());
        for (std::size_t i = 0; i < cut.size(); ++i) EXPECT_TRUE(cut[i] == ended[i]) << "frame " << i;
    }
}

}  // namespace
