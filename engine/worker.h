// The worker thread and its process modes. Every run is one life of the
// worker: the main thread sets the mode and the positions, starts the thread,
// and the thread positions the reader, finds an I picture and decodes from it
// until the run ends itself through end_run().
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/host_door.h"
#include "platform/thread.h"
#include "video/decode_status.h"

enum ProcessMode {
    MODE_STEP_BACK = -1,
    MODE_OPEN = 0,
    MODE_STEP_FORWARD = 1,
    MODE_SEEK = 2,
    MODE_RANGE = 3,
    MODE_PLAY = 4
};

struct FileSector {
    int file = 0;
    std::int64_t sector = 0;
};

inline bool operator<(const FileSector& a, const FileSector& b) {
    return a.file != b.file ? a.file < b.file : a.sector < b.sector;
}

struct RunControl {
    int process_mode = MODE_OPEN;
    int start_file = 0;
    std::int64_t start_offset = 0;
    std::int64_t start_position = 0;
    int end_file = 0;
    std::int64_t end_offset = 0;
    std::int64_t end_position = 0;
    FileSector step;
    FileSector mark_in;
    FileSector mark_out;
    int selection_start = 0;  // slider values of the marks
    int selection_end = SLIDER_RANGE;
    // Written by the worker, read by the main thread after the run has ended.
    std::atomic<int> decode_status{0};
    std::atomic<int> stop_flag{0};
    std::atomic<int> pause_state{0};
    // B pictures before the first I picture's successor: the video PTS of a
    // set is corrected by them (found by the first run of a set).
    int leading_b_count = 0;
    float output_frame_rate = 0.0f;
    std::uint32_t run_start_time = 0;
    int project_saving = 0;
    int prescale = 0;
};

extern RunControl run;
extern platform::WorkerThread worker;
extern platform::PauseGate pause_gate;

// The run control back to its start-up state.
void reset_run_control();

// The decode status of the run; 50 and above end it.
inline int decode_status() { return run.decode_status; }
inline void set_decode_status(int status) { run.decode_status = status; }
// Each I picture header read moves the run's start to where it was read
// (file, offset after the header's sector), and in a range run the step
// position to the picture's record.
void set_run_start(int file, std::int64_t offset);
void set_step_position(FileSector at);

void worker_main();
int seek_back_to_i_picture();
[[noreturn]] void end_run();
// Waits for the worker to end while handling the messages other threads send
// to this thread's windows. Returns at once when no worker was started.
void wait_for_worker();
// True when no worker has started yet or the last one has ended.
bool worker_ended();
void start_worker();
// Positions of the first run of a newly opened set (mode 0).
void prepare_first_run();
// Waits for a previous worker (handling sent messages) and starts a run.
void start_run_waiting();
// The end of a run at the last whole sector of the last file.
void set_end_to_last_sector();
// The flag a running worker ends at (at its next picture).
inline void raise_stop_flag() { run.stop_flag = 1; }
void pause_resume();
void stop_run();
// Stops a running worker (resuming a paused one) and waits until it has
// ended, handling the messages it sends meanwhile.
void stop_and_wait();
// Clears the run positions (the block the reset of a new set clears).
void clear_run_positions();
// The first run of a loaded project (mode 0): the marks, the start at mark
// in and the end at the sector before mark out, their positions and the
// slider's selection. start_run_waiting starts it.
void prepare_loaded_run(FileSector mark_in, FileSector mark_out);

// Runs the host window's controls and the command line start. Each starts
// only when a run may start: one has run before and it has ended.
bool run_may_start();
// The seek run of the seek control message and the command line: to the
// I picture at or after start_position (or the nearest one before).
void start_seek_run(std::int64_t start_position);
// A step run, MODE_STEP_FORWARD or MODE_STEP_BACK, from the step position.
void start_step_run(int mode);
// A range run from mark in to mark out (kestrel decode).
void start_range_run(FileSector in, FileSector out);
// Resumes a paused worker and waits for the last run to end, handling the
// messages sent meanwhile.
void wait_for_last_run();
// The runs the commands start after the last run has ended.
enum class RangeRun { preview, play, save_project, prescale };
// Waits for the last worker to end (resuming a paused one) while handling
// the messages sent meanwhile, and only then sets the run's flags, the
// display flag and the mode, and starts it. Save Project opens its project
// file first (open_project_file).
void start_waiting_run(RangeRun kind);
// The marks at the step position; false when the mark would not come before
// (mark in) or after (mark out) the other one. The marks' slider values
// follow.
bool set_mark_in();
bool set_mark_out();
// Both marks at once, wherever they lie (a command line's range: a mark-out
// beyond the last sector takes the range to the end of the input), with
// their slider values.
void set_marks(FileSector in, FileSector out);
// A position of the set as a slider value, 0 ... SLIDER_RANGE.
int slider_value_of(FileSector at);
