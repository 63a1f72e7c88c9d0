#include <gtest/gtest.h>

#include "engine/info.h"
#include "input/bitstream.h"
#include "output/frame_output.h"
#include "support/engine_test.h"
#include "support/streams.h"
#include "video/headers.h"
#include "video/picture.h"

namespace {

using namespace test::streams;

// Any buffer size: the header layer keeps none.
constexpr int vbv = 112;

// Temporal reference 5 and a byte of extra information, which the header
// layer passes over.
void picture(BitWriter& w, int type) { picture_header(w, type, 5, 0xA5); }

// A coding extension whose fields mostly differ from the defaults, so that
// each is seen to land in its own place.
CodingExtension varied_coding_extension() {
    CodingExtension c;
    c.f_code = {1, 2, 3, 4};
    c.intra_dc_precision = 2;
    c.top_field_first = 1;
    c.frame_pred_frame_dct = 0;
    c.concealment_motion_vectors = 1;
    c.q_scale_type = 1;
    c.alternate_scan = 1;
    c.repeat_first_field = 1;
    c.progressive_frame = 0;
    return c;
}

// The header search ends at a slice start code; a byte of the slice follows.
void slice(BitWriter& w) {
    w.start_code(0x01);
    w.put(0x55, 8);
}

class HeadersTest : public test::EngineTest {
protected:
    // Points the reader at the bytes, as an elementary stream. The stream is
    // padded to whole sectors and one more: the end of the input counts from
    // the read of the sector in which the file ends.
    void load(const std::string& bytes) {
        const std::string path = test::temp_dir() + "/s.m2v";
        test::write_file(path, padded_past_end(bytes));
        file_set.fds[0] = open_stream_file(path);
        file_set.count = 1;
        measure_file_set();
        file_set.current = 0;
        file_set.end_of_data = 0;
        run.end_file = 0;
        run.end_offset = 1 << 30;
        bits.program_stream = 0;
        init_bitstream();
    }
};

TEST_F(HeadersTest, SequenceHeaderAndExtensionFillTheVideoState) {
    int intra[64], non_intra[64];
    for (int i = 0; i < 64; ++i) {
        intra[i] = 8 + i;
        non_intra[i] = 100 + i;
    }
    BitWriter w;
    sequence_header(w, 0x2D0, 0x1E0, 3, 4, vbv, intra, non_intra);
    sequence_extension(w, 1, 2, 1, 2, 1, 1);
    w.start_code(0xB2);  // user data is passed over
    w.bytes("user data");
    gop_header(w, 1, time_code(1, 2, 3, 4));
    picture(w, 1);
    picture_coding_extension(w, varied_coding_extension());
    slice(w);
    load(w.data());
    ASSERT_EQ(read_next_header(0), 1);
    EXPECT_EQ(video.horizontal_size, 0x2D0 | (1 << 12));
    EXPECT_EQ(video.vertical_size, 0x1E0 | (2 << 12));
    EXPECT_EQ(video.aspect_ratio_information, 3);
    EXPECT_EQ(video.frame_rate_code, 4);
    EXPECT_FLOAT_EQ(video.frame_rate, static_cast<float>(30000.0 / 1001.0 * 2 / 2));
    EXPECT_EQ(video.progressive_sequence, 1);
    EXPECT_EQ(video.chroma_format, 2);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(video.intra_quantiser_matrix[i], intra[i]);
        EXPECT_EQ(video.chroma_intra_quantiser_matrix[i], intra[i]);
        EXPECT_EQ(video.non_intra_quantiser_matrix[i], non_intra[i]);
        EXPECT_EQ(video.chroma_non_intra_quantiser_matrix[i], non_intra[i]);
    }
    EXPECT_EQ(video.closed_gop, 1);
    EXPECT_EQ(video.picture_coding_type, I_PICTURE);
    EXPECT_EQ(records.current.type, I_PICTURE);
    EXPECT_EQ(video.f_code[0][0], 1);
    EXPECT_EQ(video.f_code[0][1], 2);
    EXPECT_EQ(video.f_code[1][0], 3);
    EXPECT_EQ(video.f_code[1][1], 4);
    EXPECT_EQ(video.intra_dc_precision, 2);
    EXPECT_EQ(video.picture_structure, 3);
    EXPECT_EQ(video.concealment_motion_vectors, 1);
    EXPECT_EQ(video.q_scale_type, 1);
    EXPECT_EQ(video.alternate_scan, 1);
    EXPECT_EQ(records.current.field_flags, 3);
    EXPECT_EQ(records.current.progressive_frame, 0);
    // The reader stands on the slice start code.
    EXPECT_EQ(peek_bits(32), 0x101u);
}

