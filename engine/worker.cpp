#include "engine/worker.h"

#include <algorithm>
#include <climits>

#include "audio/capture.h"
#include "engine/engine.h"
#include "engine/info.h"
#include "engine/project.h"
#include "engine/settings.h"
#include "idct/idct.h"
#include "input/bitstream.h"
#include "input/demux.h"
#include "input/file_set.h"
#include "output/display.h"
#include "output/frame_output.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "video/headers.h"
#include "video/picture.h"

RunControl run;
platform::WorkerThread worker;
platform::PauseGate pause_gate;

namespace {

constexpr std::int64_t BACK_STEP = 32768;

void position_reader(int file, std::int64_t offset) {
    seek_input(file, offset);
    init_bitstream();
}

// Messages of the first scan: the run then ends as at the end of the input.
[[noreturn]] void refuse_stream(const std::string& text) {
    host_door().message(text, platform::MB_OK | platform::MB_ICONERROR);
    set_decode_status(STATUS_END_OF_INPUT);
    end_run();
}

// Reads headers until an I picture; false when the input ended first (only
// possible with flush_at_end clear: otherwise the end of the input ends the run).
bool find_i_picture(int flush_at_end) {
    while (read_next_header(flush_at_end)) {
        if (video.picture_coding_type == I_PICTURE) return true;
    }
    return false;
}

void first_scan() {
    position_reader(0, 0);
    while (!stores.exist) {
        next_start_code();
        // An input without a sequence header ends here, as a run that reached
        // the end of the input.
        if (at_end_of_input()) {
            set_decode_status(STATUS_END_OF_INPUT);
            end_run();
        }
        const std::uint32_t code = read_bits(32);
        if (code == 0x1B3) {
            parse_sequence_header();
            // Sizes beyond the bound are refused before anything is allocated,
            // and the run ends as at the end of the input.
            if (!picture_size_supported(video.horizontal_size, video.vertical_size))
                refuse_stream("Unsupported picture size " + std::to_string(video.horizontal_size) + "x" +
                              std::to_string(video.vertical_size) + " in the sequence header (1 to " +
                              std::to_string(MAX_PICTURE_SIDE) + " each way).");
            // The stores and the output stage's buffers come together, with
            // the overlay surface and the output colour space that follows.
            if (!allocate_frame_stores() || !allocate_output_buffers(stores.coded_width, stores.coded_height)) {
                release_frame_stores();
                refuse_stream("Not enough memory for the frame stores of a " + std::to_string(video.horizontal_size) +
                              "x" + std::to_string(video.vertical_size) + " picture.");
            }
            setup_overlay();
        } else if (code == 0x1BA) {
            set_program_stream_mode(1);
        }
    }
    position_reader(0, 0);
    const std::int64_t saved = run.start_offset;
    find_i_picture(1);
    run.leading_b_count = 0;
    // Without the flush: a stream whose first I picture is its last must
    // reach the decoding of that picture, not end here.
    while (read_next_header(0) && video.picture_coding_type == B_PICTURE) ++run.leading_b_count;
    run.start_offset = saved;
}

void end_of_whole_set() { set_end_to_last_sector(); }

void common_end_computation() {
    run.start_position = size_before(run.start_file) + run.start_offset;
    run.end_position = size_before(run.end_file) + run.end_offset;
}

}  // namespace

bool worker_ended() { return worker.wait(0); }

void wait_for_worker() {
    if (!worker.started()) return;
    platform::wait_for_messages_or([] { return worker.ended(); }, UINT_MAX);
}

void start_worker() {
    // A new run starts unpaused (a pause left from before would hold it with
    // nobody to resume it) and not stopped. Both are cleared here, before
    // the thread exists, so that a Pause or Stop that comes right after the
    // start is not undone by the thread.
    run.stop_flag = 0;
    run.pause_state = 0;
    pause_gate.resume();
    worker.start(worker_main);
}

void set_end_to_last_sector() {
    const int last = file_set.count - 1;
    const std::int64_t last_size = last >= 0 ? file_set.sizes[last] : 0;
    run.end_position = file_set.total_size - SECTOR_SIZE;
    run.end_file = last < 0 ? 0 : last;
    run.end_offset = (last_size / SECTOR_SIZE) * SECTOR_SIZE - SECTOR_SIZE;
}

void prepare_first_run() {
    const int last = file_set.count - 1;
    run.mark_out = FileSector{last, file_set.sizes[last] / SECTOR_SIZE};
    set_end_to_last_sector();
    run.process_mode = MODE_OPEN;
}

void prepare_loaded_run(FileSector mark_in, FileSector mark_out) {
    run.mark_in = mark_in;
    run.mark_out = mark_out;
    run.start_file = mark_in.file;
    run.start_offset = mark_in.sector * SECTOR_SIZE;
    run.end_file = mark_out.file;
    run.end_offset = mark_out.sector * SECTOR_SIZE - SECTOR_SIZE;
    common_end_computation();
    const std::int64_t total = file_set.total_size;
    run.selection_start = total > 0 ? static_cast<int>(run.start_position * SLIDER_RANGE / total) : 0;
    run.selection_end = total > 0 ? static_cast<int>(run.end_position * SLIDER_RANGE / total) : 0;
    run.process_mode = MODE_OPEN;
}

