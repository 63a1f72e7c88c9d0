// Sequence headers that the frame stores cannot follow: sizes beyond the
// bound, a later sequence of another size and chroma format, and field
// pictures in the odd macroblock rows of a progressive sequence. Faults here
// were writes outside the stores (seen under the address sanitizer); the
// checks below also hold the behaviour that replaced them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/frame_output.h"
#include "platform/window.h"
#include "support/engine_test.h"
#include "support/streams.h"
#include "video/picture.h"

namespace {

using namespace test::streams;

// An intra frame or field picture, top field first, f_codes 15.
void intra_picture(BitWriter& w, int structure) {
    picture_header(w, 1);
    CodingExtension c;
    c.picture_structure = structure;
    c.top_field_first = 1;
    c.frame_pred_frame_dct = structure == 3;
    c.progressive_frame = structure == 3;
    picture_coding_extension(w, c);
}

// A slice of `count` intra macroblocks whose luma DC steps by dc from the
// slice's predictor.
void intra_slice(BitWriter& w, int row, int count, int dc) {
    slice_header(w, row);
    intra_macroblock(w, dc);
    for (int m = 1; m < count; ++m) intra_macroblock(w, 0);
}

std::vector<std::string> luma_frames;
void keep_luma(const FrameStore& planes, const PictureRecord&, int) {
    luma_frames.emplace_back(reinterpret_cast<const char*>(planes.y),
                             static_cast<std::size_t>(stores.coded_width) * stores.coded_height);
}

class HardeningStreamFormat : public test::EngineTest {
protected:
    // A range run over the whole set; the luma planes in display order.
    std::vector<std::string> decode_all() {
        luma_frames.clear();
        frame_sink = keep_luma;
        const int last = file_set.count - 1;
        run.mark_in = {0, 0};
        run.mark_out = {last, file_set.sizes[last] / 2048 + 2};
        run.process_mode = MODE_RANGE;
        start_worker();
        wait();
        frame_sink = nullptr;
        return luma_frames;
    }
    std::string write(const std::string& bytes, const char* name = "crafted.m2v") {
        const std::string path = test::temp_dir() + "/" + name;
        test::write_file(path, bytes);
        return path;
    }
};

TEST_F(HardeningStreamFormat, PictureSizesBeyondTheBoundAreRefusedWithAMessage) {
    struct Case {
        int width, height;
        bool accepted;
    } cases[] = {
        {16383, 16383, false},  // the largest the size fields can say: gigabytes of stores
        {4097, 64, false},
        {64, 4097, false},
        // Zero sizes are forbidden; such a header allocated nothing to write into.
        {0, 64, false},
        {64, 0, false},
        {4096, 32, true},
        {32, 4096, true},
        {720, 576, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        fresh_engine();
        platform::set_message_boxes_quiet(true);
        platform::clear_recorded_message_boxes();
        BitWriter w;
        sequence(w, c.width, c.height, 1);
        intra_picture(w, 3);
        intra_slice(w, 0, 2, 20);
        open_set(write(finish_elementary_stream(w)));
        EXPECT_EQ(stores.exist != 0, c.accepted);
        const auto boxes = platform::recorded_message_boxes();
        if (c.accepted) {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(stores.coded_width, (c.width + 15) / 16 * 16);
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_NE(boxes[0].text.find(std::to_string(c.width) + "x" + std::to_string(c.height)), std::string::npos)
                << boxes[0].text;
            EXPECT_NE(boxes[0].text.find("4096"), std::string::npos) << boxes[0].text;
            EXPECT_EQ(run.decode_status, STATUS_END_OF_INPUT);
            // A range run over the refused set ends the same way.
            EXPECT_TRUE(decode_all().empty());
            EXPECT_FALSE(stores.exist);
        }
    }
}

TEST_F(HardeningStreamFormat, ALaterSequenceOfAnotherFormatKeepsTheStoresFormat) {
    // tiny.m2v (176x144 4:2:0) with 422.m2v (352x288 4:2:2) spliced behind it:
    // the second stream's pictures are decoded into stores of the first
    // format, so every tiny picture comes out as alone and nothing is written
    // outside the stores.
    open_set(test::fixture("tiny.m2v"));
    const auto alone = decode_all();
    ASSERT_EQ(alone.size(), 10u);
    fresh_engine();
    platform::set_message_boxes_quiet(true);

    const std::string spliced = test::read_file(test::fixture("tiny.m2v")) + test::read_file(test::fixture("422.m2v"));
    open_set(write(spliced));
    const auto frames = decode_all();
    EXPECT_EQ(video.horizontal_size, 176);
    EXPECT_EQ(video.vertical_size, 144);
    EXPECT_EQ(video.chroma_format, 1);
    EXPECT_EQ(run.decode_status, STATUS_END_OF_INPUT);
    ASSERT_GE(frames.size(), alone.size() + 10);  // 422.m2v's 12 pictures go on being handed over
    for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(frames[i], alone[i]) << "frame " << i;
}

TEST_F(HardeningStreamFormat, FieldPicturesInAProgressiveSequenceStayInsideTheStores) {
    // 32x48 progressive: three macroblock rows, so a field has one whole row
    // of field macroblocks (frame lines 0-31) and the slice of a second row
    // would write lines 32-63 of a 48-line store.
    BitWriter w;
    sequence(w, 32, 48, 1);
    gop_header(w, 1);
    for (int structure : {1, 2}) {
        intra_picture(w, structure);
        intra_slice(w, 0, 2, structure == 1 ? 20 : 24);
        intra_slice(w, 1, 2, 28);
    }
    open_set(write(finish_elementary_stream(w)));
    ASSERT_TRUE(stores.exist);
    ASSERT_EQ(stores.mb_height, 3);
    const auto frames = decode_all();
    ASSERT_EQ(frames.size(), 1u);
    const auto at = [&](int x, int line) { return static_cast<unsigned char>(frames[0][line * 32 + x]); };
    // Both fields' first row is there, interleaved; the half row past the
    // last field row is not decoded.
    EXPECT_EQ(at(0, 0), 148);
    EXPECT_EQ(at(0, 1), 152);
    EXPECT_EQ(at(3, 30), 148);
    EXPECT_EQ(at(3, 31), 152);
    EXPECT_EQ(at(0, 32), 16);
    EXPECT_EQ(at(0, 47), 16);
}

}  // namespace
