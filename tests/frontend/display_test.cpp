#include <gtest/gtest.h>

#include <cstring>

#include "frontend/window_test.h"
#include "output/bmp.h"
#include "output/colour.h"
#include "output/display.h"
#include "output/frame_output.h"

namespace {

class DisplayTest : public test::WindowTest {};

TEST_F(DisplayTest, RgbPicturesAreDrawnIntoTheClientArea) {
    open_set(test::fixture("dvd_nav.vob"));
    bmp_target.path.clear();
    seek_to_sector(100);
    ASSERT_EQ(run.decode_status, STATUS_OK);
    const platform::Surface s = platform::get_client_surface(host.window);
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
