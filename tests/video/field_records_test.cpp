// The records handed over with each frame when frame and field pictures mix:
// the field order, the repeat and progressive_frame of every frame in display
// order, against ffprobe's frame list.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/engine_test.h"

namespace {

struct FrameFlags {
    int top_first = 0;
    int repeat = 0;
    int progressive = 0;
    bool operator==(const FrameFlags&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FrameFlags& f) {
    return out << "{top_first " << f.top_first << ", repeat " << f.repeat << ", progressive " << f.progressive << "}";
}

std::vector<FrameFlags> handed_over;

void keep_flags(const FrameStore&, const PictureRecord& record, int) {
    handed_over.push_back(FrameFlags{(record.field_flags >> 1) & 1, record.field_flags & 1, record.progressive_frame});
}

// ffprobe's frames in display order: a field-coded frame's top_field_first
// says which field came first, repeat_pict is not 0 where the first field is
// repeated, interlaced_frame is the opposite of progressive_frame.
std::vector<FrameFlags> ffprobe_frame_flags(const std::string& path) {
    const auto r = test::run_command(
        "ffprobe -v error -select_streams v:0 -show_frames -show_entries "
        "frame=interlaced_frame,top_field_first,repeat_pict -of compact=p=0:nk=0 '" +
        path + "'");
    std::vector<FrameFlags> frames;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        auto value = [&](const std::string& key) {
            const auto at = line.find(key + "=");
            return at == std::string::npos ? -1 : std::stoi(line.substr(at + key.size() + 1));
        };
        const int interlaced = value("interlaced_frame");
        if (interlaced < 0) continue;  // side data lines
        frames.push_back(FrameFlags{value("top_field_first"), value("repeat_pict") != 0, interlaced == 0});
    }
    return frames;
}

class FieldRecordsTest : public test::EngineTest {};

TEST_F(FieldRecordsTest, EachFrameGoesOutWithItsOwnFieldOrderRepeatAndProgressiveFlag) {
    test::require_tool("ffprobe");
    struct Case {
        const char* profile;
        int seed;
    } cases[] = {
        {"all", 3},  // frame and field pictures mixed, a progressive P frame among them
        {"all", 4},
        {"fields", 1},
        {"fields", 2},
    };
    const std::string dir = test::temp_dir();
    for (const auto& c : cases) {
        const std::string name = std::string(c.profile) + "-" + std::to_string(c.seed);
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name + ".m2v";
        const auto gen = test::run_command(test::binary("streamgen") + " --seed " + std::to_string(c.seed) +
                                           " --profile " + c.profile + " --frames 14 -o '" + path + "' 2>&1");
        ASSERT_EQ(gen.status, 0) << gen.out;
        const auto expected = ffprobe_frame_flags(path);
        ASSERT_FALSE(expected.empty());
        fresh_engine();
        open_set(path);
        handed_over.clear();
        range_run_over_first_file(keep_flags);
        EXPECT_EQ(handed_over, expected);
    }
}

}  // namespace
