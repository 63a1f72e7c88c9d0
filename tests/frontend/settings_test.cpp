// apply_settings and the menu work of init_host_window: the iDCT choice by
// processor, the check marks, and the settings brought into range.
#include <gtest/gtest.h>

#include <string>

#include "audio/capture.h"
#include "frontend/settings.h"
#include "frontend/window_test.h"
#include "platform/cpu.h"

namespace {

using namespace platform;

// Tests how apply_settings turns the global settings into engine state and check marks in
// host.menu. Most tests build a window with a menu, write a field of settings, call
// apply_settings, then read back the field, the state it drives and the marks. The settings, host
// and audio_capture globals are shared, so a test that replaces part of them, such as host.cpu,
// has to put it back. One test looks only at what init_host_window itself leaves, and another runs
// with no menu attached to the window.
class SettingsTest : public test::WindowTest {
protected:
    // A fresh host window with a menu attached before initialisation, as a
    // front end with menus would have it.
    void init_with_menu() {
        // The order matters: the menu has to be on the window before init_host_window runs,
        // because that call removes the items the processor cannot run and sets the first marks.
        reset_engine_state();
        create_host_window();
        set_menu(host.window, create_menu());
        init_host_window(0);
        ASSERT_NE(host.menu, nullptr);
    }
    // Checks a group of which one item may be marked. The expectations are not fatal, so one run
    // reports each wrong item. An id that is no longer in the menu must read as unchecked.
    static void expect_only_checked(HMENU menu, std::initializer_list<int> group, int chosen) {
        for (int id : group) EXPECT_EQ(is_menu_item_checked(menu, id), id == chosen) << "item " << id;
    }
};

TEST_F(SettingsTest, IdctIsRaisedToTheBestPackedTransformOfTheProcessor) {
    struct Cpu {
        bool sse_mmx, sse2;
        int best;
    };
    // SSE2 without the SSE integer extensions does not exist in practice, but
    // the rule must still fall back to plain MMX.
    const Cpu cpus[] = {{false, false, 1}, {true, false, 2}, {true, true, 5}, {false, true, 1}};
    // Indexed by the value of iDCT_Algorithm, so 5 gives the SSE2 item. Slot 0 is a filler, as the
    // loops start at 1.
    const int item_of[6] = {
        0, MENU_IDCT_MMX, MENU_IDCT_SSE_MMX, MENU_IDCT_FLOAT, MENU_IDCT_REFERENCE, MENU_IDCT_SSE2_MMX};
    // The menu is built once, for the real processor. The pretended ones below change the choice
    // but not which items exist, hence the menu_has_item test in the mark check.
    init_with_menu();
    const CpuFeatures real = host.cpu;
    for (const Cpu& cpu : cpus) {
        for (int start = 1; start <= 5; ++start) {
            SCOPED_TRACE("sse_mmx " + std::to_string(cpu.sse_mmx) + " sse2 " + std::to_string(cpu.sse2) + " from " +
                         std::to_string(start));
            // Start from the real features each time, so that only the three flags set below
            // differ. MMX is forced on because plain MMX is the lowest result expected.
            host.cpu = real;
            host.cpu.mmx = true;
            host.cpu.sse_mmx = cpu.sse_mmx;
            host.cpu.sse2 = cpu.sse2;
            // Set again on each pass, since apply_settings writes its choice back into this field.
            settings.iDCT_Algorithm = start;
            apply_settings();
            // 3 and 4 (float and reference) are kept on every processor. The packed ones move up
            // or down to the best: with SSE MMX but no SSE2, both 1 and 5 become 2.
            const int expected = (start == 3 || start == 4) ? start : cpu.best;
            EXPECT_EQ(settings.iDCT_Algorithm, expected);
            // Items removed at initialisation keep no mark; the others show the choice.
            for (int i = 1; i <= 5; ++i)
                EXPECT_EQ(is_menu_item_checked(host.menu, item_of[i]),
                          i == expected && menu_has_item(host.menu, item_of[i]))
                    << "item " << i;
        }
    }
    // The processor goes back first; otherwise the choice would be made for the last pretended
    // one.
    host.cpu = real;
    settings.iDCT_Algorithm = IDCT_MMX;
    apply_settings();  // leave the real transform selected
}

TEST_F(SettingsTest, InitRemovesTheItemsTheProcessorCannotRunAndChecksItsFeatures) {
    init_with_menu();
    // A probe of its own, so the menu is compared with the processor and not with host.cpu.
    const CpuFeatures cpu = probe_cpu();
    // Exactly one of these three is true: with both extensions, only the SSE2 item stays.
    const bool mmx_item = !cpu.sse2 && !cpu.sse_mmx;
    const bool sse_item = !cpu.sse2 && cpu.sse_mmx;
    const bool sse2_item = cpu.sse2;
    EXPECT_EQ(menu_has_item(host.menu, MENU_IDCT_MMX), mmx_item);
    EXPECT_EQ(menu_has_item(host.menu, MENU_IDCT_SSE_MMX), sse_item);
    EXPECT_EQ(menu_has_item(host.menu, MENU_IDCT_SSE2_MMX), sse2_item);
    EXPECT_TRUE(menu_has_item(host.menu, MENU_IDCT_FLOAT));
    EXPECT_TRUE(menu_has_item(host.menu, MENU_IDCT_REFERENCE));

    EXPECT_EQ(is_menu_item_checked(host.menu, MENU_CPU_MMX), cpu.mmx);
    EXPECT_EQ(is_menu_item_checked(host.menu, MENU_CPU_SSE_MMX), cpu.sse_mmx);
    EXPECT_EQ(is_menu_item_checked(host.menu, MENU_CPU_3DNOW), cpu.amd_3dnow);
    EXPECT_EQ(is_menu_item_checked(host.menu, MENU_CPU_SSE_FPU), cpu.sse_fpu);
    EXPECT_EQ(is_menu_item_checked(host.menu, MENU_CPU_SSE2), cpu.sse2);

    // The defaults' check marks, one per group.
    const int idct = cpu.sse2 && cpu.sse_mmx ? MENU_IDCT_SSE2_MMX : (cpu.sse_mmx ? MENU_IDCT_SSE_MMX : MENU_IDCT_MMX);
    expect_only_checked(
        host.menu, {MENU_IDCT_MMX, MENU_IDCT_SSE_MMX, MENU_IDCT_SSE2_MMX, MENU_IDCT_FLOAT, MENU_IDCT_REFERENCE}, idct);
    expect_only_checked(host.menu, {MENU_PC_SCALE, MENU_TV_SCALE}, MENU_PC_SCALE);
    expect_only_checked(host.menu, {MENU_FIELD_NONE, MENU_FORCED_FILM, MENU_SWAP_FIELD_ORDER}, MENU_FIELD_NONE);
    // The eight track items have consecutive ids, counted from MENU_TRACK_1.
    expect_only_checked(host.menu,
                        {MENU_TRACK_1, MENU_TRACK_1 + 1, MENU_TRACK_1 + 2, MENU_TRACK_1 + 3, MENU_TRACK_1 + 4,
                         MENU_TRACK_1 + 5, MENU_TRACK_1 + 6, MENU_TRACK_1 + 7},
                        MENU_TRACK_1);
    expect_only_checked(host.menu,
                        {MENU_OUTPUT_DISABLE, MENU_OUTPUT_DEMUX, MENU_OUTPUT_DECODE_WAV, MENU_OUTPUT_DEMUX_ALL},
                        MENU_OUTPUT_DEMUX_ALL);
    expect_only_checked(host.menu, {MENU_DRC_OFF, MENU_DRC_LIGHT, MENU_DRC_NORMAL, MENU_DRC_HEAVY}, MENU_DRC_NORMAL);
    expect_only_checked(host.menu, {MENU_SRC_OFF, MENU_SRC_LOW, MENU_SRC_MID, MENU_SRC_HIGH, MENU_SRC_ULTRA},
                        MENU_SRC_OFF);
    expect_only_checked(host.menu, {MENU_PRIORITY_HIGH, MENU_PRIORITY_NORMAL, MENU_PRIORITY_LOW}, MENU_PRIORITY_NORMAL);
    expect_only_checked(host.menu,
                        {MENU_LANGUAGE_DEFAULT, MENU_LANGUAGE_CHINESE, MENU_LANGUAGE_ENGLISH, MENU_LANGUAGE_JAPANESE},
                        MENU_LANGUAGE_DEFAULT);
    // These are independent switches and belong to no group, so each is checked alone.
    EXPECT_FALSE(is_menu_item_checked(host.menu, MENU_DS_DOWNMIX));
    EXPECT_FALSE(is_menu_item_checked(host.menu, MENU_NORMALIZATION));
    EXPECT_FALSE(is_menu_item_checked(host.menu, MENU_VFAPI_PLUGIN));
}

TEST_F(SettingsTest, WithoutAnAttachedMenuTheModelKeepsTheMarks) {
    // The headless window has no menu attached; the English menu's model
    // still holds the texts and the marks.
    ASSERT_EQ(get_menu(host.window), nullptr);
    ASSERT_NE(host.menu, nullptr);
    EXPECT_EQ(menu_item_text(host.menu, MENU_SAVE_PROJECT), "&Save Project\t[F4]");
    settings.Local_Language = 2;
    // 130 is above 100, so it must come back as ratio 30 with normalization on, just as with an
    // attached menu.
    settings.Norm_Ratio = 130;
    apply_settings();
    EXPECT_TRUE(is_menu_item_checked(host.menu, MENU_LANGUAGE_ENGLISH));
    EXPECT_EQ(settings.Norm_Ratio, 30);
    EXPECT_EQ(audio_capture.normalization, 1);
}

TEST_F(SettingsTest, LanguageOutOfRangeBecomesDefault) {
    init_with_menu();
    struct Case {
        int value, expected, item;
    };
    // All cases share one menu, so each starts from the mark the last one left: going from 3 to 0
    // must clear Japanese and mark the default.
    for (const Case c :
         {Case{1, 1, MENU_LANGUAGE_CHINESE}, Case{2, 2, MENU_LANGUAGE_ENGLISH}, Case{3, 3, MENU_LANGUAGE_JAPANESE},
          Case{0, 0, MENU_LANGUAGE_DEFAULT}, Case{4, 0, MENU_LANGUAGE_DEFAULT}, Case{-1, 0, MENU_LANGUAGE_DEFAULT},
          Case{1000, 0, MENU_LANGUAGE_DEFAULT}}) {
        SCOPED_TRACE("Local_Language " + std::to_string(c.value));
        settings.Local_Language = c.value;
        apply_settings();
        EXPECT_EQ(settings.Local_Language, c.expected);
        expect_only_checked(
            host.menu, {MENU_LANGUAGE_DEFAULT, MENU_LANGUAGE_CHINESE, MENU_LANGUAGE_ENGLISH, MENU_LANGUAGE_JAPANESE},
            c.item);
    }
}

TEST_F(SettingsTest, NormRatioAboveHundredSwitchesNormalizationOn) {
    struct Case {
        int value, ratio, normalization;
    };
    // The cases sit at the edges: 100 is still a plain ratio, 101 is the first to switch on and
    // leaves 1, and 200 leaves 100.
    for (const Case c : {Case{100, 100, 0}, Case{1, 1, 0}, Case{101, 1, 1}, Case{150, 50, 1}, Case{200, 100, 1}}) {
        SCOPED_TRACE("Norm_Ratio " + std::to_string(c.value));
        // Initialised anew for each case, so that the switch turned on by 101 does not carry over
        // into 150.
        init_with_menu();
        settings.Norm_Ratio = c.value;
        apply_settings();
        EXPECT_EQ(settings.Norm_Ratio, c.ratio);
        EXPECT_EQ(audio_capture.normalization, c.normalization);
        EXPECT_EQ(is_menu_item_checked(host.menu, MENU_NORMALIZATION), c.normalization == 1);
        // The settings file gives the switch back as the hundreds.
        const std::string text = settings_file_text(settings, settings.Norm_Ratio, audio_capture.normalization);
        // Ratio 50 with the switch on must be written as 150. The line breaks on both sides pin
        // the whole line, so a value of 1 cannot match the start of 100.
        EXPECT_NE(text.find("\r\nNorm_Ratio=" + std::to_string(c.value) + "\r\n"), std::string::npos) << text;
    }
}

TEST_F(SettingsTest, ProcessPriorityOutOfRangeChangesNothing) {
    // Only values that keep the normal class: a test must not renice itself.
    init_with_menu();
    for (int value : {0, 4, -1}) {
        SCOPED_TRACE("Process_Priority " + std::to_string(value));
        settings.Process_Priority = value;
        apply_settings();
        // Unlike the language, a bad priority is not corrected: the field keeps it, while the
        // class and the mark stay as initialisation left them.
        EXPECT_EQ(settings.Process_Priority, value);
        EXPECT_EQ(host.process_priority_class, 2);
        expect_only_checked(host.menu, {MENU_PRIORITY_HIGH, MENU_PRIORITY_NORMAL, MENU_PRIORITY_LOW},
                            MENU_PRIORITY_NORMAL);
    }
}

}  // namespace