void start_run_waiting() {
    if (worker.started()) wait_for_worker();
    start_worker();
}

void reset_run_control() {
    run.process_mode = MODE_OPEN;
    clear_run_positions();
    run.decode_status = STATUS_OK;
    run.stop_flag = 0;
    run.pause_state = 0;
    run.leading_b_count = 0;
    run.output_frame_rate = 0.0f;
    run.project_saving = 0;
    run.prescale = 0;
    pause_gate.resume();
}

void set_run_start(int file, std::int64_t offset) {
    run.start_file = file;
    run.start_offset = offset;
}

void set_step_position(FileSector at) { run.step = at; }

bool run_may_start() { return worker.started() && worker_ended(); }

void start_seek_run(std::int64_t start_position) {
    set_display_flag(1);
    run.start_position = start_position;
    const MappedPosition m = map_position(start_position);
    run.start_file = m.file;
    run.start_offset = m.offset;
    set_end_to_last_sector();
    run.process_mode = MODE_SEEK;
    start_worker();
}

void start_step_run(int mode) {
    if (!run_may_start()) return;
    set_display_flag(1);
    run.process_mode = mode;
    start_worker();
}

void start_range_run(FileSector in, FileSector out) {
    run.mark_in = in;
    run.mark_out = out;
    run.process_mode = MODE_RANGE;
    start_worker();
}

void wait_for_last_run() {
    if (!worker.started()) return;
    if (run.pause_state == 1) {
        pause_gate.resume();
        run.pause_state = 0;
    }
    wait_for_worker();
}

void start_waiting_run(RangeRun kind) {
    wait_for_last_run();
    run.project_saving = kind == RangeRun::save_project;
    run.prescale = kind == RangeRun::prescale;
    set_display_flag(kind == RangeRun::preview || kind == RangeRun::play ? 1 : 0);
    run.process_mode = kind == RangeRun::play ? MODE_PLAY : MODE_RANGE;
    start_worker();
}

int slider_value_of(FileSector at) {
    if (file_set.total_size <= 0) return 0;
    return static_cast<int>(position_of(at.file, at.sector) * SLIDER_RANGE / file_set.total_size);
}

bool set_mark_in() {
    if (!(run.step < run.mark_out)) return false;
    run.mark_in = run.step;
    run.selection_start = slider_value_of(run.mark_in);
    return true;
}

bool set_mark_out() {
    if (!(run.mark_in < run.step)) return false;
    run.mark_out = run.step;
    run.selection_end = slider_value_of(run.mark_out);
    return true;
}

void set_marks(FileSector in, FileSector out) {
    run.mark_in = in;
    run.mark_out = out;
    run.selection_start = std::clamp(slider_value_of(in), 0, SLIDER_RANGE);
    run.selection_end = std::clamp(slider_value_of(out), 0, SLIDER_RANGE);
}

void clear_run_positions() {
    run.start_file = 0;
    run.start_offset = 0;
    run.start_position = 0;
    run.end_file = 0;
    run.end_offset = 0;
    run.end_position = 0;
    run.step = FileSector{};
    run.mark_in = FileSector{};
    run.mark_out = FileSector{};
    run.selection_start = 0;
    run.selection_end = SLIDER_RANGE;
    run.run_start_time = 0;
    reset_fps_clock(0);
}

int seek_back_to_i_picture() {
    // A start beyond the end of its file searches back from the file's end
    // rather than from far away.
    const int file = run.start_file;
    const std::int64_t file_size = file_set.sizes[file];
    const std::int64_t limit = std::min(run.start_offset, file_size);
    // Windows of 32 KiB back from the limit, the last one cut at the file's
    // start; in each the last I picture recorded before the limit is the
    // nearest one. A window reads a few sectors past its end, so that a
    // header cut by the window after it is still seen whole.
    std::int64_t window_end = limit;
    while (window_end > 0) {
        const std::int64_t offset = std::max<std::int64_t>(0, window_end - BACK_STEP);
        position_reader(file, offset);
        bool found = false;
        FileSector nearest;
        while (read_next_header(0)) {
            if (file_set.current != file || tell_file(file) > window_end + 3 * SECTOR_SIZE) break;
            if (video.picture_coding_type != I_PICTURE) continue;
            const PictureRecord& rec = records.current;
            if (rec.file_index == file && rec.sector * SECTOR_SIZE >= limit) break;
            found = true;
            nearest = FileSector{rec.file_index, rec.sector};
        }
        if (found) {
            run.start_file = nearest.file;
            run.start_offset = nearest.sector * SECTOR_SIZE;
            return 1;
        }
        window_end = offset;
    }
    run.start_file = file;
    run.start_offset = 0;
    return 0;
}

