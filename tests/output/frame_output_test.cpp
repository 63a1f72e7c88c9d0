#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/info.h"
#include "engine/settings.h"
#include "output/bmp.h"
#include "output/colour.h"
#include "output/dialogs.h"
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

// A door that keeps the last picture drawn, with a window that shows it.
// Open while it lives; the test's own door again after, however the test ends.
class DrawingDoor : public test::TestDoor {
public:
    explicit DrawingDoor(HostDoor& after) : after_(after) { open_host_door(this); }
    ~DrawingDoor() override { open_host_door(&after_); }
    std::vector<std::uint8_t> drawn;
    int draws = 0;
    bool picture_visible() override { return true; }
    void draw_picture(const std::uint8_t* bottom_up, int width, int height) override {
        drawn.assign(bottom_up, bottom_up + 3 * static_cast<std::size_t>(width) * height);
        ++draws;
    }

private:
    HostDoor& after_;
};

// Rows of a 24-bit picture that are black from end to end.
int black_rows(const std::vector<std::uint8_t>& picture, int width) {
    const std::size_t row = 3 * static_cast<std::size_t>(width);
    if (row == 0) return -1;
    int count = 0;
    for (std::size_t at = 0; at + row <= picture.size(); at += row) {
        bool black = true;
        for (std::size_t x = 0; x < row && black; ++x) black = picture[at + x] == 0;
        count += black;
    }
    return count;
}

TEST_F(FrameOutputTest, ARerenderAfterASwappedRangeRunShowsBothFields) {
    // Only a run's first picture pairs with a black field: drawn again after
    // the run, the picture is whole, as without the swap.
    open_set(test::fixture("interlaced_fielddct.m2v"));
    DrawingDoor drawing(door);
    bmp_target.path.clear();
    set_output_colour_space(OUTPUT_RGB);
    settings.Field_Operation = 2;
    range_run_over_first_file(nullptr);
    ASSERT_EQ(run.decode_status, STATUS_END_OF_INPUT);
    drawing.draws = 0;
    refresh_output(1);
    ASSERT_EQ(drawing.draws, 1);
    const std::vector<std::uint8_t> swapped = drawing.drawn;
    settings.Field_Operation = 0;
    refresh_output(1);
    ASSERT_EQ(drawing.draws, 2);
    EXPECT_EQ(black_rows(swapped, geometry.width), 0);
    EXPECT_TRUE(swapped == drawing.drawn);
}

// Every output picture a run made, in order.
std::vector<std::vector<std::uint8_t>> made_pictures;
void keep_picture(const OutputPicture& p) {
    const std::size_t bytes = static_cast<std::size_t>(p.width) * p.height * (p.colour_space == OUTPUT_RGB ? 3 : 2);
    made_pictures.emplace_back(p.data, p.data + bytes);
}

struct LuminanceSetting {
    int on, gamma, offset;
};
void set_luminance(const LuminanceSetting& s) {
    luminance_move_gamma(s.gamma + 256);
    luminance_move_offset(s.offset + 256);
    luminance_set_on(s.on);
}
// The dialog's moves, made as the run reaches one picture.
LuminanceSetting luminance_later{};
int luminance_later_at = -1;
void set_luminance_later(const FrameStore&, const PictureRecord&, int frame_index) {
    if (frame_index == luminance_later_at) set_luminance(luminance_later);
}

