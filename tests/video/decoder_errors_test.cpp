#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/info.h"
#include "engine/settings.h"
#include "output/frame_output.h"
#include "support/engine_test.h"
#include "support/streams.h"
#include "video/picture.h"
#include "video/slice_threads.h"

namespace {

using namespace test::streams;

// A 32x32 progressive 4:2:0 stream, built macroblock by macroblock.
struct TinyStream {
    BitWriter w;

    TinyStream() {
        sequence(w, 32, 32, 1, 4);
        gop_header(w, 1);
    }

    // A frame picture whose four f_codes are f_code.
    void picture(int type, int f_code) {
        picture_header(w, type);
        CodingExtension c;
        c.f_code = {f_code, f_code, f_code, f_code};
        picture_coding_extension(w, c);
    }

    void slice(int row) { slice_header(w, row); }

    // An intra macroblock whose luma blocks all have the DC value 128 + dc
    // (the first carries the difference from the slice's predictor 0).
    void intra_macroblock(int dc) { test::streams::intra_macroblock(w, dc); }

    // A forward-predicted macroblock without coded blocks.
    void forward_macroblock(int motion_code_h, int residual_bits, int residual) {
        test::streams::forward_macroblock(w, motion_code_h, residual_bits, residual);
    }

    // The I picture of the tests: the right macroblock of the top row at 148,
    // everything else at 128.
    void reference_picture() {
        picture(1, 15);
        slice(0);
        intra_macroblock(0);
        intra_macroblock(20);
        slice(1);
        intra_macroblock(0);
        intra_macroblock(0);
    }

