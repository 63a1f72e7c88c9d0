#include <gtest/gtest.h>

#include <vector>

#include "engine/info.h"
#include "engine/settings.h"
#include "output/frame_output.h"
#include "support/bit_writer.h"
#include "support/engine_test.h"
#include "video/picture.h"

namespace {

using test::BitWriter;

// A 32x32 progressive 4:2:0 stream, built macroblock by macroblock.
struct TinyStream {
    BitWriter w;

    TinyStream() {
        w.start_code(0xB3);
        w.put(32, 12);
        w.put(32, 12);
        w.put(1, 4);
        w.put(4, 4);
        w.put(0x3FFFF, 18);
        w.put(1, 1);
        w.put(16, 10);
        w.put(0, 1);
        w.put(0, 1);
        w.put(0, 1);
        w.start_code(0xB5);  // sequence extension: progressive, 4:2:0
        w.put(1, 4);
        w.put(0x48, 8);
        w.put(1, 1);
        w.put(1, 2);
        w.put(0, 4);
        w.put(0, 12);
        w.put(1, 1);
        w.put(0, 8);
        w.put(0, 1);
        w.put(0, 7);
        w.start_code(0xB8);
        w.put(0, 25);
        w.put(1, 1);  // closed_gop
        w.put(0, 1);
    }

    void picture(int type, int f_code) {
        w.start_code(0x00);
        w.put(0, 10);
        w.put(type, 3);
        w.put(0xFFFF, 16);
        if (type == 2 || type == 3) w.put(0x7, 4);
        if (type == 3) w.put(0x7, 4);
        w.put(0, 1);
        w.start_code(0xB5);
        w.put(8, 4);
        for (int i = 0; i < 4; ++i) w.put(f_code, 4);
        w.put(0, 2);  // intra_dc_precision 8 bits
        w.put(3, 2);  // frame picture
        w.put(0, 1);  // top_field_first
        w.put(1, 1);  // frame_pred_frame_dct
        w.put(0, 5);  // concealment, q_scale_type, intra_vlc_format, alternate_scan, repeat_first_field
        w.put(0, 1);  // chroma_420_type
        w.put(1, 1);  // progressive_frame
        w.put(0, 1);  // composite_display_flag
    }

    void slice(int row) {
        w.start_code(static_cast<std::uint32_t>(row + 1));
        w.put(8, 5);  // quantiser_scale_code
        w.put(0, 1);
    }

    // An intra macroblock whose luma blocks all have the DC value 128 + dc
    // (the first carries the difference from the slice's predictor 0).
    void intra_macroblock(int dc) {
        w.put(1, 1);  // address increment 1
        w.put(1, 1);  // intra
        for (int b = 0; b < 4; ++b) {
            if (b == 0 && dc != 0) {
                // dc from 16 to 31: size 5 ("1110"), then the 5 bits.
                w.put(0xE, 4);
                w.put(static_cast<std::uint32_t>(dc), 5);
            } else {
                w.put(0x4, 3);  // size 0
            }
            w.put(0x2, 2);  // end of block
        }
        for (int b = 0; b < 2; ++b) {
            w.put(0x0, 2);  // chroma size 0
            w.put(0x2, 2);
        }
    }

    // A forward-predicted macroblock without coded blocks.
    void forward_macroblock(int motion_code_h, int residual_bits, int residual) {
        w.put(1, 1);    // address increment 1
        w.put(1, 3);    // "001": motion compensated, not coded
        put_motion(motion_code_h);
        if (motion_code_h) w.put(static_cast<std::uint32_t>(residual), residual_bits);
        put_motion(0);  // vertical
    }

    void put_motion(int code) {
        static const char* codes[] = {"1",         "01",        "001",        "0001",       "000011",    "0000101",
                                      "0000100",   "0000011",   "000001011",  "000001010",  "000001001", "0000010001",
                                      "0000010000", "0000001111", "0000001110", "0000001101", "0000001100"};
        const int m = code < 0 ? -code : code;
        for (const char* c = codes[m]; *c; ++c) w.put(*c - '0', 1);
        if (m) w.put(code < 0, 1);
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

    std::string bytes() {
        w.start_code(0xB7);
        std::string b = w.data();
        b.append(2 * 2048 - b.size() % 2048, '\xFF');
        return b;
    }
};

std::vector<std::string> captured;

void capture(const FrameStore& planes, const PictureRecord&, int) {
    captured.push_back(std::string(reinterpret_cast<const char*>(planes.y), 32 * 32));
}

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
        captured.clear();
        range_run_over_first_file(capture);
        return captured;
    }
    static int at(const std::string& y, int x, int row) { return static_cast<unsigned char>(y[row * 32 + x]); }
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

TEST_F(DecoderErrorsTest, ARunPastTheLastCoefficientIsABitstreamError) {
    TinyStream s;
    s.reference_picture();
    s.picture(1, 15);
    s.slice(0);
    // First macroblock: its first block escapes with run 63 from index 1.
    s.w.put(1, 1);
    s.w.put(1, 1);
    s.w.put(0x4, 3);
    s.w.put(0x1, 6);   // escape
    s.w.put(63, 6);    // run
    s.w.put(1, 12);    // level 1
    s.w.put(0x2, 2);
    const auto frames = decode(s.bytes());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(info_get_text(INFO_STATUS), "V.E.!");
    // The damaged macroblock is not written: the store keeps what it held,
    // here the black it was allocated with.
    EXPECT_EQ(at(frames[1], 0, 0), 16);
}

TEST_F(DecoderErrorsTest, ForbiddenFCodeZeroIsABitstreamError) {
    TinyStream s;
    s.reference_picture();
    s.picture(2, 0);
    s.slice(0);
    s.forward_macroblock(1, 0, 0);
    const auto frames = decode(s.bytes());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(info_get_text(INFO_STATUS), "V.E.!");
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

TEST_F(DecoderErrorsTest, MissingSlicesEndThePictureWithOneError) {
    TinyStream s;
    s.reference_picture();
    s.picture(2, 1);
    s.slice(0);
    s.forward_macroblock(0, 0, 0);
    // The second row's slice is missing: the next start code is not a slice.
    const auto frames = decode(s.bytes());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(info_get_text(INFO_STATUS), "V.E.!");
}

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

}  // namespace
