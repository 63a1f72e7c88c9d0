/*
 * Turns the state of a run into the texts of the information window and into numbers that can be
 * read without it. Window texts pass through info_set_text, which drops them unless info.open is
 * set, so callers need not check. A refresh writes the general fields first; a range run then adds
 * video type and timing, while other modes clear what a range run left. The timing numbers are
 * stored in the shared info record even with the window closed, and info_timing copies them out.
 */
#include "engine/info.h"

#include <algorithm>
#include <cstdio>

#include "audio/capture.h"
#include "engine/host_door.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "input/bitstream.h"
#include "input/demux.h"
#include "input/file_set.h"
#include "output/frame_output.h"
#include "platform/clock.h"
#include "video/headers.h"

InfoWindowState info;

void reset_information() {
    close_information_window();
    info.previous_out_of_pattern = 0;
    clear_information_timing();
}

// A nonzero create marks the window open before asking for it; zero only acts on a window that is
// already open.
void show_information_window(int create) {
    if (create) info.open = 1;
    if (!info.open) return;
    host_door().information_window(create != 0);
}

void close_information_window() {
    host_door().close_information_window();
    info.open = 0;
}

void info_set_text(int id, const std::string& text) {
    if (!info.open) return;
    host_door().information_text(id, text);
}

std::string info_get_text(int id) {
    if (!info.open) return "";
    return host_door().information_text_of(id);
}

// Minus one in remaining_seconds means unknown, as distinct from zero seconds left.
void clear_information_timing() {
    info.timing_valid = 0;
    info.percentage = 0.0f;
    info.elapsed_seconds = 0;
    info.remaining_seconds = -1;
}

// The range check comes before track indexes either array. An AC-3 track whose facts are not set
// yet gives plain "DD", without mode or bit rate.
std::string audio_format_text(int track) {
    if (track < 0 || track >= AUDIO_TRACKS) return "";
    switch (demux.track_kind[track]) {
        case TRACK_AC3: {
            const Ac3Track& t = audio_capture.ac3[track];
            if (!t.facts) return "DD";
            char text[32];
            std::snprintf(text, sizeof text, "DD %s %d", ac3_channel_mode_name(t.acmod),
                          ac3_bit_rate_kbps(t.bit_rate_index));
            return text;
        }
        case TRACK_MPEG_AUDIO: return "MPEG Audio";
        case TRACK_LPCM: return "Linear PCM";
        case TRACK_DTS: return "DTS";
        default: return "";
    }
}

// Hours are neither padded nor capped: 3725 seconds gives "1:02:05".
std::string hms_text(std::uint64_t seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds % 3600 / 60), static_cast<unsigned>(seconds % 60));
    return text;
}

// The stamp counts modulo 2^32 and is never negative: above 2^31 it is a late
// time, not an early one.
std::string timestamp_text(std::uint32_t pts) { return hms_text(pts / 90000u); }

// When both counts are present, the label follows the latest change: NTSC if the out-of-pattern
// count grew since the last update, else FILM. With 75 in and 25 out this gives "NTSC 25 %" or
// "FILM 75 %". The 64-bit copies keep f * 100 from overflowing.
std::string video_type_text(int in_pattern, int out_of_pattern, int previous_out_of_pattern, float frame_rate) {
    const std::int64_t f = in_pattern, n = out_of_pattern;
    if (f == 0 && n == 0) return "";
    if (n == 0) return "FILM";
    if (f == 0) return frame_rate == 25.0f ? "PAL" : "NTSC";
    char text[32];
    if (n > previous_out_of_pattern)
        std::snprintf(text, sizeof text, "NTSC %2d %%", static_cast<int>(100 - f * 100 / (n + f)));
    else std::snprintf(text, sizeof text, "FILM %2d %%", static_cast<int>(f * 100 / (n + f)));
    return text;
}

void update_video_type() {
    const std::string text = video_type_text(output.in_pattern_count, output.out_of_pattern_count,
                                             info.previous_out_of_pattern, video.frame_rate);
    if (text.empty()) return;
    info_set_text(INFO_VIDEO_TYPE, text);
    // Stored only after the text is made, because the text compares the new count with the old
    // one.
    info.previous_out_of_pattern = output.out_of_pattern_count;
}

