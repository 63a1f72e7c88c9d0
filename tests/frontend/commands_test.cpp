// The host window's command table, driven as WM_COMMAND with the dialogs and
// file choosers answered by a scripted responder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/wav_post.h"
#include "audio/wav_support.h"
#include "engine/info.h"
#include "engine/settings.h"
#include "frontend/commands.h"
#include "frontend/settings.h"
#include "frontend/window_test.h"
#include "output/bmp.h"
#include "output/colour.h"
#include "output/dialogs.h"
#include "output/frame_output.h"
#include "platform/responder.h"

namespace {

using namespace platform;

// Fixture for tests that pick menu commands. Dialog steps and file choices are scripted before the
// command is sent, and the test then reads the menu marks, the global settings and the recorded
// message boxes. The fixtures further down derive from it to get suites of their own.
class HostWindowCommandTest : public test::WindowTest {
protected:
    void SetUp() override {
        test::WindowTest::SetUp();
        // The pointer leads to a member of this fixture, so it has to be taken back in TearDown
        // before the fixture is destroyed.
        set_responder(&responder);
        set_message_boxes_quiet(true);
        // Several tests assert an exact number of boxes, so the record must start empty.
        clear_recorded_message_boxes();
    }
    void TearDown() override {
        set_responder(nullptr);
        test::WindowTest::TearDown();
    }
    // Sends the command and then waits. A test that needs a run still going, such as a paused
    // Preview, sends WM_COMMAND itself instead.
    void command(int id) {
        send_message(host.window, WM_COMMAND, static_cast<WPARAM>(id), 0);
        wait();
    }
    // Reads the mark from the menu model, not from the setting behind it, so that a value and its
    // mark can be checked against each other.
    bool checked(int id) const { return is_menu_item_checked(host.menu, id); }
    // Copies the first count entries, so that one comparison with a list checks the number of
    // files, their names and their order.
    std::vector<std::string> names() const {
        return std::vector<std::string>(file_set.names.begin(), file_set.names.begin() + file_set.count);
    }
    // The File List dialog opened by `id`, its steps done by `step`.
    void file_list(int id, ScriptedResponder::DialogStep step) {
        // The step has to be registered first: the dialog opens and runs its step while the
        // command is being handled.
        responder.on_dialog(DIALOG_FILE_LIST, std::move(step));
        command(id);
    }

