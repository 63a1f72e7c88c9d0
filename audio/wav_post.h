// WAV post-processing ("Process WAV"): existing 16-bit stereo WAV files
// copied with their delay compensated (silence inserted for a positive delay,
// the start cut for a negative one), converted from 48 to 44.1 kHz when
// SRC_Precision asks for it, and normalized when normalization is on. A queue
// of files is processed one after another on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/normalize.h"
#include "platform/thread.h"

constexpr int WAV_QUEUE_MAX = 256;
// A delay typed with a larger magnitude is taken as 0.
constexpr int WAV_DELAY_LIMIT = 10000000;
// No PCM format chunk needs more; a larger one is refused unread.
constexpr std::uint32_t WAV_FORMAT_CHUNK_MAX = 1024;

// The messages, as the window shows them (error icon).
constexpr const char* WAV_MSG_FORMAT = "Support 16-bit 48KHz or 44.1KHz Stereo Linear PCM Only! ";
constexpr const char* WAV_MSG_FORMAT_CHUNK = "The format chunk of this WAV file is damaged or too large! ";
constexpr const char* WAV_MSG_QUEUE_FULL = "No more than 256 WAV files can be queued! ";
constexpr const char* WAV_MSG_BUSY = "Process WAV cannot start while a run or a queue is in progress! ";
constexpr const char* WAV_MSG_SAME_FILE = "The output file would overwrite the input file! ";
constexpr const char* WAV_MSG_CREATE = "Cannot create the output file! ";
constexpr const char* WAV_MSG_WRITE = "Cannot write the output file! ";
constexpr const char* WAV_MSG_TOO_LONG = "Longer than a WAV file can state: the audio is cut at 6 h 12 min! ";

// An accepted input: its rate and where its data lies. data_size is what
// the data chunk claims, bounded to the bytes the file holds after data_offset.
struct WavInput {
    int sample_rate = 0;  // 48000 or 44100
    std::int64_t data_offset = 0;
    std::int64_t data_size = 0;
    std::uint32_t stated_size = 0;  // the data chunk's own claim
};
// Reads the format and data chunks (RIFF chunk reader); nullptr when the file
// is accepted (format tag 1, 2 channels, block align 4, 48000 or 44100 Hz,
// a data chunk), else the message to show.
const char* wav_check_input(const std::string& path, WavInput* input);

struct WavQueueEntry {
    std::string input;        // the WAV file to read
    std::string output_base;  // without a trailing ".wav"
    int delay_ms = 0;         // positive inserts silence, negative cuts the start
};

// What became of one queued file.
struct WavFileResult {
    std::string input;
    std::string output;  // the file written ("" when none was)
    // nullptr when all went well; else why no file was written (the format,
    // WAV_MSG_SAME_FILE, WAV_MSG_CREATE) or what befell the one written
    // (WAV_MSG_WRITE, WAV_MSG_TOO_LONG: it is complete up to what it states).
    const char* message = nullptr;
    std::int64_t data_size = 0;  // the data its header states
    bool converted = false;
    bool stopped = false;
    NormalizeResult normalization;
};

struct WavPostState {
    // Written by the main thread only while no queue runs.
    std::vector<WavQueueEntry> queue;
    // The file process_wav_file works on: its input and its output base.
    std::string input_name, output_base;
    // Written by the queue's thread, read by the main thread once it ended.
    std::vector<WavFileResult> results;
    std::atomic<int> running{0};  // a queue is being processed
    std::atomic<int> stop{0};     // Stop: ends the queue after the current file
    // Progress of the running queue: the file (index into the queue) and its
    // pass (bytes done of total).
    std::atomic<int> file_index{0};
    std::atomic<std::int64_t> done{0}, total{0};
    // Called on the queue's thread after every chunk, and once with
    // done == total == 0 as each file begins; set before the queue starts.
    ProgressHook progress;
};

extern WavPostState wav_post;
extern platform::WorkerThread wav_post_thread;

// Stops and waits for a running queue, then empties everything.
void reset_wav_post();

// The Delay Compensation field read as a signed integer: anything but an
// optional sign and digits (spaces around them allowed) reads as 0, and so
// does a magnitude above WAV_DELAY_LIMIT.
int wav_delay_from_text(const char* text);
// The delay a capture's file name carries: "DELAY <n>ms" (n signed); false
// when the name has none.
bool wav_delay_from_name(const std::string& path, int* delay_ms);
// The output base as the save chooser gave it, a ".wav" ending (any case) removed.
std::string wav_output_base(const std::string& chosen);
// The file process_wav_file writes for a base, rate and delay:
// "BASE 44.1KHz DELAY 80ms compensated.wav" or "BASE 48KHz ...".
std::string wav_output_name(const std::string& base, bool at_44k, int delay_ms);
// The list box line of an entry: "%s %dms" of the input and the delay.
std::string wav_queue_line(const WavQueueEntry& entry);

// The queue dialog's steps, on the main thread. Each returns nullptr when
// done, else the message to show (nothing changed then).
// Opening: the queue emptied; refused while a worker run or a queue runs.
const char* wav_queue_begin();
// Whether ADD may begin (asked before its choosers open): the queue full or
// running refuses it.
const char* wav_queue_room();
// ADD: the input checked and appended; the 257th entry is refused.
const char* wav_queue_add(const std::string& input, const std::string& output_base, int delay_ms);
// DEL: the entry removed (an index outside the queue does nothing).
void wav_queue_remove(int index);
// OK or Cancel: with entries queued, waits for a running worker run
// (handling the messages sent meanwhile) and starts the queue's thread;
// refused while a queue runs.
const char* wav_queue_start();

// The hook of the next queue (nullptr: none); not while a queue runs.
void set_wav_post_progress(ProgressHook hook);
// Stop: the queue ends after its current file, whose conversion or copy
// ends after its current chunk.
void stop_wav_post();
bool wav_post_running();
// Waits for the queue's thread to end, handling the messages it sends
// meanwhile (Exit waits so, and no file is left half written).
void wait_for_wav_post();

// The file the next process_wav_file works on (the queue's thread sets it
// from each entry).
void set_wav_post_file(const std::string& input, const std::string& output_base);
// One file: wav_post.input_name to the file named after wav_post.output_base,
// with delay d in milliseconds (a magnitude above WAV_DELAY_LIMIT is 0). Run
// by the queue's thread; a command line or a test may call it directly while
// no queue runs.
WavFileResult process_wav_file(int delay_ms);
