// The worker thread and its process modes. Every run is one life of the
// worker: the main thread sets the mode and the positions, starts the thread,
// and the thread positions the reader, finds an I picture and decodes from it
// until the run ends itself through end_run().
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/thread.h"

enum ProcessMode { MODE_STEP_BACK = -1, MODE_OPEN = 0, MODE_STEP_FORWARD = 1, MODE_SEEK = 2, MODE_RANGE = 3, MODE_PLAY = 4 };

// Decode statuses of 50 and above end a run.
enum DecodeStatus { STATUS_OK = 0, STATUS_SEEK_FAILED = 1, STATUS_END_OF_RANGE = 97, STATUS_END_OF_INPUT = 98, STATUS_STOPPED = 99 };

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
    int selection_end = 2000;
    // Written by the worker, read by the main thread after the run has ended.
    std::atomic<int> decode_status{0};
    std::atomic<int> stop_flag{0};
    std::atomic<int> pause_state{0};
    int capture_enabled = 0;
    int leading_b_count = 0;
    float output_frame_rate = 0.0f;
    std::uint32_t run_start_time = 0;
    std::uint32_t fps_mark_time = 0;
    int project_saving = 0;
    int prescale = 0;
};

extern RunControl run;
extern platform::WorkerThread worker;
extern platform::PauseGate pause_gate;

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
void pause_resume();
void stop_run();
// Clears the run positions (the block the reset of a new set clears).
void clear_run_positions();
