// 48 kHz to 44.1 kHz conversion of 16-bit stereo PCM on its way into a WAV
// file: a Kaiser-windowed sinc on the common 7,056,000 Hz grid (ratio
// 147/160), fed through a ring of two 16384-frame halves. Output frames go
// straight to the file and raise the audio peak. One conversion at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/cpu.h"

constexpr int SRC_RING_FRAMES = 32768;
constexpr int SRC_HALF_FRAMES = 16384;
constexpr int SRC_MAX_HALF_LENGTH = 32767;  // N at "UltraHigh"
constexpr int SRC_PHASES = 147;             // output positions modulo the input step
// Taps of one output: hi - lo + 1 <= floor(2N / 147) + 1.
constexpr int SRC_MAX_TAPS = 2 * SRC_MAX_HALF_LENGTH / SRC_PHASES + 1;
// Outputs the block kernels compute together: 8 of each phase.
constexpr int SRC_BLOCK_OUTPUTS = 8 * SRC_PHASES;

struct SrcFilter {
    int precision;    // 1 "Low" .. 4 "UltraHigh"
    double cutoff;    // F, Hz
    int half_length;  // N
};
// The filter of an SRC_Precision value; values outside 1-4 take the nearest
// level, so a damaged settings file cannot index past the tables.
SrcFilter src_filter(int precision);

// Whether output frames stop once the stream's end-of-data flag is set (a
// capture run) or are always written (WAV post-processing).
enum class SrcWrites { capture, always };

// Work space of the block kernels, one per thread: rows of 8 left then 8
// right inputs, row q lane j = frame lo + q + 160 j. A block's phases start
// at most 160 rows apart, and each reads up to SRC_MAX_TAPS rows from its
// start.
constexpr int SRC_LANES_DOUBLES = 16 * (160 + 2 + SRC_MAX_TAPS);

struct ResampleState {
    SrcFilter filter{4, 21600.0, SRC_MAX_HALF_LENGTH};
    SrcWrites writes = SrcWrites::capture;
    double coef[SRC_MAX_HALF_LENGTH + 1] = {};  // c[0..N], c[-j] = c[j]
    // The same taps by phase r = -rl (0..146): phase_coef[phase_start[r] + m]
    // = c[|N - r - 147 m|] for m < phase_taps[r], the order an output sums them.
    int phase_start[SRC_PHASES] = {};
    int phase_taps[SRC_PHASES] = {};
    double phase_coef[SRC_PHASES * SRC_MAX_TAPS] = {};
    // Frame i of the input in slot i mod 32768: left, right.
    std::int16_t ring[2 * SRC_RING_FRAMES] = {};
    int fill = 0;          // slot of the next input frame
    std::int64_t fed = 0;  // input frames taken since src_init
    // Of them, those taken before the end of a capture run's data: their
    // output is written whole, also once the end is reached.
    std::int64_t fed_before_end = 0;
    std::int64_t limit = 0;  // one past the highest input index usable
    // Window of the next output k: 147 lo + rl = 160k - N, 147 hi + rh = 160k + N.
    std::int64_t lo = 0, hi = 0;
    int rl = 0, rh = 0;
    std::int64_t outputs = 0;  // output frames computed so far (= k)
    // Bytes of a frame split between two src_feed calls.
    std::uint8_t partial[4] = {};
    int partial_bytes = 0;
    bool write_failed = false;  // a frame could not be written
    // The calling thread's work space of the block kernels (SrcLanes).
    alignas(64) double lanes[SRC_LANES_DOUBLES] = {};
    alignas(64) double acc[2 * SRC_BLOCK_OUTPUTS] = {};  // the sums of one block
};

extern ResampleState resampler;

// Builds the coefficients for settings.SRC_Precision and resets the stream
// state. Called once per output file, after the header is written.
void src_init(SrcWrites writes = SrcWrites::capture);
// Appends 48 kHz PCM (little-endian left, right); runs src_process whenever a
// half of the ring becomes full. Any byte count is taken: longer calls are
// split at the half boundaries, and a frame split across calls is completed
// by the next one.
void src_feed(std::FILE* f, int bytes, const void* pcm);
// Pads the half being filled with silence and processes it; once per file.
void src_flush(std::FILE* f);
// The output frames that keep the duration of n input frames: floor(147 n / 160)
// (0.91875 n), counted in frames so that a header states whole ones.
std::int64_t src_output_frames(std::int64_t input_frames);
// Ends a file's conversion instead of src_flush: pads and processes the half
// being filled, then further halves of silence until the output holds
// src_output_frames(resampler.fed) frames, the filter's response to the last
// input included. The file then holds at least that many frames (write
// failures aside); the caller states that many and cuts what follows.
void src_finish(std::FILE* f);
// Raises the output limit by one half and writes every output frame whose
// window ends below it. WAV post-processing, which reads straight into a
// half of the ring, calls it directly. Where the process has the cores, the
// blocks of outputs are computed side by side on up to SRC_THREADS threads
// (each output's sum is the same on any thread) while the caller goes on
// feeding, and written in order by the next src_process or the flush; the
// frames written and the audio peak thus lag one half behind until the
// flush. src_flush, src_finish and src_init wait for the half in flight.
void src_process(std::FILE* f);
constexpr int SRC_THREADS = 8;
// The start-up state: what a fresh process has (tests use it between cases).
void reset_resampler();

// Sums of consecutive output frames, the loop every output runs: for
// i = lo .. hi, acc += x[i] * c[|147 i - 160 k|] in double, i ascending.
// The block kernels run it for 8 outputs of each phase side by side, one
// output per vector lane, so each lane adds its terms in exactly that order
// and gives the portable twin's sums bit for bit.
struct ResampleKernels {
    // count (<= SRC_BLOCK_OUTPUTS) outputs from the window (lo, rl):
    // acc[2j], acc[2j + 1] = left and right sums of output j, from the
    // coefficients of s and the input ring `ring` (s.ring or a copy of it).
    // `lanes` is the calling thread's work space, SRC_LANES_DOUBLES aligned
    // to 64 bytes; the state is only read.
    void (*accumulate)(const ResampleState& s, const std::int16_t* ring, double* lanes, std::int64_t lo, int rl,
                       int count, double* acc);
};

extern ResampleKernels resample_kernels;
extern const ResampleKernels resample_kernels_scalar;
extern const ResampleKernels resample_kernels_sse2;  // null where not built
extern const ResampleKernels resample_kernels_avx2;  // null where not built
void select_resample_kernels(const platform::CpuFeatures& cpu);

// For the block kernels: returns the rows a block reads and, per phase
// p < min(count, 147) of the block, the row offset of its first tap and its
// phase index r = -rl; fills `lanes` with `rows` rows of `ring` from input
// index lo.
int src_block_phases(const ResampleState& s, std::int64_t lo, int rl, int count, int* row, int* phase);
void src_fill_lanes(const std::int16_t* ring, double* lanes, std::int64_t lo, int rows);
