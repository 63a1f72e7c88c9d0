#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/settings.h"
#include "frontend/window_test.h"
#include "output/bmp.h"
#include "output/colour.h"
#include "output/dialogs.h"
#include "output/display.h"
#include "output/frame_output.h"
#include "platform/backend.h"

namespace {

class DisplayTest : public test::WindowTest {};

// A shown window gets each picture; a hidden one (sectorsnap's) keeps none.
TEST_F(DisplayTest, RgbPicturesAreDrawnIntoTheClientArea) {
    open_set(test::fixture("dvd_nav.vob"));
    bmp_target.path.clear();
    seek_to_sector(100);
    ASSERT_EQ(run.decode_status, STATUS_OK);
    EXPECT_EQ(platform::get_client_surface(host.window).width, 0) << "drawn into a hidden window";
    platform::show_window(host.window, 1);
    seek_to_sector(100);
    ASSERT_EQ(run.decode_status, STATUS_OK);
    const platform::Surface s = platform::get_client_surface(host.window);
    ASSERT_EQ(s.bgr.size(), static_cast<std::size_t>(3) * s.width * s.height);
    // The window was sized to the picture and its control row.
    EXPECT_EQ(s.width, 720);
    EXPECT_EQ(s.height, 480 + 30);
    // The picture's top row is the RGB buffer's last row.
    const std::uint8_t* top = output.rgb + static_cast<std::size_t>(3) * 720 * 479;
    EXPECT_EQ(std::memcmp(s.bgr.data(), top, 3 * 720), 0);
    const std::uint8_t* bottom = output.rgb;
    EXPECT_EQ(std::memcmp(s.bgr.data() + static_cast<std::size_t>(3) * 720 * 479, bottom, 3 * 720), 0);
    // The slider and buttons moved below the picture.
    EXPECT_EQ(platform::get_window_rect(host.slider).top, 480);
    EXPECT_EQ(platform::get_window_rect(host.buttons[3]).left, 690);
}

bool overlap(const platform::Rect& a, const platform::Rect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The slider and the buttons lie in the client area, none of negative width,
// none over another.
void expect_row_fits(const platform::Rect (&controls)[5], int client_width, int client_height) {
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("control " + std::to_string(i));
        EXPECT_GE(controls[i].width(), 0);
        EXPECT_EQ(controls[i].height(), 30);
        EXPECT_GE(controls[i].left, 0);
        EXPECT_LE(controls[i].right, client_width);
        EXPECT_GE(controls[i].top, 0);
        EXPECT_LE(controls[i].bottom, client_height);
        for (int j = i + 1; j < 5; ++j) EXPECT_FALSE(overlap(controls[i], controls[j])) << "and control " << j;
    }
}

TEST(ControlRowTest, EveryPictureWidthKeepsTheRowInsideTheWindow) {
    for (int width = 0; width <= 200; ++width) {
        SCOPED_TRACE("width " + std::to_string(width));
        const ControlRowLayout row = control_row_layout(width, 64);
        const platform::Rect controls[5] = {row.slider, row.buttons[0], row.buttons[1], row.buttons[2],
                                            row.buttons[3]};
        EXPECT_GE(row.client_width, width);
        EXPECT_EQ(row.client_height, 64 + 30);
        expect_row_fits(controls, row.client_width, row.client_height);
        // The buttons close the row at its right end, the slider takes the rest.
        EXPECT_EQ(row.buttons[3].right, row.client_width);
        EXPECT_EQ(row.slider.right, row.buttons[0].left);
        if (width >= 120) {
            // As wide as the picture, the slider 120 short of it.
            EXPECT_EQ(row.client_width, width);
            EXPECT_EQ(row.slider.width(), width - 120);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(row.buttons[i].left, width - 120 + 30 * i);
        }
    }
}

TEST_F(DisplayTest, ANarrowClippedPictureKeepsTheControlRowInsideTheWindow) {
    // Clip values from a project file may leave as little as 16 columns of
    // the 176.
    open_set(test::fixture("tiny.m2v"));
    platform::show_window(host.window, 1);
    refresh_output(1);
    // The unclipped picture's top row, as the window shows it.
    const platform::Surface whole = platform::get_client_surface(host.window);
    ASSERT_EQ(whole.width, 176);
    const std::vector<std::uint8_t> top_row(whole.bgr.begin(), whole.bgr.begin() + 3 * 176);
    struct Case {
        int left, right, width, client_width;
    } cases[] = {{80, 80, 16, 120}, {38, 38, 100, 120}, {28, 28, 120, 120}, {8, 8, 160, 160}, {0, 0, 176, 176}};
    for (const auto& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width));
        clip_set_values(c.left, c.right, 0, 0, 0, 0);
        clip_set_on(1);
        refresh_output(1);
        ASSERT_EQ(geometry.width, c.width);
        const platform::Rect client = platform::get_client_rect(host.window);
        EXPECT_EQ(client.width(), c.client_width);
        EXPECT_EQ(client.height(), 144 + 30);
        const platform::Rect controls[5] = {
            platform::get_window_rect(host.slider), platform::get_window_rect(host.buttons[0]),
            platform::get_window_rect(host.buttons[1]), platform::get_window_rect(host.buttons[2]),
            platform::get_window_rect(host.buttons[3])};
        expect_row_fits(controls, client.width(), client.height());
        EXPECT_EQ(controls[0].top, 144);
        // The picture is drawn at its own width from the client area's left:
        // the columns the clipping kept.
        const platform::Surface s = platform::get_client_surface(host.window);
        ASSERT_EQ(s.width, c.client_width);
        EXPECT_EQ(std::memcmp(s.bgr.data(), top_row.data() + 3 * c.left, static_cast<std::size_t>(3) * c.width), 0);
    }
}