    std::string bytes() { return finish_elementary_stream(w); }
};

std::vector<std::string> captured;

void capture(const FrameStore& planes, const PictureRecord&, int) {
    captured.push_back(std::string(reinterpret_cast<const char*>(planes.y), 32 * 32));
}

int at(const std::string& y, int x, int row) { return static_cast<unsigned char>(y[row * 32 + x]); }

class DecoderErrorsTest : public test::EngineTest {
protected:
    // Decodes the whole stream; returns the luma planes in display order.
    std::vector<std::string> decode(const std::string& bytes) {
        const std::string path = test::temp_dir() + "/crafted.m2v";
        test::write_file(path, bytes);
        open_set(path);
        show_information_window(1);
        // Forced FILM: frame output then writes no field order into the Info
        // field, which keeps the decoder's error text readable.
        settings.Field_Operation = 1;
        // Side by side (where reconstruction.threaded says): the default
        // count decodes pictures this small one slice after the other.
        reconstruction.threads = 4;
        captured.clear();
        range_run_over_first_file(capture);
        return captured;
    }
};

TEST_F(DecoderErrorsTest, TheReferencePictureDecodesAsBuilt) {
    TinyStream s;
    s.reference_picture();
    const auto frames = decode(s.bytes());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(at(frames[0], 0, 0), 128);
    EXPECT_EQ(at(frames[0], 20, 5), 148);
    EXPECT_EQ(at(frames[0], 31, 15), 148);
    EXPECT_EQ(at(frames[0], 31, 16), 128);
    EXPECT_EQ(info_get_text(INFO_STATUS), "");
}

TEST_F(DecoderErrorsTest, VectorsFarOutsideThePictureReadItsEdge) {
    // f_code 9: motion_code 15 with residual 255 points 1920 samples to the
    // right, and -15 as far to the left; the samples read are those of the
    // nearest column inside the reference.
    for (int sign : {1, -1}) {
        SCOPED_TRACE(sign);
        TinyStream s;
        s.reference_picture();
        s.picture(2, 9);
        s.slice(0);
        s.forward_macroblock(15 * sign, 8, 255);
        s.slice(1);
        s.forward_macroblock(0, 0, 0);
        s.forward_macroblock(0, 0, 0);
        const auto frames = decode(s.bytes());
        ASSERT_EQ(frames.size(), 2u);
        for (int row = 0; row < 16; ++row)
            for (int x = 0; x < 16; ++x) ASSERT_EQ(at(frames[1], x, row), sign > 0 ? 148 : 128) << x << "," << row;
        EXPECT_EQ(info_get_text(INFO_STATUS), "");
    }
}

TEST_F(DecoderErrorsTest, PictureTypesOutsideIPBAreSkipped) {
    TinyStream s;
    s.reference_picture();
    s.picture(4, 15);  // a D picture: no decoding process here
    s.slice(0);
    s.intra_macroblock(31);
    s.picture(0, 15);
    s.slice(0);
    const auto frames = decode(s.bytes());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(at(frames[0], 0, 0), 128);
    EXPECT_EQ(decoder.decoded_frame_count, 1);
}

// A second picture with a bitstream error: both pictures are handed on and
// the error is shown.
struct BitstreamErrorCase {
    const char* name;
    std::function<void(TinyStream&)> damaged_picture;  // written after the reference picture
    std::function<void(const std::vector<std::string>& frames)> check = [](const auto&) {};
};

void PrintTo(const BitstreamErrorCase& c, std::ostream* os) { *os << c.name; }

class DecoderBitstreamErrorTest : public DecoderErrorsTest, public ::testing::WithParamInterface<BitstreamErrorCase> {};

TEST_P(DecoderBitstreamErrorTest, IsShownAndBothPicturesAreHandedOn) {
    TinyStream s;
    s.reference_picture();
    GetParam().damaged_picture(s);
    const auto frames = decode(s.bytes());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(info_get_text(INFO_STATUS), "V.E.!");
    GetParam().check(frames);
}

const BitstreamErrorCase bitstream_errors[] = {
    {"RunPastTheLastCoefficient",
     [](TinyStream& s) {
         s.picture(1, 15);
         s.slice(0);
         // First macroblock: its first block escapes with run 63 from index 1.
         s.w.put(1, 1);
         s.w.put(1, 1);
         s.w.put(0x4, 3);
         s.w.put(0x1, 6);  // escape
         s.w.put(63, 6);   // run
         s.w.put(1, 12);   // level 1
         s.w.put(0x2, 2);
     },
     [](const std::vector<std::string>& frames) {
         // The damaged macroblock is not written: the store keeps what it
         // held, here the black it was allocated with.
         EXPECT_EQ(at(frames[1], 0, 0), 16);
     }},
    {"ForbiddenFCodeZero",
     [](TinyStream& s) {
         s.picture(2, 0);
         s.slice(0);
         s.forward_macroblock(1, 0, 0);
     }},
    // One error for the whole picture.
    {"MissingSlicesEndThePicture",
     [](TinyStream& s) {
         s.picture(2, 1);
         s.slice(0);
         s.forward_macroblock(0, 0, 0);
         // The second row's slice is missing: the next start code is not a slice.
     }},
};

INSTANTIATE_TEST_SUITE_P(DecoderErrors, DecoderBitstreamErrorTest, ::testing::ValuesIn(bitstream_errors),
                         [](const auto& info) { return std::string(info.param.name); });

// The start code that ends a picture's slices early belongs to the next
// header: the picture after it is decoded, not lost.
TEST_F(DecoderErrorsTest, ThePictureAfterMissingSlicesIsDecoded) {
    for (const bool side_by_side : {false, true}) {
        SCOPED_TRACE(side_by_side);
        reconstruction.threaded = side_by_side;
        TinyStream s;
        s.reference_picture();
        s.picture(2, 1);
        s.slice(0);
        s.forward_macroblock(0, 0, 0);
        s.picture(2, 1);
        s.slice(0);
        s.forward_macroblock(0, 0, 0);
        s.forward_macroblock(0, 0, 0);
        s.slice(1);
        s.forward_macroblock(0, 0, 0);
        s.forward_macroblock(0, 0, 0);
        const auto frames = decode(s.bytes());
        EXPECT_EQ(frames.size(), 3u);
        EXPECT_EQ(decoder.decoded_frame_count, 3);
    }
    reconstruction = ReconstructionSettings{};
}

// Macroblock stuffing without end makes a slice as long as the input: the
// copy the slices are decoded from would have to hold all of it. Beyond the
// slice limit the slice is abandoned as damaged, one after the other and side
// by side alike, and the copy stays small; within it the slice decodes.
TEST_F(DecoderErrorsTest, ASliceBeyondTheLimitIsAbandonedAndItsCopyStaysSmall) {
    const struct {
        const char* what;
        int stuffing;  // macroblock_stuffing codes before the slice's first macroblock
        bool abandoned;
    } cases[] = {{"within the limit", 2000, false}, {"beyond the limit", 400000, true}};
    for (const bool threaded : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (threaded ? ", side by side" : ", one after the other"));
            fresh_engine();
            reconstruction.threaded = threaded;
            reconstruction.gather_cap = 700;
            reconstruction.slice_limit = 8192;
            TinyStream s;
            s.picture(1, 15);
            s.slice(0);
            for (int i = 0; i < c.stuffing; ++i) s.w.put(0x00F, 11);
            s.intra_macroblock(0);
            s.intra_macroblock(20);
            s.slice(1);
            s.intra_macroblock(0);
            s.intra_macroblock(0);
            const auto frames = decode(s.bytes());
            ASSERT_EQ(frames.size(), 1u);
            // The second slice decodes either way.
            EXPECT_EQ(at(frames[0], 0, 16), 128);
            if (c.abandoned) {
                EXPECT_EQ(info_get_text(INFO_STATUS), "V.E.!");
                EXPECT_EQ(at(frames[0], 20, 5), 16) << "the abandoned slice wrote no macroblock";
                EXPECT_LT(side_by_side.gathered.bytes.capacity(), 4 * reconstruction.slice_limit);
            } else {
                EXPECT_EQ(info_get_text(INFO_STATUS), "");
                EXPECT_EQ(at(frames[0], 20, 5), 148);
            }
        }
}

}  // namespace
