/*
 * Drives the move functions behind the clip, resize and luminance controls and reads the results
 * back from the global filters. A move returns whether it was accepted, and a refused one leaves
 * the stored values as they were. Moves within a test build on one another, so their order
 * matters. The last test skips the moves, writes filters directly and checks the size that
 * compute_output_geometry derives.
 */
#include <gtest/gtest.h>

#include "output/colour.h"
#include "output/dialogs.h"
#include "video/picture.h"

namespace {

class DialogRulesTest : public ::testing::Test {
protected:
    void SetUp() override { filters = PictureFilters{}; }
    void TearDown() override { filters = PictureFilters{}; }
};

TEST_F(DialogRulesTest, ClipMovesKeepTheOutputAMultipleOfEight) {
    const int W = 720, H = 480;
    // Left 10: right follows to 6 so that 16 columns go.
    EXPECT_TRUE(clip_move_left(5, W));
    // Positions count in steps of two pixels, so 5 gives 10.
    EXPECT_EQ(filters.left, 10);
    EXPECT_EQ(filters.right, 6);
    // Left a multiple of 8: right becomes 8.
    EXPECT_TRUE(clip_move_left(8, W));
    EXPECT_EQ(filters.right, 8);
    // Right must keep left + right a multiple of 8.
    EXPECT_FALSE(clip_move_right(3, W));
    // Position 3 would give 6, and 16 + 6 = 22 is refused, so right keeps its 8.
    EXPECT_EQ(filters.right, 8);
    EXPECT_TRUE(clip_move_right(12, W));
    EXPECT_EQ(filters.right, 24);
    // At least 160 columns stay.
    EXPECT_FALSE(clip_move_left(100, 352));
    // Position 100 means 200 columns, which leaves at most 152 of 352, so left stays at 16.
    EXPECT_EQ(filters.left, 16);
    EXPECT_TRUE(clip_move_top(3, H));
    EXPECT_EQ(filters.top, 6);
    EXPECT_EQ(filters.bottom, 2);
    EXPECT_FALSE(clip_move_bottom(2, H));  // 6 + 4 is not a multiple of 8
    EXPECT_TRUE(clip_move_bottom(5, H));
    EXPECT_EQ(filters.bottom, 10);
    const ClipDialogView v = clip_dialog_view(W, H);
    EXPECT_EQ(v.width_label, 720 - 16 - 24);
    // The range counts steps of 8 columns: 680 / 8 = 85.
    EXPECT_EQ(v.width_range, (720 - 16 - 24) / 8);
    EXPECT_EQ(v.height_label, 480 - 16);
}

TEST_F(DialogRulesTest, TargetSizesSetTheReductions) {
    EXPECT_FALSE(clip_move_width(19, 720));  // 152 < 160
    EXPECT_TRUE(clip_move_width(80, 720));
    EXPECT_EQ(filters.width_reduction, 80);
    EXPECT_TRUE(clip_move_height(2, 480));
    // Target sizes count in eights: 2 means 16 lines, and 480 - 16 = 464.
    EXPECT_EQ(filters.height_reduction, 464);
    EXPECT_FALSE(clip_move_height(1, 480));
    // A new left edge drops the width reduction.
    EXPECT_TRUE(clip_move_left(4, 720));
    EXPECT_EQ(filters.width_reduction, 0);
}

TEST_F(DialogRulesTest, LuminanceSlidersAreCentredAt256) {
    luminance_move_gamma(384);
    luminance_move_offset(0);
    EXPECT_EQ(filters.gamma, 128);
    EXPECT_EQ(filters.offset, -256);
}

TEST_F(DialogRulesTest, ClipValuesOutsideTheRulesSwitchClippingOff) {
    // No stream is opened here, so the coded size is set by hand.
    stores.coded_width = 720;
    stores.coded_height = 480;
    struct Case {
        int left, right, top, bottom;
        int width, height;
    } cases[] = {
        {8, 8, 0, 0, 704, 480},                              // within the rules
        {-8, 8, 0, 0, 720, 480},                             // negative
        {3, 5, 0, 0, 720, 480},                              // odd left edge
        {360, 360, 0, 0, 720, 480},                          // nothing left
        {0, 0, 240, 232, 720, 480}, {2, 4, 2, 2, 714, 476},  // not multiples of 8: still supported
    };
    // A refused clip gives the full coded size: 240 + 232 would leave only 8 of 480 lines, so 480
    // is expected.
    for (const auto& c : cases) {
        filters.clip_on = 1;
        filters.left = c.left;
        filters.right = c.right;
        filters.top = c.top;
        filters.bottom = c.bottom;
        compute_output_geometry();
        EXPECT_EQ(geometry.width, c.width) << c.left << " " << c.right;
        EXPECT_EQ(geometry.height, c.height) << c.top << " " << c.bottom;
    }
    // The fixture restores only filters, so the coded size is put back here.
    stores.coded_width = stores.coded_height = 0;
}

}  // namespace
