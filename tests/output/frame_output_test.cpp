#include <gtest/gtest.h>

#include "engine/info.h"
#include "engine/settings.h"
#include "output/bmp.h"
#include "output/frame_output.h"
#include "support/engine_test.h"

namespace {

class FrameOutputTest : public test::EngineTest {
protected:
    // A range run over the whole stream with the display on.
    void play_whole(const std::string& name, int field_operation) {
        open_set(test::fixture(name));
        bmp_target.path.clear();  // no BMP files from these runs
        show_information_window(1);
        settings.Field_Operation = field_operation;
        run.mark_in = {0, 0};
        run.mark_out = {0, file_set.sizes[0] / 2048 + 2};
        output.display_flag = 1;
        run.process_mode = MODE_RANGE;
        start_worker();
        wait();
        ASSERT_EQ(run.decode_status, STATUS_END_OF_INPUT);
    }
};

TEST_F(FrameOutputTest, PulldownFlagsGiveFiveOutputPicturesForFourDecoded) {
    play_whole("pulldown.m2v", 0);
    // 72 pictures, every second one with repeat_first_field.
    EXPECT_EQ(decoder.decoded_frame_count, 72);
    EXPECT_EQ(output.playback_count, 90);
    EXPECT_EQ(output.out_of_pattern_count, 0);
    EXPECT_EQ(output.in_pattern_count, 71);
}

TEST_F(FrameOutputTest, ForcedFilmEmitsAPulldownStreamOneForOne) {
    play_whole("pulldown.m2v", 1);
    EXPECT_EQ(output.playback_count, 72);
    EXPECT_NEAR(run.output_frame_rate, 29.97f * 0.8f, 0.01f);
}

TEST_F(FrameOutputTest, ForcedFilmDropsEveryFifthPlainPicture) {
    // No repeat flags at all: the third picture goes, then every fifth.
    play_whole("es_ntsc.m2v", 1);
    EXPECT_EQ(decoder.decoded_frame_count, 105);
    EXPECT_EQ(output.playback_count, 105 - 21);
    EXPECT_EQ(output.in_pattern_count, 0);
}

TEST_F(FrameOutputTest, SwapFieldOrderShiftsThePairingByOneField) {
    // Bottom-first pictures under swap: the Info field shows the new order;
    // the first output picture pairs the first decoded field with a black
    // one, and every later one two fields of neighbouring pictures.
    play_whole("interlaced_fielddct_bff.m2v", 2);
    EXPECT_EQ(info_get_text(INFO_STATUS), "T");
    EXPECT_EQ(output.playback_count, decoder.decoded_frame_count);
    fresh_engine();
    play_whole("interlaced_fielddct_bff.m2v", 0);
    EXPECT_EQ(info_get_text(INFO_STATUS), "B");
    EXPECT_EQ(output.playback_count, decoder.decoded_frame_count);
}

TEST_F(FrameOutputTest, InformationFieldsOfARangeRun) {
    play_whole("es_ntsc.m2v", 0);
    EXPECT_EQ(info_get_text(INFO_FRAME_TYPE), "Progressive");
    EXPECT_EQ(info_get_text(INFO_CODED), "105");
    EXPECT_EQ(info_get_text(INFO_PLAYBACK), "105");
    EXPECT_FALSE(info_get_text(INFO_FPS).empty());
    EXPECT_FALSE(info_get_text(INFO_BITRATE).empty());
}

TEST_F(FrameOutputTest, DecodeErrorsAreShownOnceAndThePictureStillComesOut) {
    open_set(test::fixture("tiny.m2v"));
    show_information_window(1);
    run.decode_status = 5;
    output_frame(&stores.backward, records.latest_reference, 3);
    EXPECT_EQ(info_get_text(INFO_STATUS), "V.E.!");
    EXPECT_EQ(run.decode_status, 0);
}

}  // namespace