TEST_F(HeadersTest, DefaultMatricesAndTheFrameRateTable) {
    struct Case {
        int code, n, d;
        float rate;
    } cases[] = {{0, 0, 0, 0.0f},  {1, 0, 0, 23.976025f}, {3, 0, 0, 25.0f}, {4, 1, 0, 59.94006f},
                 {5, 0, 1, 15.0f}, {8, 0, 0, 60.0f},      {9, 0, 0, -1.0f}, {15, 1, 0, -2.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        BitWriter w;
        sequence_header(w, 352, 288, 2, c.code, vbv);
        sequence_extension(w, 0, 1, 0, 0, c.n, c.d);
        picture(w, 1);
        slice(w);
        load(w.data());
        ASSERT_EQ(read_next_header(0), 1);
        EXPECT_FLOAT_EQ(video.frame_rate, c.rate);
        EXPECT_EQ(video.intra_quantiser_matrix[0], 8);
        EXPECT_EQ(video.intra_quantiser_matrix[1], 16);
        EXPECT_EQ(video.intra_quantiser_matrix[7], 34);
        EXPECT_EQ(video.intra_quantiser_matrix[63], 83);
        EXPECT_EQ(video.non_intra_quantiser_matrix[10], 16);
        EXPECT_EQ(video.chroma_intra_quantiser_matrix[63], 83);
    }
}

TEST_F(HeadersTest, QuantMatrixExtensionLoadsLumaIntoChromaButNotBack) {
    int m[64], c[64];
    for (int i = 0; i < 64; ++i) {
        m[i] = 200 - i;
        c[i] = 1 + i;
    }
    auto stream = [&](bool intra, bool chroma_intra) {
        BitWriter w;
        sequence_header(w, 352, 288, 2, 3, vbv);
        sequence_extension(w, 0, 2, 0, 0, 0, 0);
        quant_matrix_extension(w, intra ? m : nullptr, nullptr, chroma_intra ? c : nullptr, nullptr);
        picture(w, 1);
        slice(w);
        return w.data();
    };
    load(stream(true, false));
    ASSERT_EQ(read_next_header(0), 1);
    EXPECT_EQ(video.load_intra_quantiser_matrix, 1);
    EXPECT_EQ(video.chroma_intra_quantiser_matrix[5], m[5]);
    EXPECT_EQ(video.intra_quantiser_matrix[5], m[5]);

    load(stream(false, true));
    ASSERT_EQ(read_next_header(0), 1);
    EXPECT_EQ(video.intra_quantiser_matrix[5], 27);  // the default, from the sequence header
    EXPECT_EQ(video.chroma_intra_quantiser_matrix[5], c[5]);
    EXPECT_EQ(video.load_chroma_intra_quantiser_matrix, 1);
}

TEST_F(HeadersTest, EveryOtherExtensionIsConsumedToTheBit) {
    // Each extension is followed by a picture coding extension whose fields
    // come out right only if the one before was read to its last bit.
    for (int colour = 0; colour < 2; ++colour) {
        for (int kind : {2, 4, 7, 5, 6, 9}) {
            SCOPED_TRACE(std::to_string(kind) + " colour " + std::to_string(colour));
            BitWriter w;
            sequence_header(w, 720, 576, 2, 3, vbv);
            sequence_extension(w, 0, 1, 0, 0, 0, 0);
            if (kind == 2) {
                sequence_display_extension(w, 5, colour, 720, 576);
            } else if (kind == 4) {
                w.start_code(0xB5);
                w.put(kind, 4);
                w.put(0x7FFFFFFF, 31);
                w.put(0x7FFFFFFF, 31);
                w.put(0x7FFFFFFF, 26);
            } else if (kind == 5 || kind == 6 || kind == 9) {
                w.start_code(0xB5);
                w.put(kind, 4);
                w.put(0xFFFFF, 20);  // not parsed: passed over by the start-code search
            }
            picture(w, 3);
            CodingExtension c = varied_coding_extension();
            c.top_field_first = 0;
            c.composite_display_flag = colour;
            picture_coding_extension(w, c);
            if (kind == 7) {
                // Frame picture of an interlaced sequence with repeat_first_field: three offsets.
                picture_display_extension(w, 3, 0xFFFF, 0xFFFF);
            }
            // A second coding extension overrides the first.
            CodingExtension second;
            second.f_code = {9, 8, 7, 6};
            second.intra_dc_precision = 3;
            second.picture_structure = 2;
            second.top_field_first = 1;
            second.intra_vlc_format = 1;
            picture_coding_extension(w, second);
            slice(w);
            load(w.data());
            ASSERT_EQ(read_next_header(0), 1);
            EXPECT_EQ(video.picture_coding_type, B_PICTURE);
            EXPECT_EQ(video.f_code[0][0], 9);
            EXPECT_EQ(video.f_code[1][1], 6);
            EXPECT_EQ(video.intra_dc_precision, 3);
            EXPECT_EQ(video.picture_structure, 2);
            EXPECT_EQ(video.intra_vlc_format, 1);
            EXPECT_EQ(video.progressive_frame, 1);
            EXPECT_EQ(records.current.field_flags, 2);
            EXPECT_EQ(peek_bits(32), 0x101u);
        }
    }
}

TEST_F(HeadersTest, PictureDisplayExtensionOffsetCount) {
    struct Case {
        int progressive_sequence, structure, tff, rff, offsets;
    } cases[] = {{1, 3, 1, 1, 3}, {1, 3, 0, 1, 2}, {1, 3, 1, 0, 1}, {0, 3, 0, 1, 3}, {0, 3, 0, 0, 2}, {0, 1, 0, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offsets);
        BitWriter w;
        sequence_header(w, 352, 288, 2, 3, vbv);
        sequence_extension(w, c.progressive_sequence, 1, 0, 0, 0, 0);
        picture(w, 2);
        CodingExtension e = varied_coding_extension();
        e.picture_structure = c.structure;
        e.top_field_first = c.tff;
        e.repeat_first_field = c.rff;
        picture_coding_extension(w, e);
        picture_display_extension(w, c.offsets, 0x1234, 0x5678);
        // Right after the offsets: a second coding extension would be misread
        // if too few or too many offsets were taken.
        CodingExtension next;
        next.f_code = {15, 14, 13, 12};
        next.picture_structure = next.frame_pred_frame_dct = next.progressive_frame = 0;
        picture_coding_extension(w, next);
        slice(w);
        load(w.data());
        ASSERT_EQ(read_next_header(0), 1);
        EXPECT_EQ(video.f_code[0][0], 15);
        EXPECT_EQ(video.f_code[1][1], 12);
    }
}

TEST_F(HeadersTest, AStreamWithoutExtensionsKeepsThePreviousValues) {
    video.chroma_format = 2;
    video.progressive_sequence = 1;
    video.frame_rate = 25.0f;
    BitWriter w;
    sequence_header(w, 352, 240, 2, 4, vbv);
    picture(w, 1);
    slice(w);
    load(w.data());
    ASSERT_EQ(read_next_header(0), 1);
    EXPECT_EQ(video.horizontal_size, 352);
    EXPECT_EQ(video.chroma_format, 2);
    EXPECT_EQ(video.progressive_sequence, 1);
    EXPECT_EQ(video.frame_rate, 25.0f);
}

TEST_F(HeadersTest, AspectRatioNames) {
    const char* names[] = {"", "1:1", "4:3", "16:9", "2.21:1", "", ""};
    for (int a = 0; a < 7; ++a) EXPECT_STREQ(aspect_ratio_name(a), names[a]);
}

TEST_F(HeadersTest, EndOfInputIsSeenAtTheNextStartCodePrefix) {
    BitWriter w;
    sequence_header(w, 352, 288, 2, 3, vbv);
    picture(w, 1);
    slice(w);
    const std::string bytes = w.data();
    const std::string path = test::temp_dir() + "/short.m2v";
    test::write_file(path, bytes);
    file_set.fds[0] = open_stream_file(path);
    file_set.count = 1;
    measure_file_set();
    run.end_offset = 1 << 30;
    init_bitstream();
    // The file ends inside its first sector: the rest of the buffer is
    // sequence-end codes and the end flag is set; the picture in the real
    // data is still found, and the first start code beyond it ends the search.
    EXPECT_EQ(file_set.end_of_data, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bits.buffer) + bytes.size(), 8),
              std::string("\0\0\1\xB7\0\0\1\xB7", 8));
    EXPECT_EQ(read_next_header(0), 1);
    EXPECT_EQ(read_next_header(0), 0);
}