TEST_F(FrameOutputTest, TheLuminanceFilterChangedDuringARunAppliesFromThatPicture) {
    // A run's pictures from the change on are those of a run with the new
    // setting from the start: the curve is not left to the run's first
    // picture (a filter switched on later showed black).
    struct Case {
        const char* what;
        LuminanceSetting before, after;
        bool filtered_set_before;  // a set was open, filtered, before this one
    } cases[] = {
        {"switched on", {0, 128, 0}, {1, 128, 0}, false},
        {"switched on in a set opened after a filtered one", {0, 128, 0}, {1, 128, 0}, true},
        {"gamma moved", {1, 0, 0}, {1, 128, 0}, false},
        {"offset moved", {1, 128, 0}, {1, 128, -40}, false},
    };
    const int at = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_engine();
        picture_sink = keep_picture;
        if (c.filtered_set_before) {
            open_set(test::fixture("tiny.m2v"));
            set_luminance({1, 128, 0});
            range_run_over_first_file(nullptr);
        }
        open_set(test::fixture("tiny.m2v"));
        set_luminance(c.before);
        luminance_later = c.after;
        luminance_later_at = at;
        made_pictures.clear();
        range_run_over_first_file(set_luminance_later);
        ASSERT_EQ(run.decode_status, STATUS_END_OF_INPUT);
        const auto changed = made_pictures;

        fresh_engine();
        picture_sink = keep_picture;
        open_set(test::fixture("tiny.m2v"));
        set_luminance(c.after);
        made_pictures.clear();
        range_run_over_first_file(nullptr);
        const auto from_start = made_pictures;

        ASSERT_EQ(changed.size(), 10u);
        ASSERT_EQ(from_start.size(), changed.size());
        EXPECT_NE(changed[0], from_start[0]);  // the change shows
        for (std::size_t i = at; i < changed.size(); ++i) EXPECT_TRUE(changed[i] == from_start[i]) << "picture " << i;
    }
    luminance_later_at = -1;
    made_pictures.clear();
}

TEST_F(FrameOutputTest, AStreamOfOneIPictureOpensToThatPicture) {
    struct Case {
        const char* profile;  // a frame picture, or two fields
    } cases[] = {{"intra"}, {"fields"}};
    // Several sectors long: an I picture read in the set's last sectors is
    // taken as the end of the range.
    const std::string dir = test::temp_dir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const std::string path = dir + "/" + c.profile + ".m2v";
        const auto gen = test::run_command(test::binary("streamgen") + " --seed 2 --profile " + c.profile +
                                           " --frames 1 --width 352 --height 288 -o '" + path + "' 2>&1");
        ASSERT_EQ(gen.status, 0) << gen.out;
        fresh_engine();
        DrawingDoor drawing(door);
        open_set(path);
        // Drawn at the stream's size (the output set up for it), not black.
        EXPECT_EQ(records.latest_reference.type, I_PICTURE);
        ASSERT_EQ(drawing.draws, 1);
        EXPECT_EQ(geometry.width, 352);
        EXPECT_EQ(geometry.height, 288);
        ASSERT_EQ(drawing.drawn.size(), 3u * 352 * 288);
        EXPECT_EQ(black_rows(drawing.drawn, geometry.width), 0);
    }
}

TEST_F(FrameOutputTest, AFieldCodedFrameShowsTheOrderOfItsFirstField) {
    // Streams of field pictures whose first frame has its bottom field (seed
    // 1) or its top field (seed 2) first; swapping shows the other order.
    struct Case {
        int seed;
        char first_field;
        int field_operation;
        const char* order;
    } cases[] = {{1, 'b', 0, "B"}, {1, 'b', 2, "T"}, {2, 't', 0, "T"}, {2, 't', 2, "B"}};
    const std::string dir = test::temp_dir();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seed) + " " + std::to_string(c.field_operation));
        const std::string path = dir + "/fields.m2v";
        const std::string gen_args = " --seed " + std::to_string(c.seed) + " --profile fields --frames 4";
        const auto gen = test::run_command(test::binary("streamgen") + gen_args + " --summary -o '" + path + "'");
        ASSERT_EQ(gen.status, 0) << gen.out;
        ASSERT_EQ(gen.out.substr(0, 2), std::string("I") + c.first_field) << gen.out;
        fresh_engine();
        open_set(path);
        bmp_target.path.clear();
        show_information_window(1);
        settings.Field_Operation = c.field_operation;
        range_run_over_first_file(nullptr);
        ASSERT_EQ(run.decode_status, STATUS_END_OF_INPUT);
        EXPECT_EQ(info_get_text(INFO_STATUS), c.order);
    }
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
