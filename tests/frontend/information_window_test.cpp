// The information window as the host window keeps it: its fields written by
// a run, and the pre-scale report's check marks in the host window's menu.
#include <gtest/gtest.h>

#include "audio/capture.h"
#include "engine/info.h"
#include "engine/settings.h"
#include "frontend/window_test.h"
#include "input/demux.h"

namespace {

using namespace platform;

class HostWindowInformationTest : public test::WindowTest {
protected:
    void init_with_menu() {
        reset_engine_state();
        create_host_window();
        set_menu(host.window, create_menu());
        init_host_window(0);
        ASSERT_NE(host.menu, nullptr);
    }
};

TEST_F(HostWindowInformationTest, PrescaleReportMovesTheCheckMarksFromNormalizationToPrescale) {
    init_with_menu();
    settings.Norm_Ratio = 150;  // normalization on, at 50 %
    apply_settings();
    ASSERT_TRUE(is_menu_item_checked(host.menu, MENU_NORMALIZATION));
    show_information_window(1);
    audio_capture.audio_peak = 16384;
    report_prescale_gain();
    EXPECT_EQ(get_dlg_item_text(information.window, INFO_STATUS), "1.00");
    EXPECT_TRUE(is_menu_item_checked(host.menu, MENU_PRESCALE));
    EXPECT_FALSE(is_menu_item_checked(host.menu, MENU_NORMALIZATION));
    EXPECT_EQ(audio_capture.normalization, 0);
    // Nothing measured: not available, and the pre-scale mark goes.
    audio_capture.audio_peak = 1;
    report_prescale_gain();
    EXPECT_EQ(get_dlg_item_text(information.window, INFO_STATUS), "N.A.");
    EXPECT_FALSE(is_menu_item_checked(host.menu, MENU_PRESCALE));
}

TEST_F(HostWindowInformationTest, RangeRunWritesTheWindowsFieldsAndClosingStopsThem) {
    show_information_window(1);
    open_set(test::fixture("pal.vob"));
    const HWND w = information.window;
    ASSERT_NE(w, nullptr);
    start_waiting_run(RangeRun::save_project);
    wait();
    EXPECT_EQ(get_dlg_item_text(w, INFO_ASPECT_RATIO), "4:3");
    EXPECT_EQ(get_dlg_item_text(w, INFO_FRAME_RATE), "25.000 fps");
    EXPECT_EQ(get_dlg_item_text(w, INFO_VIDEO_TYPE), "PAL");
    EXPECT_EQ(get_dlg_item_text(w, INFO_FORMAT), "DD 2/0 192");
    EXPECT_EQ(get_dlg_item_text(w, INFO_REMAIN), "FINISH");
    // Closed, the window takes nothing more; the engine forgets it.
    close_information_window();
    EXPECT_FALSE(is_window(w));
    EXPECT_EQ(information.window.load(), nullptr);
    EXPECT_EQ(info.open.load(), 0);
    EXPECT_EQ(info_get_text(INFO_ASPECT_RATIO), "");
    seek_to_sector(60);
    EXPECT_EQ(run.decode_status.load(), STATUS_OK);
}

}  // namespace