void worker_main() {
    // A transform chosen in the menu since the last run takes over here, never
    // in the middle of a picture.
    if (idct.algorithm != settings.iDCT_Algorithm) select_idct(settings.iDCT_Algorithm, engine_setup.cpu);
    clear_track_kinds();
    clear_audio_tracks();
    clear_information_timing();
    set_decode_status(STATUS_OK);
    set_capture_enabled(0);
    reset_decoder_state();
    reset_audio_peak();
    (void)take_video_payload_count();

    switch (run.process_mode) {
        case MODE_STEP_FORWARD: {
            // Two sectors past the picture on screen in the set, not in its
            // file: a picture recorded at the last sector of a file starts in
            // the next one, and that offset would lie past its file's end.
            const MappedPosition m = map_position(position_of(run.step.file, run.step.sector + 2));
            run.start_file = m.file;
            run.start_offset = m.offset;
            end_of_whole_set();
            break;
        }
        case MODE_STEP_BACK:
            run.start_file = run.step.file;
            run.start_offset = (run.step.sector - 2) * SECTOR_SIZE;
            end_of_whole_set();
            if (!seek_back_to_i_picture() && run.start_file > 0) {
                --run.start_file;
                set_current_file(run.start_file);
                // From the file's end: its last 32 KiB are searched too.
                run.start_offset = file_set.sizes[run.start_file];
                run.start_position = size_before(run.start_file) + run.start_offset;
                seek_back_to_i_picture();
            }
            break;
        case MODE_SEEK: {
            if (!seek_input(run.start_file, (run.start_offset / SECTOR_SIZE) * SECTOR_SIZE)) {
                set_decode_status(STATUS_SEEK_FAILED);
                end_run();
            }
            init_bitstream();
            // The header search moves the start, into the next file too when
            // the picture lies there: both are put back.
            const int saved_file = run.start_file;
            const std::int64_t saved = run.start_offset;
            run.run_start_time = 0;
            if (find_i_picture(0)) set_run_start(saved_file, saved);
            else seek_back_to_i_picture();
            break;
        }
        case MODE_RANGE:
            run.start_file = run.mark_in.file;
            run.start_offset = run.mark_in.sector * SECTOR_SIZE;
            run.end_file = run.mark_out.file;
            run.end_offset = run.mark_out.sector * SECTOR_SIZE - SECTOR_SIZE;
            common_end_computation();
            break;
        case MODE_PLAY:
            // From the picture on screen to the end of the set, whatever
            // the run before left as its start and end.
            run.start_file = run.step.file;
            run.start_offset = run.step.sector * SECTOR_SIZE;
            set_end_to_last_sector();
            run.process_mode = MODE_RANGE;
            common_end_computation();
            break;
        default: break;
    }

    if (!stores.exist) first_scan();

    run.output_frame_rate = settings.Field_Operation == 1 ? video.frame_rate * 0.8f : video.frame_rate;
    set_video_timing(run.output_frame_rate, run.leading_b_count);

    if (run.project_saving) write_project_header();

    position_reader(run.start_file, (run.start_offset / SECTOR_SIZE) * SECTOR_SIZE);
    run.run_start_time = 0;
    find_i_picture(1);

    set_capture_enabled(1);
    run.step = FileSector{records.current.file_index, records.current.sector};
    reconstruct_picture();

    run.run_start_time = platform::time_ms();
    reset_fps_clock(run.run_start_time);

    while (read_next_header(1)) {
        reconstruct_picture();
        if (run.stop_flag) {
            set_decode_status(STATUS_STOPPED);
            output_frame(nullptr, records.current, 0);
        }
    }
}

void end_run() {
    // The audio files first: the WAV file finished and every file closed.
    close_audio_files();
    if (run.process_mode == MODE_OPEN || run.process_mode == MODE_RANGE) {
        // The run's output streams: only a saving run's. A project file
        // opened for the next Save Project while the last run (an open run,
        // say) ends is not this run's and stays open for its own.
        if (run.project_saving) {
            write_project_end();
            close_project_file();
        }
        if (run.prescale) report_prescale_gain();
        run.project_saving = 0;
        run.prescale = 0;
        set_display_flag(0);
        host_door().controls_at_run_end(run.selection_start, run.selection_end);
        if (run.process_mode == MODE_RANGE) {
            host_door().range_run_finished(run.stop_flag != 0);
            if (!run.stop_flag) info_set_text(INFO_REMAIN, "FINISH");
        }
    }
    platform::exit_current_thread();
}

void pause_resume() {
    if (run.pause_state == 1) pause_gate.resume();
    else pause_gate.suspend();
    run.pause_state = 1 - run.pause_state;
}

void stop_and_wait() {
    if (!worker.started()) return;
    raise_stop_flag();
    if (run.pause_state == 1) {
        pause_gate.resume();
        run.pause_state = 0;
    }
    wait_for_worker();
}

void stop_run() {
    run.stop_flag = 1;
    host_door().controls_enabled(true);
    if (run.pause_state == 1) {
        pause_gate.resume();
        run.pause_state = 0;
    }
}