    ScriptedResponder responder;
};

// Calls choose_file directly, without a menu command, and checks both what comes back and what the
// chooser asked for.
TEST_F(HostWindowCommandTest, ChoosersHaveTheirFiltersAndSaveChoosersCutTheirExtension) {
    const std::string dir = test::temp_dir();
    const std::string existing = dir + "/movie.vob";
    test::write_file(existing, "x");
    // One scripted answer and its outcome. The path counts only where result is 1; with result 0
    // the caller's string must stay untouched.
    struct Case {
        int type;
        std::string answer;
        int result;
        std::string path;
        bool save;
        std::string first_pattern;
    };
    // The directory, a slash and 260 letters: the whole path is longer than 260 characters, and
    // the save chooser is expected to turn it down.
    const std::string long_name = dir + "/" + std::string(260, 'a');
    // A save chooser cuts its own extension in upper or lower case and cuts it once: movie.ksp.ksp
    // becomes movie.ksp. The extension of another pattern stays, as with movie.ac3. An open
    // chooser returns the path whole.
    for (const Case& c : {
             Case{CHOOSE_PROJECT_BASE, "movie.KSP", 1, "movie", true, "*.ksp;*.ac3;*.wav;*.mpa;*.dts"},
             Case{CHOOSE_PROJECT_BASE, "movie.ksp.ksp", 1, "movie.ksp", true, "*.ksp;*.ac3;*.wav;*.mpa;*.dts"},
             Case{CHOOSE_PROJECT_BASE, "movie.ac3", 1, "movie.ac3", true, "*.ksp;*.ac3;*.wav;*.mpa;*.dts"},
             Case{CHOOSE_WAV_OUTPUT, "out.Wav", 1, "out", true, "*.wav"},
             Case{CHOOSE_PROJECT, dir + "/none.ksp", 0, "", false, "*.ksp"},  // an open chooser needs a file
             Case{CHOOSE_STREAM, existing, 1, existing, false, "*.vob;*.m2p;*.m2v;*.mpv"},
             Case{CHOOSE_STREAM, dir, 0, "", false, "*.vob;*.m2p;*.m2v;*.mpv"},
             Case{CHOOSE_WAV_INPUT, existing, 1, existing, false, "*.wav"},
             Case{CHOOSE_PROJECT_BASE, long_name, 0, "", true, "*.ksp;*.ac3;*.wav;*.mpa;*.dts"},
         }) {
        responder.answer_file(c.answer);
        // A marker that no case expects as a real path, so that a refused choice that still writes
        // to the string is noticed.
        std::string path = "unchanged";
        EXPECT_EQ(choose_file(&path, host.window, c.type), c.result) << c.answer;
        EXPECT_EQ(path, c.result ? c.path : "unchanged") << c.answer;
        ASSERT_FALSE(responder.requests.empty());
        // The request is recorded for refused answers too; the last one belongs to the call just
        // made.
        const FileRequest& r = responder.requests.back();
        EXPECT_EQ(r.save, c.save);
        // Stops the test here if the count is wrong, because both filters are indexed below.
        ASSERT_EQ(r.filters.size(), 2u);
        EXPECT_EQ(r.filters[0].pattern, c.first_pattern);
        EXPECT_EQ(r.filters[1].description, "All Files (*.*)");
        EXPECT_EQ(r.owner, host.window);
    }
    // Cancelled: nothing chosen.
    responder.answer_file(std::nullopt);
    std::string path;
    EXPECT_EQ(choose_file(&path, host.window, CHOOSE_PROJECT_BASE), 0);
}

// With no files in the set the chooser comes before the dialog, so the list already holds one
// entry when the step runs.
TEST_F(HostWindowCommandTest, OpenWithAnEmptySetAddsAtOnceAndOkStartsTheFirstRun) {
    responder.answer_file(test::fixture("es_ntsc.m2v"));
    file_list(MENU_OPEN, [](HWND d) {
        EXPECT_EQ(send_message(get_dlg_item(d, FILE_LIST_BOX), LB_GETCOUNT, 0, 0), 1);
        press_button(d, DIALOG_OK);
    });
    EXPECT_EQ(names(), std::vector<std::string>{test::fixture("es_ntsc.m2v")});
    EXPECT_TRUE(stores.exist);  // the open run ran
    EXPECT_TRUE(is_window_enabled(host.slider));
}

// Follows the list box and file_set through adding, numbering on and deleting, with the selection
// checked after each deletion.
TEST_F(HostWindowCommandTest, AutoincrementOpenNumbersOnAndTheListEditsTheSet) {
    const std::string t1 = test::fixture("title_1.VOB"), t2 = test::fixture("title_2.VOB"),
                      t3 = test::fixture("title_3.VOB"), es = test::fixture("es_ntsc.m2v");
    responder.answer_file(t1);
    file_list(MENU_AUTO_OPEN, [&](HWND d) {
        const HWND list = get_dlg_item(d, FILE_LIST_BOX);
        // Only title_1 was chosen; title_2 and title_3 were found by counting the number in the
        // name upwards.
        EXPECT_EQ(send_message(list, LB_GETCOUNT, 0, 0), 3);
        EXPECT_EQ(send_message(list, LB_GETCURSEL, 0, 0), 2);  // the last one
        // ADD (no numbering) puts one more at the end.
        responder.answer_file(es);
        // The button opens a chooser, which takes the answer given just before. The list is then
        // title_1, title_2, title_3, es_ntsc.
        press_button(d, FILE_LIST_ADD);
        EXPECT_EQ(list_box_text(list, 3), es);
        // DEL of an entry in the middle selects the one now at its place.
        select_list_item(d, FILE_LIST_BOX, 1);
        // Removes title_2 and leaves title_1, title_3, es_ntsc. The selection stays at index 1,
        // which is title_3 now.
        press_button(d, FILE_LIST_DEL);
        EXPECT_EQ(send_message(list, LB_GETCURSEL, 0, 0), 1);
        EXPECT_EQ(list_box_text(list, 1), t3);
        // DEL of the last entry selects the new last one.
        select_list_item(d, FILE_LIST_BOX, 2);
        // Removes es_ntsc at index 2. Nothing is left at that place, so the selection falls back
        // to index 1.
        press_button(d, FILE_LIST_DEL);
        EXPECT_EQ(send_message(list, LB_GETCURSEL, 0, 0), 1);
        press_button(d, DIALOG_OK);
    });
    EXPECT_EQ(names(), (std::vector<std::string>{t1, t3}));
    // The sum has to follow deletions as well as additions: the sizes of title_2 and es_ntsc must
    // be gone from it.
    EXPECT_EQ(file_set.total_size, std::filesystem::file_size(t1) + std::filesystem::file_size(t3));

    // Opened again, the dialog lists the set; ADD AUTO numbers on from the
    // chosen file and DEL ALL empties the set, which leaves the controls off.
    file_list(MENU_OPEN, [&](HWND d) {
        EXPECT_EQ(send_message(get_dlg_item(d, FILE_LIST_BOX), LB_GETCOUNT, 0, 0), 2);
        responder.answer_file(t2);
        press_button(d, FILE_LIST_ADD_AUTO);
        // The count goes from 2 to 4 although title_3 was already in the set, so a file may be
        // listed twice. It is read while the dialog is open: edits reach file_set before OK.
        EXPECT_EQ(file_set.count, 4);  // title_2 and title_3 joined
        press_button(d, FILE_LIST_DEL_ALL);
        EXPECT_EQ(file_set.count, 0);
        press_button(d, DIALOG_OK);
    });
    EXPECT_EQ(file_set.count, 0);
    EXPECT_FALSE(is_window_enabled(host.slider));
}

// The chooser accepts the path because something exists there; it is the opening that must fail,
// with a message and without an entry in the set.
TEST_F(HostWindowCommandTest, AFileThatExistsButCannotBeOpenedIsReportedAndNotAdded) {
    const std::string dir = test::temp_dir();
    const std::string fifo = dir + "/pipe_1.vob";
    // A plain blocking open of a FIFO for reading waits until a writer comes. There is none here,
    // so the refusal has to come without such a wait.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    responder.answer_file(fifo);
    file_list(MENU_OPEN, [](HWND d) { press_button(d, DIALOG_OK); });
    EXPECT_EQ(file_set.count, 0);
    const auto boxes = recorded_message_boxes();
    // Guards the access to boxes[0] below and shows that the failure was reported once.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find("Can't open file: " + fifo), std::string::npos) << boxes[0].text;
    EXPECT_FALSE(is_window_enabled(host.slider));
}

// Runs the commands one after another on the same window, without a reset between them, and checks
// the value and the whole menu group after each.
TEST_F(HostWindowCommandTest, SettingCommandsSetTheirValueAndMoveTheCheckMarkInTheirGroup) {
    // The setting is a pointer into the live settings, so it is read after the command has run and
    // not when the table is built.
    struct Case {
        int id;
        const SettingValue* setting;
        int value;
        const MenuGroup* group;
    };
    // The order matters where a command sets 0: Forced Film and Swap come before None, and Decode
    // WAV before Disable, so that a command that did nothing would leave the old value and fail.
    // The track ids follow one another, so MENU_TRACK_1 + 5 stands for track value 5.
    const Case cases[] = {
        {MENU_IDCT_FLOAT, &settings.iDCT_Algorithm, 3, &IDCT_GROUP},
        {MENU_IDCT_REFERENCE, &settings.iDCT_Algorithm, 4, &IDCT_GROUP},
        {MENU_IDCT_SSE2_MMX, &settings.iDCT_Algorithm, 5, &IDCT_GROUP},
        {MENU_FORCED_FILM, &settings.Field_Operation, 1, &FIELD_GROUP},
        {MENU_SWAP_FIELD_ORDER, &settings.Field_Operation, 2, &FIELD_GROUP},
        {MENU_FIELD_NONE, &settings.Field_Operation, 0, &FIELD_GROUP},
        {MENU_TV_SCALE, &settings.YUVRGB_Scale, 0, &SCALE_GROUP},
        {MENU_PC_SCALE, &settings.YUVRGB_Scale, 1, &SCALE_GROUP},
        {MENU_TRACK_1 + 5, &settings.Track_Number, 5, &TRACK_GROUP},
        {MENU_OUTPUT_DECODE_WAV, &settings.Output_Method, 2, &OUTPUT_GROUP},
        {MENU_OUTPUT_DISABLE, &settings.Output_Method, 0, &OUTPUT_GROUP},
        {MENU_DRC_HEAVY, &settings.DR_Control, 3, &DRC_GROUP},
        {MENU_SRC_ULTRA, &settings.SRC_Precision, 4, &SRC_GROUP},
        {MENU_PRIORITY_LOW, &settings.Process_Priority, 3, &PRIORITY_GROUP},
        {MENU_PRIORITY_NORMAL, &settings.Process_Priority, 2, &PRIORITY_GROUP},
        {MENU_LANGUAGE_JAPANESE, &settings.Local_Language, 3, &LANGUAGE_GROUP},
    };
    for (const Case& c : cases) {
        command(c.id);
        EXPECT_EQ(int(*c.setting), c.value) << c.id;
        // Looks at the whole group, not just the chosen item: the old mark must be gone as well as
        // the new one set.
        for (int i = 0; i < c.group->count; ++i)
            EXPECT_EQ(checked(c.group->items[i]), c.group->items[i] == c.id) << c.id << " item " << c.group->items[i];
    }
    // The table chose Low (3) and then Normal (2), so the host must have followed to the last
    // choice.
    EXPECT_EQ(host.process_priority_class, 2);

    // Dolby Surround Downmix toggles, its mark showing the new value.
    command(MENU_DS_DOWNMIX);
    EXPECT_EQ(settings.DS_Downmix, 1);
    EXPECT_TRUE(checked(MENU_DS_DOWNMIX));
    command(MENU_DS_DOWNMIX);
    EXPECT_EQ(settings.DS_Downmix, 0);
    EXPECT_FALSE(checked(MENU_DS_DOWNMIX));
}

TEST_F(HostWindowCommandTest, FieldOperationClearsTheInfoFieldAndScaleLoadsItsCoefficients) {
    command(MENU_INFORMATION);
    // The rest of the test writes to and reads from this window, so there is no point in going on
    // without it.
    ASSERT_TRUE(info.open);
    // Any text will do; it is there so that the next field command has something to clear.
    info_set_text(INFO_STATUS, "V.E.!");
    command(MENU_FORCED_FILM);
    EXPECT_EQ(info_get_text(INFO_STATUS), "");
    command(MENU_TV_SCALE);
    // TV scale is chosen first and PC scale second, so both loads show as a change. One
    // coefficient stands for the whole table.
    EXPECT_EQ(filters.coefficients.cY, TV_SCALE.cY);
    command(MENU_PC_SCALE);
    EXPECT_EQ(filters.coefficients.cY, PC_SCALE.cY);
    // Information toggles the window.
    command(MENU_INFORMATION);
    EXPECT_FALSE(info.open);
}

TEST_F(HostWindowCommandTest, SmallCommandsDoWhatTheTableSays) {
    // Save AVI: only its message, with the error icon.
    command(MENU_SAVE_AVI);
    auto boxes = recorded_message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Not implemented in this version. See readme file.");
    EXPECT_EQ(boxes[0].caption, "Error");
    // The mask leaves out the other flags, such as the choice of buttons.
    EXPECT_EQ(boxes[0].flags & MB_ICONERROR, MB_ICONERROR);

    // The Version dialog shows the version; OK ends it.
    std::string version;
    // The text is stored outside the step and compared after the command. If the dialog never
    // opened, the string stays empty and the comparison fails.
    responder.on_dialog(DIALOG_VERSION, [&](HWND d) {
        version = get_dlg_item_text(d, VERSION_TEXT);
        press_button(d, DIALOG_OK);
    });
    command(MENU_ABOUT);
    EXPECT_EQ(version, "1.77.3zq1.1.0");

    // Display toggles the display flag.
    const int display_flag = output.display_flag;
    command(MENU_DISPLAY);
    // Written as 1 minus the old value, so the check holds whether the flag started at 0 or at 1.
    EXPECT_EQ(output.display_flag, 1 - display_flag);

    // Informational items and numbers the table does not name change nothing.
    const Settings before = settings;
    for (int id :
         std::vector<int>{MENU_CPU_MMX, MENU_CPU_SSE2, MENU_DIRECTDRAW_OVERLAY, MENU_VFAPI_PLUGIN, 40000, 0, 5})
        command(id);
    // The two texts are made with the same last arguments, so they can differ only through the
    // settings. What the text does not contain is not compared.
    EXPECT_EQ(settings_file_text(before, 0, 0), settings_file_text(settings, 0, 0));
    // Still the one box from Save AVI: the commands since then were silent.
    EXPECT_EQ(recorded_message_boxes().size(), 1u);

    // Save BMP in RGB does nothing: no file at the BMP path.
    const std::string dir = test::temp_dir();
    // Gives the command a path it could write to; without one, the missing file would prove
    // nothing. The pending request itself is taken back on the next line.
    request_bmp(dir + "/shot.bmp", 1.0f, 1.0f);
    bmp_target.pending = false;
    ASSERT_EQ(output.colour_space, OUTPUT_RGB);
    command(MENU_SAVE_BMP);
    EXPECT_FALSE(std::filesystem::exists(dir + "/shot.bmp"));
}

// The counterpart of the RGB case: here the same command has to write the file.
TEST_F(HostWindowCommandTest, SaveBmpInYuvWritesThePictureOnScreen) {
    open_set(test::fixture("es_ntsc.m2v"));
    const std::string dir = test::temp_dir();
    request_bmp(dir + "/shot.bmp", 1.0f, 1.0f);
    bmp_target.pending = false;  // nothing asked for yet: the command asks
    command(MENU_YUV422);
    ASSERT_EQ(output.colour_space, OUTPUT_YUY2);
    EXPECT_TRUE(checked(MENU_YUV422));
    EXPECT_FALSE(checked(MENU_RGB24));
    command(MENU_SAVE_BMP);
    // The pixels alone take 720 x 480 x 3 = 1036800 bytes, and the headers come on top, hence
    // greater and not equal.
    EXPECT_GT(std::filesystem::file_size(dir + "/shot.bmp"), 720u * 480u * 3u);
    // The file holds three bytes a pixel, but saving it must not leave the display in another
    // colour space.
    EXPECT_EQ(output.colour_space, OUTPUT_YUY2);
}

TEST_F(HostWindowCommandTest, PreScaleWithAGainAlreadySetResetsItInsteadOfStartingARun) {
    open_set(test::fixture("dvd_nav.vob"));
    // The gain and the mark are set by hand to the state after a finished decision, which saves
    // running one.
    audio_capture.prescale_gain = 1.25;
    check_menu_item(host.menu, MENU_PRESCALE, true);
    command(MENU_PRESCALE);
    EXPECT_EQ(audio_capture.prescale_gain, 1.0);
    EXPECT_FALSE(checked(MENU_PRESCALE));
    EXPECT_FALSE(run.prescale);
    // With the default Output_Method (3) no pre-scale run starts either.
    command(MENU_PRESCALE);
    // The gain is back at 1.0, so this second command takes the other way. The mode is still the
    // one the opening run left, which shows that no new run began.
    EXPECT_EQ(run.process_mode, MODE_OPEN);
}

TEST_F(HostWindowCommandTest, PreviewNeedsTheControlsAndRunsTheRangeShowingIt) {
    command(MENU_PREVIEW);  // no set: the slider is off, nothing starts
    EXPECT_FALSE(worker_ended() && run.process_mode == MODE_RANGE);
    open_set(test::fixture("es_ntsc.m2v"));
    int frames = 0;
    static int* counter;
    // A lambda without captures can still use a static variable, so the count goes through this
    // pointer. It is set anew here because frames is a new local in each call.
    counter = &frames;
    frame_sink = [](const FrameStore&, const PictureRecord&, int) { ++*counter; };
    command(MENU_PREVIEW);
    // The sink writes into a local of this test, so it must be gone before the test returns. The
    // run is over by now, since command() waited for it.
    frame_sink = nullptr;
    EXPECT_EQ(run.process_mode, MODE_RANGE);
    // A lower bound and not the exact number of pictures in the stream.
    EXPECT_GT(frames, 10);
    EXPECT_EQ(decode_status(), STATUS_END_OF_INPUT);
    EXPECT_TRUE(is_window_enabled(host.slider));  // the run's end gave them back
}

TEST_F(HostWindowCommandTest, PausedPreviewThenPlayResumesItAndWaits) {
    open_set(test::fixture("es_ntsc.m2v"));
    // With command() the Preview would be over before Pause could reach it.
    send_message(host.window, WM_COMMAND, MENU_PREVIEW, 0);  // not waited for
    send_message(host.window, WM_COMMAND, MENU_PAUSE, 0);
    EXPECT_EQ(run.pause_state, 1);
    // Play waits for the paused Preview: it resumes it first, so this ends.
    enable_controls();
    command(MENU_PLAY);
    EXPECT_EQ(run.pause_state, 0);
    // Reached by the resumed run: it went on to the end of the stream and was not stopped.
    EXPECT_EQ(decode_status(), STATUS_END_OF_INPUT);
}

TEST_F(HostWindowCommandTest, StopEndsARangeRunAndGivesTheControlsBack) {
    open_set(test::fixture("es_ntsc.m2v"));
    send_message(host.window, WM_COMMAND, MENU_PREVIEW, 0);
    command(MENU_STOP);
    EXPECT_TRUE(is_window_enabled(host.slider));
    // The stream is short, so the run may reach its end before Stop arrives. Both outcomes are
    // right, and which one comes depends on timing.
    EXPECT_TRUE(decode_status() == STATUS_STOPPED || decode_status() == STATUS_END_OF_INPUT) << decode_status();
}

TEST_F(HostWindowCommandTest, FilterDialogsApplyTheirRules) {
    open_set(test::fixture("es_ntsc.m2v"));
    responder.on_dialog(DIALOG_LUMINANCE, [](HWND d) {
        EXPECT_EQ(get_dlg_item_text(d, LUMINANCE_GAMMA_LABEL), "0");
        // The slider's middle, 256, stands for 0: position 276 is a gamma of 20, and 249 below is
        // an offset of -7. The labels show the value and not the position.
        move_slider(d, LUMINANCE_GAMMA, 256 + 20);
        move_slider(d, LUMINANCE_OFFSET, 256 - 7);
        click_check_box(d, LUMINANCE_ON);
        EXPECT_EQ(get_dlg_item_text(d, LUMINANCE_OFFSET_LABEL), "-7");
    });
    command(MENU_LUMINANCE_FILTER);
    EXPECT_EQ(filters.gamma, 20);
    EXPECT_EQ(filters.offset, -7);
    EXPECT_EQ(filters.luma_on, 1);
    EXPECT_TRUE(checked(MENU_LUMINANCE_FILTER));

    responder.on_dialog(DIALOG_CLIP_RESIZE, [](HWND d) {
        move_slider(d, CLIP_LEFT, 4);   // left 8: right becomes 8
        move_slider(d, CLIP_RIGHT, 3);  // right 6: 8 + 6 is no multiple of 8, refused
        move_slider(d, CLIP_TOP, 5);    // top 10: bottom becomes 6
        // The refused slider goes back to position 4, which is 8 pixels, as one step is two
        // pixels.
        EXPECT_EQ(send_message(get_dlg_item(d, CLIP_RIGHT), TBM_GETPOS, 0, 0), 4);
        // 720 - 8 - 8 = 704.
        EXPECT_EQ(get_dlg_item_text(d, CLIP_WIDTH_LABEL), "704");
        click_check_box(d, CLIP_ON);
    });
    command(MENU_CLIP_RESIZE);
    EXPECT_EQ(filters.left, 8);
    EXPECT_EQ(filters.right, 8);
    EXPECT_EQ(filters.top, 10);
    EXPECT_EQ(filters.bottom, 6);
    EXPECT_EQ(filters.clip_on, 1);
    EXPECT_TRUE(checked(MENU_CLIP_RESIZE));
}

TEST_F(HostWindowCommandTest, ClipMovesAreCheckedWithTheEdgesTheyLeave) {
    // 352 x 240: at least 160 columns and 16 rows must stay. A Left or Top
    // move sets its partner edge too (8 - value mod 8), and the size is
    // checked with that partner; a refused move changes nothing.
    open_set(test::fixture("matrices.m2v"));
    // The limits and results in the table are worked out for 352 x 240, so another picture size
    // would make them meaningless.
    ASSERT_EQ(stores.horizontal_size, 352);
    ASSERT_EQ(stores.vertical_size, 240);
    // The clip state before and after a move. An accepted Left or Top move also sets the reduction
    // in its own direction to 0 and leaves the other: left 186 turns 16, 8 into 0, 8. A refused
    // move keeps both.
    struct Values {
        int left, right, top, bottom, width_reduction, height_reduction;
        bool operator==(const Values&) const = default;
    };
    // One slider move from a given state. The position is half the value: 93 means left 186, its
    // partner becomes 8 - 186 mod 8 = 6, and 352 - 186 - 6 = 160 columns just pass.
    struct Case {
        const char* what;
        Values start;
        int slider, position;
        Values result;  // start again: refused
    } cases[] = {
        // 192 + 8 leaves 152 columns (checked with the old right 0, it passed).
        {"left 192", {0, 0, 0, 0, 16, 8}, CLIP_LEFT, 96, {0, 0, 0, 0, 16, 8}},
        {"left 186, right 6: 160 columns", {0, 0, 0, 0, 16, 8}, CLIP_LEFT, 93, {186, 6, 0, 0, 0, 8}},
        // 80 + 8 fits (checked with the old right 120, it was refused).
        {"left 80 beside right 120", {0, 120, 0, 0, 0, 0}, CLIP_LEFT, 40, {80, 8, 0, 0, 0, 0}},
        {"left 200", {0, 0, 0, 0, 0, 0}, CLIP_LEFT, 100, {0, 0, 0, 0, 0, 0}},
        {"right 184 beside left 8", {8, 8, 0, 0, 0, 0}, CLIP_RIGHT, 92, {8, 184, 0, 0, 0, 0}},
        {"right 192 beside left 8", {8, 8, 0, 0, 0, 0}, CLIP_RIGHT, 96, {8, 8, 0, 0, 0, 0}},
        // 224 + 8 leaves 8 rows (checked with the old bottom 0, it passed).
        {"top 224", {0, 0, 0, 0, 16, 8}, CLIP_TOP, 112, {0, 0, 0, 0, 16, 8}},
        {"top 218, bottom 6: 16 rows", {0, 0, 0, 0, 16, 8}, CLIP_TOP, 109, {0, 0, 218, 6, 16, 0}},
        // 110 + 2 fits (checked with the old bottom 120, it was refused).
        {"top 110 above bottom 120", {0, 0, 0, 120, 0, 0}, CLIP_TOP, 55, {0, 0, 110, 2, 0, 0}},
        {"bottom 224 below top 8", {0, 0, 8, 8, 0, 0}, CLIP_BOTTOM, 112, {0, 0, 8, 8, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the start values directly, so that a case does not depend on what the one before it
        // left.
        clip_set_values(c.start.left, c.start.right, c.start.top, c.start.bottom, c.start.width_reduction,
                        c.start.height_reduction);
        // No slider stands at -1, so a step that never ran fails the checks below.
        int left_position = -1, right_position = -1, top_position = -1, bottom_position = -1;
        std::string width_label, height_label;
        responder.on_dialog(DIALOG_CLIP_RESIZE, [&](HWND d) {
            move_slider(d, c.slider, c.position);
            // The controls are read inside the step, while the dialog is still open.
            left_position = static_cast<int>(send_message(get_dlg_item(d, CLIP_LEFT), TBM_GETPOS, 0, 0));
            right_position = static_cast<int>(send_message(get_dlg_item(d, CLIP_RIGHT), TBM_GETPOS, 0, 0));
            top_position = static_cast<int>(send_message(get_dlg_item(d, CLIP_TOP), TBM_GETPOS, 0, 0));
            bottom_position = static_cast<int>(send_message(get_dlg_item(d, CLIP_BOTTOM), TBM_GETPOS, 0, 0));
            width_label = get_dlg_item_text(d, CLIP_WIDTH_LABEL);
            height_label = get_dlg_item_text(d, CLIP_HEIGHT_LABEL);
        });
        command(MENU_CLIP_RESIZE);
        const Values now{filters.left,   filters.right,           filters.top,
                         filters.bottom, filters.width_reduction, filters.height_reduction};
        // The values are written out by hand because the test library has no readable form for
        // this local struct.
        EXPECT_TRUE(now == c.result) << now.left << " " << now.right << " " << now.top << " " << now.bottom << " "
                                     << now.width_reduction << " " << now.height_reduction;
        // The dialog shows the values the rules left, sliders and labels.
        EXPECT_EQ(left_position, c.result.left / 2);
        EXPECT_EQ(right_position, c.result.right / 2);
        EXPECT_EQ(top_position, c.result.top / 2);
        EXPECT_EQ(bottom_position, c.result.bottom / 2);
        // The size after clipping and before the reductions; the limits of 160 and 16 apply to
        // this size, for accepted and refused moves alike.
        const int columns = 352 - c.result.left - c.result.right, rows = 240 - c.result.top - c.result.bottom;
        EXPECT_GE(columns, 160);
        EXPECT_GE(rows, 16);
        // The label has the reduction taken off too: in the refused left 192 case it shows 352 -
        // 16 = 336.
        EXPECT_EQ(width_label, std::to_string(columns - c.result.width_reduction));
        EXPECT_EQ(height_label, std::to_string(rows - c.result.height_reduction));
    }
}

TEST_F(HostWindowCommandTest, NormalizationDialogSetsRatioAndSwitch) {
    responder.on_dialog(DIALOG_NORMALIZATION, [](HWND d) {
        EXPECT_EQ(get_dlg_item_text(d, NORMALIZATION_LABEL), "100");
        move_slider(d, NORMALIZATION_VOLUME, 85);
        click_check_box(d, NORMALIZATION_ON);
    });
    command(MENU_NORMALIZATION);
    EXPECT_EQ(settings.Norm_Ratio, 85);
    EXPECT_EQ(audio_capture.normalization, 1);
    EXPECT_TRUE(checked(MENU_NORMALIZATION));
    // One number in the settings text carries both values: ratio 85 with the switch on is written
    // as 185.
    EXPECT_NE(settings_file_text(settings, settings.Norm_Ratio, audio_capture.normalization).find("Norm_Ratio=185\r\n"),
              std::string::npos);
}

TEST_F(HostWindowCommandTest, TheMenuModelHoldsTheEnglishTexts) {
    struct Case {
        int id;
        const char* text;
    };
    // A single & marks the access key, && shows as one ampersand, and the tab sets off the
    // shortcut or note at the right.
    for (const Case& c : {Case{MENU_OPEN, "&Open\t[F2]"}, Case{MENU_SAVE_PROJECT_176, "&Save Project (1.76)"},
                          Case{MENU_CLIP_RESIZE, "Clip && Resize"}, Case{MENU_RGB24, "RGB\t24-bit"},
                          Case{MENU_PRESCALE, "Pre-Scale Decision\t[F9]"},
                          Case{MENU_OUTPUT_DEMUX_ALL, "Demux All Tracks (AC3, MPA, DTS)"},
                          Case{MENU_ABOUT, "About KestrelMFC"}, Case{MENU_PAUSE, "Pause/Resume\t[Space]"}})
        EXPECT_EQ(menu_item_text(host.menu, c.id), c.text);
    // Every command of the table is in the model once, but for the packed
    // transforms the processor cannot run.
    std::map<int, int> seen;
    // Entries with id 0 carry no command and may occur many times, so they are left out of the
    // count.
    for (const MenuItem& item : menu_items(host.menu))
        if (item.id) ++seen[item.id];
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
    // With an empty model the loop above would pass without checking anything; one id that must be
    // there rules that out.
    EXPECT_EQ(seen.count(MENU_EXIT), 1u);
}

}  // namespace

namespace {

using namespace platform;

class HostWindowSaveProjectTest : public HostWindowCommandTest {};

// A save must not catch the run half way. If the command waited without resuming the paused
// Preview, this test would never end.
TEST_F(HostWindowSaveProjectTest, SaveProjectDuringAPreviewWaitsForItAndWritesAWholeFile) {
    open_set(test::fixture("es_ntsc.m2v"));
    const std::string dir = test::temp_dir();
    send_message(host.window, WM_COMMAND, MENU_PREVIEW, 0);  // running, not waited for
    send_message(host.window, WM_COMMAND, MENU_PAUSE, 0);    // and paused: the wait resumes it
    responder.answer_file(dir + "/during.KSP");
    command(MENU_SAVE_PROJECT);
    // The base is the chosen path without its extension. The file is then written with .ksp in
    // lower case, whatever case was typed.
    EXPECT_EQ(host.output_base, dir + "/during");
    const std::string ksp = test::read_file(dir + "/during.ksp");
    // rfind with position 0 finds the text only at the very start, so this checks how the file
    // begins.
    EXPECT_EQ(ksp.rfind("KestrelMFCProjectFile\n1\n", 0), 0u) << ksp;
    EXPECT_NE(ksp.find("\n\n7 0 "), std::string::npos) << ksp;
    // Shows that the project was written after the Preview had ended by itself.
    EXPECT_NE(ksp.find("\nFINISHED  "), std::string::npos) << ksp;
    EXPECT_EQ(ksp.find("INTERRUPTED"), std::string::npos) << ksp;
    EXPECT_TRUE(is_window_enabled(host.slider));
}

TEST_F(HostWindowSaveProjectTest, LoadProjectRestoresTheSetTheSettingsAndTheMarks) {
    // Opened with numbering on, so the saved set has three files.
    open_set(test::fixture("title_1.VOB"), 1);
    const std::string dir = test::temp_dir();
    command(MENU_SWAP_FIELD_ORDER);
    command(MENU_TV_SCALE);
    responder.answer_file(dir + "/p");
    command(MENU_SAVE_PROJECT_176);
    // Copied now, because the fresh engine below starts with marks of its own.
    const FileSector in = run.mark_in, out = run.mark_out;

    // A fresh window, a paused Preview of another set: Load Project stops it
    // and restores what the file holds.
    fresh_engine();
    // Registered again after the fresh engine, so that the answers below still reach the choosers.
    set_responder(&responder);
    open_set(test::fixture("es_ntsc.m2v"));
    send_message(host.window, WM_COMMAND, MENU_PREVIEW, 0);
    send_message(host.window, WM_COMMAND, MENU_PAUSE, 0);
    responder.answer_file(dir + "/p.ksp");
    command(MENU_LOAD_PROJECT);
    // Three and not four: the loaded set replaces the one that was open.
    ASSERT_EQ(file_set.count, 3);
    EXPECT_EQ(file_set.names[2], test::fixture("title_3.VOB"));
    EXPECT_EQ(settings.Field_Operation, 2);
    EXPECT_EQ(settings.YUVRGB_Scale, 0);
    // The marks are checked besides the values, since a load has to bring the menu into line as
    // well.
    EXPECT_TRUE(checked(MENU_SWAP_FIELD_ORDER));
    EXPECT_TRUE(checked(MENU_TV_SCALE));
    EXPECT_EQ(run.mark_in.file, in.file);
    EXPECT_EQ(run.mark_in.sector, in.sector);
    EXPECT_EQ(run.mark_out.file, out.file);
    EXPECT_EQ(run.mark_out.sector, out.sector);
    EXPECT_TRUE(stores.exist);  // the set's first run ran
}

}  // namespace

namespace {

using namespace platform;

// A canonical 16-bit PCM WAV: stereo tones, or a mono ramp.
std::string wav_bytes(int rate, int channels, int frames) {
    // The tests rely on a 44-byte header in front of the data. A stereo frame takes 4 bytes and a
    // mono frame 2, hence 2 * frames below.
    if (channels == 2) return test::wav_of(test::tone(frames, 3000, rate), rate);
    return test::riff(test::chunk("fmt ", test::fmt_body(rate, 1)) +
                      test::chunk("data", std::string(2 * frames, '\x01')));
}

class HostWindowProcessWavTest : public HostWindowCommandTest {};

// Queues jobs through nested choosers and dialogs, then compares the written files byte by byte
// with their inputs.
TEST_F(HostWindowProcessWavTest, TheQueueDialogChecksAddsDelaysAndRunsTheQueue) {
    const std::string dir = test::temp_dir();
    test::write_file(dir + "/a.wav", wav_bytes(48000, 2, 4800));
    test::write_file(dir + "/b.wav", wav_bytes(48000, 2, 2400));
    test::write_file(dir + "/mono.wav", wav_bytes(48000, 1, 100));
    // Makes a dialog step that types the text and presses OK. The lambda keeps just the pointer,
    // so the text must outlive it, as the string literals used here do.
    auto delay = [](const char* text) {
        return [text](HWND d) {
            set_dlg_item_text(d, DELAY_EDIT, text);
            press_button(d, DIALOG_OK);
        };
    };
    // The add step at once: a.wav, 80 ms.
    responder.answer_file(dir + "/a.wav");
    // Two answers wait in order, first the input and then the output. The output loses its .WAV,
    // as the file names at the end show.
    responder.answer_file(dir + "/outA.WAV");
    responder.on_dialog(DIALOG_DELAY, delay("80"));
    std::vector<std::string> lines;
    responder.on_dialog(DIALOG_FILE_LIST, [&](HWND d) {
        const HWND list = get_dlg_item(d, FILE_LIST_BOX);
        // A mono file is refused with the message, nothing queued.
        responder.answer_file(dir + "/mono.wav");
        // A single answer was given for this add: the mono file is refused before an output is
        // asked for.
        press_button(d, FILE_LIST_ADD);
        // b.wav with a delay that is no number: 0. Then one more, deleted.
        responder.answer_file(dir + "/b.wav");
        responder.answer_file(dir + "/outB");
        // Replaces the delay step used for a.wav; each later add is given its own in the same way.
        responder.on_dialog(DIALOG_DELAY, delay("soon"));
        press_button(d, FILE_LIST_ADD);
        responder.answer_file(dir + "/b.wav");
        responder.answer_file(dir + "/gone");
        responder.on_dialog(DIALOG_DELAY, delay("-5"));
        press_button(d, FILE_LIST_ADD);
        press_button(d, FILE_LIST_DEL);       // the selected last one
        press_button(d, FILE_LIST_ADD_AUTO);  // does nothing here
        press_button(d, FILE_LIST_DEL_ALL);   // nor this
        // The lines are copied while the dialog is open and compared after the command.
        for (int i = 0; i < send_message(list, LB_GETCOUNT, 0, 0); ++i) lines.push_back(list_box_text(list, i));
        press_button(d, DIALOG_OK);
    });
    command(MENU_PROCESS_WAV);
    // The queue runs after the dialog is closed, so the files may be read only when this wait is
    // over.
    wait_for_wav_post();
    EXPECT_EQ(lines, (std::vector<std::string>{dir + "/a.wav 80ms", dir + "/b.wav 0ms"}));
    const auto boxes = recorded_message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Support 16-bit 48KHz or 44.1KHz Stereo Linear PCM Only! ");
    // 80 ms at 48 kHz: 15360 zero bytes, then the input's data unchanged.
    const std::string a = test::read_file(dir + "/outA 48KHz DELAY 80ms compensated.wav");
    const std::string in = wav_bytes(48000, 2, 4800);
    // 48 frames a millisecond x 80 x 4 bytes = 15360, and the data adds 4800 x 4 = 19200. The size
    // is asserted first because substr throws when it starts past the end.
    ASSERT_EQ(a.size(), 44u + 15360u + (in.size() - 44));
    EXPECT_EQ(a.substr(44, 15360), std::string(15360, '\0'));
    EXPECT_EQ(a.substr(44 + 15360), in.substr(44));
    EXPECT_EQ(test::read_file(dir + "/outB 48KHz DELAY 0ms compensated.wav").substr(44),
              wav_bytes(48000, 2, 2400).substr(44));
    // The deleted job must leave no file; its name would have carried the delay of -5.
    EXPECT_FALSE(std::filesystem::exists(dir + "/gone 48KHz DELAY -5ms compensated.wav"));
}

// Processing WAV files borrows the window from an open set. Afterwards the set must be unchanged
// and its slider usable.
TEST_F(HostWindowProcessWavTest, AfterTheQueueAnOpenSetHasItsControlsBack) {
    open_set(test::fixture("es_ntsc.m2v"));
    const std::string dir = test::temp_dir();
    test::write_file(dir + "/a.wav", wav_bytes(48000, 2, 480));
    responder.answer_file(dir + "/a.wav");
    responder.answer_file(dir + "/out");
    // No step is scripted for the delay dialog in this test, and the job then runs with a delay of
    // 0, as the output's name shows.
    responder.on_dialog(DIALOG_FILE_LIST, [](HWND d) { press_button(d, DIALOG_OK); });
    command(MENU_PROCESS_WAV);
    wait_for_wav_post();
    EXPECT_TRUE(std::filesystem::exists(dir + "/out 48KHz DELAY 0ms compensated.wav"));
    EXPECT_EQ(file_set.count, 1);
    EXPECT_TRUE(is_window_enabled(host.slider));
}

}  // namespace