float percentage_done(std::int64_t done, std::int64_t span) {
    if (span <= 0) return 0.0f;
    // A title's byte counts reach beyond 32 bits once multiplied by 100.
    const double p = static_cast<double>(done) * 100.0 / static_cast<double>(span);
    return static_cast<float>(std::clamp(p, 0.0, 100.0));
}

// Assumes the rest runs at the average speed so far: 30000 ms at 25 percent leaves 30000 * 75 / 25
// = 90000 ms. The negated test also turns away NaN and prevents division by zero.
std::int64_t remaining_ms(std::uint32_t elapsed_ms, float percentage) {
    if (!(percentage > 0.0f)) return -1;
    return static_cast<std::int64_t>(static_cast<double>(elapsed_ms) * (100.0 - percentage) / percentage);
}

namespace {

void refresh_timing() {
    // Before the first picture of the run there is nothing to time yet.
    if (run.run_start_time == 0) {
        clear_information_timing();
        return;
    }
    const std::uint32_t now = platform::time_ms();
    // Unsigned subtraction keeps the elapsed time right when the 32-bit millisecond clock wraps
    // during a run.
    const std::uint32_t elapsed_ms = now - run.run_start_time;
    // The base of the current file plus the offset in it, measured from the start of the range, so
    // progress carries on across files.
    const std::int64_t done = file_set.file_base - run.start_position + tell_file(file_set.current);
    const float percentage = percentage_done(done, run.end_position - run.start_position);
    const std::int64_t left = remaining_ms(elapsed_ms, percentage);
    info.last_refresh_time = now;
    info.percentage = percentage;
    info.elapsed_seconds = elapsed_ms / 1000;
    info.remaining_seconds = left < 0 ? -1 : left / 1000;
    info.timing_valid = 1;
    info_set_text(INFO_ELAPSED, hms_text(elapsed_ms / 1000));
    // Nothing of the range read yet: no time can be told, the field stays empty.
    info_set_text(INFO_REMAIN, left < 0 ? "" : hms_text(static_cast<std::uint64_t>(left / 1000)));
}

}  // namespace

// The text of the elapsed field serves as the marker that a range run has left values behind. It
// also reads as empty when the window is closed, which ends the refresh early.
void refresh_information() {
    info_set_text(INFO_ASPECT_RATIO, aspect_ratio_name(video.aspect_ratio_information));
    char text[48];
    std::snprintf(text, sizeof text, "%.3f fps", run.output_frame_rate);
    info_set_text(INFO_FRAME_RATE, text);
    info_set_text(INFO_FORMAT, audio_format_text(settings.Track_Number));
    info_set_text(INFO_TIMESTAMP,
                  bits.program_stream && run.process_mode != MODE_OPEN ? timestamp_text(demux.audio_pts) : "");
    if (run.process_mode == MODE_RANGE) {
        update_video_type();
        refresh_timing();
        return;
    }
    // A short run after a range run: the range run's counters and timing go.
    if (info_get_text(INFO_ELAPSED).empty()) return;
    for (int id : {INFO_VIDEO_TYPE, INFO_FRAME_TYPE, INFO_CODED, INFO_PLAYBACK}) info_set_text(id, "");
    info_set_text(INFO_BITRATE, "0");
    for (int id : {INFO_FILE_NUMBER, INFO_SIZE, INFO_ELAPSED, INFO_REMAIN, INFO_FPS}) info_set_text(id, "");
}

void report_prescale_gain() {
    const int peak = audio_capture.audio_peak;
    // Keeps a zero peak out of the division below; no gain is set in this case.
    if (peak < 2) {
        info_set_text(INFO_STATUS, "N.A.");
        host_door().mark(MenuMark::prescale, false);
        return;
    }
    // Norm_Ratio is a percentage of full scale, 327.68 being 32768 / 100: a ratio of 100 and a
    // peak of 16384 give 2.00. A boost under one percent is rounded to exactly 1.0.
    double gain = settings.Norm_Ratio * 327.68 / peak;
    if (gain > 1.0 && gain < 1.01) gain = 1.0;
    set_prescale_gain(gain);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", gain);
    info_set_text(INFO_STATUS, text);
    host_door().mark(MenuMark::prescale, true);
    host_door().mark(MenuMark::normalization, false);
    set_normalization(0);
}

InfoTiming info_timing() {
    InfoTiming t;
    t.valid = info.timing_valid != 0;
    t.percentage = info.percentage;
    t.elapsed_seconds = info.elapsed_seconds;
    t.remaining_seconds = info.remaining_seconds;
    return t;
}
