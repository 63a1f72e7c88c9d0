/*
 * Checks the texts and figures of the information window on two levels. The pure helpers (video
 * type, timestamps, percentages, audio format) are called directly with tables of inputs and
 * expected texts. The fixture tests then set the engine's shared state by hand or run the worker,
 * and read back what the engine wrote through the host door. A refresh depends on what the window
 * already shows, so the order of calls within a test matters. The last test closes the window from
 * the test thread while a range run goes on, and holds the worker at a known frame to make that
 * moment certain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/capture.h"
#include "engine/info.h"
#include "engine/light_inputs.h"
#include "engine/settings.h"
#include "input/bitstream.h"
#include "input/demux.h"
#include "output/frame_output.h"
#include "platform/clock.h"
#include "support/engine_test.h"

namespace {

class InfoTest : public test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        show_information_window(1);
    }
    // Reads back the last text the engine sent for this field through the fixture's door, so a
    // check covers the whole path and not just the helper that formats the text.
    std::string text(int id) { return door.information_text_of(id); }
};

TEST(InfoTexts, VideoTypeFollowsThePatternCounts) {
    struct Case {
        int in, out, previous;
        float rate;
        const char* text;
    };
    // With nothing in the pattern the frame rate decides, without a percentage: 25 gives PAL, the
    // other rates here NTSC. Otherwise the comparison with the previous out-of-pattern count
    // decides: a grown count shows the share out of the pattern (1 of 100 is "NTSC  1 %"), an
    // unchanged one the share in it ("FILM 99 %"). In the last row 30000000 * 100 is 3000000000,
    // more than a signed 32-bit int holds.
    const Case cases[] = {
        {0, 0, 0, 25.0f, ""},
        {0, 74, 0, 25.0f, "PAL"},
        {0, 89, 0, 29.97003f, "NTSC"},
        {0, 10, 0, 24.0f, "NTSC"},
        {71, 0, 0, 29.97003f, "FILM"},
        {99, 1, 0, 29.97003f, "NTSC  1 %"},  // the out-of-pattern count has grown
        {99, 1, 1, 29.97003f, "FILM 99 %"},  // ... and has not since
        {50, 50, 10, 29.97003f, "NTSC 50 %"},
        // Counts of a long title: the percentages are taken in 64 bits.
        {30000000, 10000000, 10000000, 29.97003f, "FILM 75 %"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(video_type_text(c.in, c.out, c.previous, c.rate), c.text);
    }
}

// The counts stay the same between the first two updates. Only the remembered count moves, from 0
// to 1, and that alone turns the text from NTSC to FILM.
TEST_F(InfoTest, VideoTypeRemembersTheOutOfPatternCountOfItsLastUpdate) {
    video.frame_rate = 29.97003f;
    output.in_pattern_count = 99;
    output.out_of_pattern_count = 1;
    update_video_type();
    EXPECT_EQ(text(INFO_VIDEO_TYPE), "NTSC  1 %");
    update_video_type();
    EXPECT_EQ(text(INFO_VIDEO_TYPE), "FILM 99 %");
    // No picture counted: the field keeps what it showed.
    output.in_pattern_count = output.out_of_pattern_count = 0;
    update_video_type();
    EXPECT_EQ(text(INFO_VIDEO_TYPE), "FILM 99 %");
    EXPECT_EQ(info.previous_out_of_pattern, 1);
}

// The clock runs at 90000 ticks a second and fractions are dropped: 0x80000000 is 2147483648 /
// 90000 = 23860.9 s, hence 6:37:40. Read as signed, that value would be negative. Hours are not
// padded and do not wrap at 24.
TEST(InfoTexts, TimestampsAreUnsignedHoursMinutesSeconds) {
    EXPECT_EQ(timestamp_text(90000u * 3723u), "1:02:03");
    EXPECT_EQ(timestamp_text(0), "0:00:00");
    EXPECT_EQ(timestamp_text(0x80000000u), "6:37:40");
    EXPECT_EQ(timestamp_text(0xFFFFFFFFu), "13:15:21");
    EXPECT_EQ(hms_text(100 * 3600 + 59), "100:00:59");
}

TEST(InfoTexts, PercentageAndRemainingTimeHoldForSpansBeyond4GiB) {
    const std::int64_t gib = std::int64_t(1) << 30;
    EXPECT_FLOAT_EQ(percentage_done(3 * gib, 6 * gib), 50.0f);
    EXPECT_FLOAT_EQ(percentage_done(7 * gib, 8 * gib), 87.5f);
    EXPECT_FLOAT_EQ(percentage_done(0, 8 * gib), 0.0f);
    EXPECT_FLOAT_EQ(percentage_done(100, 0), 0.0f);          // an empty range
    EXPECT_FLOAT_EQ(percentage_done(-2048, 8 * gib), 0.0f);  // read from before its start
    // 50 % after an hour: another hour; at 0 % nothing can be told.
    EXPECT_EQ(remaining_ms(3600000u, 50.0f), 3600000);
    // The rest is elapsed * (100 - percent) / percent: 4000000000 * 99 / 1 = 396000000000 ms. The
    // elapsed time still fits 32 unsigned bits, the result does not.
    EXPECT_EQ(remaining_ms(4000000000u, 1.0f), 396000000000);
    EXPECT_EQ(remaining_ms(5000u, 0.0f), -1);
}

TEST_F(InfoTest, FormatNamesTheSelectedTracksKindAndAc3Facts) {
    struct Case {
        TrackKind kind;
        int facts, acmod, index;
        const char* text;
    };
    // Without the facts flag an AC-3 track is plain "DD", whatever the other numbers are. With it,
    // acmod picks the channel layout and the index picks the rate: 15 gives 448 and 18 gives 640,
    // while 19 and 31 have no rate and show 0.
    const Case cases[] = {
        {TRACK_AC3, 1, 7, 15, "DD 3/2 448"},
        {TRACK_AC3, 1, 0, 0, "DD 1+1 32"},
        {TRACK_AC3, 1, 2, 18, "DD 2/0 640"},
        {TRACK_AC3, 1, 6, 19, "DD 2/2 0"},
        {TRACK_AC3, 1, 1, 31, "DD 1/0 0"},
        {TRACK_AC3, 0, 0, 0, "DD"},
        {TRACK_MPEG_AUDIO, 0, 0, 0, "MPEG Audio"},
        {TRACK_LPCM, 0, 0, 0, "Linear PCM"},
        {TRACK_DTS, 0, 0, 0, "DTS"},
        {TRACK_NONE, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        clear_track_kinds();
        set_track_kind(3, c.kind);
        audio_capture.ac3[3] = Ac3Track{0, c.facts, c.acmod, c.index};
        EXPECT_EQ(audio_format_text(3), c.text);
        // Track 2 was never given a kind after the clearing above, so the facts of track 3 must
        // not show up under it.
        EXPECT_EQ(audio_format_text(2), "");
    }
    // The table's last row left track 3 without a kind, so the first refresh has to show an empty
    // format.
    settings.Track_Number = 3;
    refresh_information();
    EXPECT_EQ(text(INFO_FORMAT), "");
    set_track_kind(3, TRACK_AC3);
    audio_capture.ac3[3] = Ac3Track{0, 1, 7, 15};
    refresh_information();
    EXPECT_EQ(text(INFO_FORMAT), "DD 3/2 448");
    EXPECT_EQ(audio_format_text(-1), "");
    EXPECT_EQ(audio_format_text(8), "");
}

// No worker runs here: the test writes the run's state itself and calls the refresh directly, so
// each field can be traced to one assignment.
TEST_F(InfoTest, RefreshInARangeRunTimesTheRunFromItsFirstPicture) {
    run.process_mode = MODE_RANGE;
    run.output_frame_rate = 23.976f;
    video.aspect_ratio_information = 3;
    set_program_stream_mode(1);
    demux.audio_pts = 0x80000000u;
    // Before the first picture: no timing, and the fields stay empty.
    run.run_start_time = 0;
    refresh_information();
    EXPECT_EQ(text(INFO_ASPECT_RATIO), "16:9");
    EXPECT_EQ(text(INFO_FRAME_RATE), "23.976 fps");
    EXPECT_EQ(text(INFO_TIMESTAMP), "6:37:40");
    EXPECT_EQ(text(INFO_ELAPSED), "");
    EXPECT_EQ(info.timing_valid.load(), 0);
    // The first picture decoded, nothing of the range read yet (0 %): the
    // elapsed time shows, the remaining time cannot be told.
    run.run_start_time = platform::time_ms() - 2500;
    run.start_position = 0;
    run.end_position = 8 * SECTOR_SIZE;
    refresh_information();
    EXPECT_EQ(info.timing_valid.load(), 1);
    EXPECT_FLOAT_EQ(info.percentage.load(), 0.0f);
    // The start was set 2500 ms back, so at least two whole seconds have passed. A slow machine
    // may add more, hence a lower bound here and a comparison of the text without its seconds
    // below.
    EXPECT_GE(info.elapsed_seconds.load(), 2u);
    EXPECT_EQ(info.remaining_seconds.load(), -1);
    EXPECT_EQ(text(INFO_ELAPSED).substr(0, 5), "0:00:");
    EXPECT_EQ(text(INFO_REMAIN), "");
    // Elementary streams and open runs carry no audio time.
    set_program_stream_mode(0);
    refresh_information();
    EXPECT_EQ(text(INFO_TIMESTAMP), "");
}

TEST_F(InfoTest, ARefreshOutsideARangeRunClearsTheRangeRunsCounters) {
    for (int id : {INFO_VIDEO_TYPE, INFO_FRAME_TYPE, INFO_CODED, INFO_PLAYBACK, INFO_FILE_NUMBER, INFO_SIZE,
                   INFO_REMAIN, INFO_FPS})
        info_set_text(id, "x");
    info_set_text(INFO_BITRATE, "500");
    run.process_mode = MODE_SEEK;
    // With Elapsed empty (no range run shown) nothing is cleared.
    refresh_information();
    EXPECT_EQ(text(INFO_CODED), "x");
    info_set_text(INFO_ELAPSED, "0:00:03");
    video.aspect_ratio_information = 2;
    refresh_information();
    // Elapsed is cleared along with the others. As it is also what tells the refresh that a range
    // run was shown, a further refresh finds nothing left to clear.
    for (int id : {INFO_VIDEO_TYPE, INFO_FRAME_TYPE, INFO_CODED, INFO_PLAYBACK, INFO_FILE_NUMBER, INFO_SIZE,
                   INFO_ELAPSED, INFO_REMAIN, INFO_FPS})
        EXPECT_EQ(text(id), "") << id;
    // The bitrate goes back to "0", unlike the other counters, which become empty.
    EXPECT_EQ(text(INFO_BITRATE), "0");
    EXPECT_EQ(text(INFO_ASPECT_RATIO), "4:3");
}

// A door that keeps the menu's check marks too.
class MarkDoor : public test::TestDoor {
public:
    // Holds the last state sent for each mark. A missing key means the mark was never sent, which
    // the prescale test tells apart from a mark switched off.
    std::map<MenuMark, bool> marks;
    void mark(MenuMark which, bool on) override { marks[which] = on; }
};

TEST_F(InfoTest, PrescaleGainFromThePeakOrNotAvailable) {
    struct Case {
        int peak, ratio;
        const char* text;
        double gain;
    };
    // The gain is 32768 / peak * ratio / 100: a peak of 32000 gives 1.024, shown as 1.02, and full
    // scale at ratio 50 gives 0.5. Peak 32500 would give about 1.008 and is taken as 1.0. Peaks 0
    // and 1 count as no measurement and leave the gain at 1.0.
    const Case cases[] = {
        {1, 100, "N.A.", 1.0},       {0, 100, "N.A.", 1.0},     {16384, 100, "2.00", 2.0},
        {32768, 100, "1.00", 1.0},   {32500, 100, "1.00", 1.0},  // just above 1.0: taken as 1.0
        {32000, 100, "1.02", 1.024}, {32768, 50, "0.50", 0.5},  {2, 100, "16384.00", 16384.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peak);
        MarkDoor marks;
        open_host_door(&marks);
        show_information_window(1);
        reset_prescale_gain();
        set_normalization(1);
        audio_capture.audio_peak = c.peak;
        settings.Norm_Ratio = c.ratio;
        report_prescale_gain();
        EXPECT_EQ(marks.information_text_of(INFO_STATUS), c.text);
        EXPECT_NEAR(audio_capture.prescale_gain, c.gain, 1e-9);
        // A usable peak switches the prescale mark on and normalization off, both the setting and
        // its mark. Without one normalization stays on and its mark is not sent at all.
        const bool found = c.peak >= 2;
        EXPECT_EQ(marks.marks.at(MenuMark::prescale), found);
        EXPECT_EQ(marks.marks.count(MenuMark::normalization) == 1, found);
        if (found) {
            EXPECT_FALSE(marks.marks.at(MenuMark::normalization));
        }
        EXPECT_EQ(audio_capture.normalization, found ? 0 : 1);
        // The local door ends with this round, so the fixture's door has to be back in place
        // before that.
        open_host_door(&door);
    }
}

TEST_F(InfoTest, RangeRunFillsTheWindowAndEndsWithFinish) {
    open_set(test::fixture("dvd_nav.vob"));
    // The open run shows the stream's properties, without audio time.
    EXPECT_EQ(text(INFO_ASPECT_RATIO), "4:3");
    EXPECT_EQ(text(INFO_FRAME_RATE), "29.970 fps");
    EXPECT_EQ(text(INFO_TIMESTAMP), "");
    // No project file is opened first, so this run serves only to fill the window.
    start_waiting_run(RangeRun::save_project);
    wait();
    EXPECT_EQ(run.decode_status.load(), STATUS_END_OF_INPUT);
    EXPECT_EQ(text(INFO_FORMAT), "DD 2/0 192");
    EXPECT_EQ(text(INFO_VIDEO_TYPE), "NTSC");
    EXPECT_EQ(text(INFO_REMAIN), "FINISH");
    EXPECT_EQ(text(INFO_VOB_ID), "1");
    EXPECT_FALSE(text(INFO_ELAPSED).empty());
    EXPECT_FALSE(text(INFO_TIMESTAMP).empty());
    EXPECT_EQ(info.timing_valid.load(), 1);
    EXPECT_GT(info.percentage.load(), 80.0f);
    EXPECT_LE(info.percentage.load(), 100.0f);
    // A seek afterwards keeps the properties and clears the range run's fields.
    seek_to_sector(100);
    EXPECT_EQ(text(INFO_ELAPSED), "");
    EXPECT_EQ(text(INFO_VIDEO_TYPE), "");
    EXPECT_EQ(text(INFO_ASPECT_RATIO), "4:3");
    EXPECT_EQ(info.timing_valid.load(), 0);
}

// Counts the writes into the information window and marks when it closed.
class CountingDoor : public test::TestDoor {
public:
    // Atomic because the worker writes texts while the test thread closes the window and reads the
    // counts.
    std::atomic<int> writes{0}, writes_after_close{0};
    std::atomic<bool> closed{false};
    void information_text(int id, const std::string& text) override {
        ++writes;
        if (closed) ++writes_after_close;
        TestDoor::information_text(id, text);
    }
    void close_information_window() override { closed = true; }
};

// Does not open the window in its setup as InfoTest does, since each round below opens it behind
// its own counting door.
class WorkerInfoTest : public test::EngineTest {};

// The frames handed to frame output; with `hold` set the worker waits at the
// fifth until `released`, so that the window closes while the run surely goes on.
std::atomic<int> frames_seen{0};
std::atomic<bool> hold{false}, released{false};
void count_frame(const FrameStore&, const PictureRecord&, int) {
    // The count equals 5 just once per round, so the worker is held at one frame and runs freely
    // after its release.
    if (++frames_seen == 5 && hold)
        while (!released) std::this_thread::yield();
}

TEST_F(WorkerInfoTest, ClosingTheWindowDuringARangeRunStopsItsUpdatesOnly) {
    const std::string dir = test::temp_dir();
    const std::string input = test::light_input("dvd_nav.vob", dir);
    // Once with the window open throughout, once closed during the run.
    int frames_open = 0;
    // The round with the window open must come first: it sets frames_open, which the second round
    // is measured against.
    for (const bool close_during_run : {false, true}) {
        SCOPED_TRACE(close_during_run);
        fresh_engine();
        CountingDoor counting;
        open_host_door(&counting);
        show_information_window(1);
        open_set(input);
        frames_seen = 0;
        hold = close_during_run;
        released = false;
        // Set only after the set is open, so that pictures shown by the open run are not counted.
        frame_sink = count_frame;
        start_waiting_run(RangeRun::preview);
        if (close_during_run) {
            while (frames_seen < 5 && !worker_ended()) std::this_thread::yield();
            // The wait above also ends when the worker does, so that a run that ends too early
            // fails here and does not spin for ever.
            EXPECT_FALSE(worker_ended());
            // EXPECT and not ASSERT: leaving the test here would keep the worker waiting for its
            // release, with a door that no longer exists.
            EXPECT_GT(counting.writes.load(), 0);
            // Closed while the worker is still held and released only afterwards, so the rest of
            // the run surely finds the window closed.
            close_information_window();
            released = true;
        }
        wait();
        frame_sink = nullptr;
        EXPECT_EQ(run.decode_status.load(), STATUS_END_OF_INPUT);
        if (!close_during_run) {
            frames_open = frames_seen;
            // More than five frames, so that the second round reaches its hold and still has
            // frames to decode after it.
            EXPECT_GT(frames_open, 5);
            EXPECT_EQ(counting.information_text_of(INFO_REMAIN), "FINISH");
        } else {
            // The same number of frames as with the window open: closing it ends the texts, not
            // the decoding.
            EXPECT_EQ(frames_seen.load(), frames_open);
            // A write already past its check of the window may land; none after.
            EXPECT_LE(counting.writes_after_close.load(), 1);
            EXPECT_EQ(info.open.load(), 0);
        }
        open_host_door(&door);
    }
    EXPECT_GT(frames_open, 0);
}

}  // namespace