// How often the host window's picture was drawn.
class DrawCounter : public platform::Backend {
public:
    int draws = 0;
    void surface_changed(platform::HWND h) override { draws += h == host.window; }
};

int pictures_made = 0;
void count_picture(const OutputPicture&) { ++pictures_made; }

TEST_F(DisplayTest, ARerenderThatResizesTheWindowRendersAndDrawsOnce) {
    // The window answers its new size with a re-render and its new place
    // with a repaint; the re-render under way does both for it.
    struct Case {
        const char* what;
        bool range_run;
        int field_operation;
    } cases[] = {{"after a seek", false, 0}, {"after a swapped range run", true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_engine();
        open_set(test::fixture("interlaced_fielddct.m2v"));
        bmp_target.path.clear();
        platform::show_window(host.window, 1);
        settings.Field_Operation = c.field_operation;
        if (c.range_run) range_run_over_first_file(nullptr);
        else seek_to_sector(10);
        // Away from the screen's corner, where the sizing puts it back.
        const platform::Rect before = platform::get_window_rect(host.window);
        platform::move_window(host.window, 50, 40, before.width(), before.height(), true);
        clip_set_values(8, 8, 0, 0, 0, 0);
        clip_set_on(1);

        DrawCounter counter;
        platform::set_backend(&counter);
        picture_sink = count_picture;
        pictures_made = 0;
        refresh_output(1);
        EXPECT_EQ(platform::get_client_rect(host.window).width(), 704);
        EXPECT_EQ(platform::get_window_rect(host.window).left, 0);
        EXPECT_EQ(pictures_made, 1);
        EXPECT_EQ(counter.draws, 1);
        EXPECT_EQ(output.playback_count, 1);
        const platform::Surface resized = platform::get_client_surface(host.window);
        // The picture a re-render at that size gives.
        refresh_output(1);
        EXPECT_EQ(pictures_made, 2);
        EXPECT_EQ(counter.draws, 2);
        EXPECT_TRUE(platform::get_client_surface(host.window).bgr == resized.bgr);
        picture_sink = nullptr;
        platform::set_backend(nullptr);
    }
}

TEST_F(DisplayTest, WithoutAnOverlayYuy2OutputStillShowsThePicture) {
    open_set(test::fixture("es_ntsc.m2v"));
    platform::show_window(host.window, 1);
    // As after a BMP file: the writer hands the output back to YUY2.
    output.colour_space = OUTPUT_YUY2;
    platform::Surface before = platform::get_client_surface(host.window);
    seek_to_sector(150);
    const platform::Surface after = platform::get_client_surface(host.window);
    EXPECT_NE(before.bgr, after.bgr);
}

TEST_F(DisplayTest, AnOverlayShowsYuy2AtHalfSize) {
    display.overlay_present = 1;
    open_set(test::fixture("dvd_nav.vob"));
    ASSERT_TRUE(display.overlay_available);
    EXPECT_EQ(output.colour_space, OUTPUT_YUY2);
    seek_to_sector(100);
    ASSERT_EQ(run.decode_status, STATUS_OK);
    ASSERT_TRUE(display.overlay_shown);
    // Row 3 of the overlay is row 6 of the picture, every second pixel.
    const std::uint8_t* src = output.yuy2 + 6 * 2 * 720;
    const std::uint8_t* dst = display.overlay.data() + 3 * 2 * 720;
    EXPECT_EQ(dst[0], src[0]);
    EXPECT_EQ(dst[1], src[1]);
    EXPECT_EQ(dst[2], src[4]);
    EXPECT_EQ(dst[3], src[3]);
    EXPECT_EQ(dst[4], src[8]);
    // A picture of 720 x 480 fills only the top-left quarter.
    EXPECT_EQ(dst[720], 0);
    EXPECT_EQ(dst[721], 128);
    EXPECT_EQ(display.overlay_source.right, 720);
    // Partly off the screen to the left: the source starts at the hidden width.
    platform::move_window(host.window, -100, 0, platform::get_window_rect(host.window).width(),
                          platform::get_window_rect(host.window).height(), true);
    refresh_output(0);
    EXPECT_EQ(display.overlay_destination.left, 0);
    EXPECT_EQ(display.overlay_source.left, 100 - display.non_client_width / 2);
}

}  // namespace