// Builds a file of `sectors` sectors with an I picture header at `at`.
std::string stream_with_i_picture_at(std::int64_t sectors, std::int64_t at) {
    std::string bytes(static_cast<std::size_t>(sectors * SECTOR_SIZE), '\xFF');
    BitWriter w;
    picture(w, 1);
    slice(w);
    const std::string pic = w.data();
    bytes.replace(static_cast<std::size_t>(at), pic.size(), pic);
    return bytes;
}

TEST_F(HeadersTest, IPicturesAreRecordedTwoSectorsBeforeTheReadPosition) {
    const std::string dir = test::temp_dir();
    struct Case {
        std::int64_t at;  // byte offset of the picture header in the second file
        int file;
        std::int64_t sector;
    } cases[] = {
        // The header is parsed with its own sector read: the record is the
        // sector before it, in the first sector of a file the last of the one before.
        {100, 0, 9},
        {SECTOR_SIZE + 100, 1, 0},
        {2 * SECTOR_SIZE + 100, 1, 1},
        {5 * SECTOR_SIZE + 100, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        test::write_file(dir + "/a_1.m2v", std::string(10 * SECTOR_SIZE, '\xFF'));
        test::write_file(dir + "/a_2.m2v", stream_with_i_picture_at(8, c.at));
        file_set.fds[0] = open_stream_file(dir + "/a_1.m2v");
        file_set.fds[1] = open_stream_file(dir + "/a_2.m2v");
        file_set.count = 2;
        measure_file_set();
        file_set.current = 1;
        file_set.file_base = file_set.sizes[0];
        seek_file(1, 0);
        run.end_file = 1;
        run.end_offset = 1 << 30;
        bits.program_stream = 0;
        file_set.end_of_data = 0;
        init_bitstream();
        ASSERT_EQ(read_next_header(0), 1);
        EXPECT_EQ(records.current.file_index, c.file);
        EXPECT_EQ(records.current.sector, c.sector);
        EXPECT_EQ(run.start_file, 1);
        EXPECT_EQ(run.start_offset, tell_file(1));
        close_input_files();
    }
    // In the first file a negative sector becomes 0.
    test::write_file(dir + "/b.m2v", stream_with_i_picture_at(4, 10));
    load(test::read_file(dir + "/b.m2v"));
    ASSERT_EQ(read_next_header(0), 1);
    EXPECT_EQ(records.current.file_index, 0);
    EXPECT_EQ(records.current.sector, 0);
}

TEST_F(HeadersTest, RecordsShiftForReferencePicturesOnly) {
    records.current = PictureRecord{I_PICTURE, 0, 7, 1, 2};
    video.picture_coding_type = I_PICTURE;
    video.picture_structure = FRAME_PICTURE;
    picture_bookkeeping();
    records.current = PictureRecord{B_PICTURE, 0, 7, 0, 3};
    video.picture_coding_type = B_PICTURE;
    picture_bookkeeping();
    EXPECT_EQ(records.latest_reference.type, I_PICTURE);
    records.current = PictureRecord{4, 0, 7, 0, 1};
    video.picture_coding_type = 4;  // outside 1 to 3: shifted like a reference picture
    picture_bookkeeping();
    EXPECT_EQ(records.latest_reference.type, 4);
    EXPECT_EQ(records.previous_reference.type, I_PICTURE);
    EXPECT_EQ(records.previous_reference.field_flags, 2);
}

TEST_F(HeadersTest, AFieldCodedFrameShiftsTheRecordsOnceAndSaysWhichFieldCameFirst) {
    struct Case {
        int first, second;  // picture_structure of the two fields
        int field_flags;
    } cases[] = {{TOP_FIELD, BOTTOM_FIELD, 2}, {BOTTOM_FIELD, TOP_FIELD, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        records.latest_reference = PictureRecord{I_PICTURE, 0, 3, 1, 3};
        video.picture_coding_type = P_PICTURE;
        const int structures[2] = {c.first, c.second};
        for (int field = 0; field < 2; ++field) {
            decoder.second_field = field;
            video.picture_structure = structures[field];
            records.current = PictureRecord{P_PICTURE, 0, 3, 0, 0};  // top_field_first 0 by syntax
            picture_bookkeeping();
            EXPECT_EQ(records.current.field_flags, c.field_flags);
        }
        // The frame before stays the previous reference, to go out in its turn.
        EXPECT_EQ(records.previous_reference.type, I_PICTURE);
        EXPECT_EQ(records.previous_reference.progressive_frame, 1);
        EXPECT_EQ(records.previous_reference.field_flags, 3);
        EXPECT_EQ(records.latest_reference.type, P_PICTURE);
        EXPECT_EQ(records.latest_reference.field_flags, c.field_flags);
    }
}

TEST_F(HeadersTest, ProjectBookkeepingReportsAMissingReferenceAsPE) {
    show_information_window(1);
    run.project_saving = 1;
    video.picture_structure = FRAME_PICTURE;
    decoder.decoded_frame_count = 3;
    records.latest_reference = PictureRecord{4, 0, 0, 0, 0};
    records.current = PictureRecord{P_PICTURE, 0, 0, 0, 1};
    video.picture_coding_type = P_PICTURE;
    picture_bookkeeping();
    EXPECT_EQ(info_get_text(INFO_STATUS), "P.E.!");
    EXPECT_EQ(gop_entries.count, 1);
    EXPECT_EQ(gop_entries.entries[0].type, P_PICTURE);
    EXPECT_EQ(gop_entries.entries[0].field_flags, 1);
}

TEST_F(HeadersTest, AGopOf499PicturesIsKeptAndThe500thEndsTheProcess) {
    run.project_saving = 1;
    video.picture_structure = FRAME_PICTURE;
    video.picture_coding_type = I_PICTURE;
    records.current.type = I_PICTURE;
    picture_bookkeeping();
    video.picture_coding_type = B_PICTURE;
    records.current.type = B_PICTURE;
    for (int i = 1; i < 499; ++i) picture_bookkeeping();
    EXPECT_EQ(gop_entries.count, 499);
    platform::set_message_boxes_quiet(false);
    EXPECT_EXIT(picture_bookkeeping(), ::testing::ExitedWithCode(1), "Too many pictures per GOP \\(>= 500\\)");
}

}  // namespace
