// Normalization: the samples of a written WAV file scaled so that the audio
// peak lands at the ratio's share of full scale, in a second pass over the
// file through a 65536-entry table. Also the pass that copies WAV data from
// one file to another through the same table (WAV post-processing).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "platform/cpu.h"

constexpr int NORM_PASS_BYTES = 1 << 20;         // the pass reads and writes 1 MiB at a time
constexpr double NORM_FULL_SCALE_STEP = 327.68;  // 32768 / 100
// A peak below this is silence with a little noise at most: its gain would
// turn the noise into full-scale noise, so it is left as it is ("N.A.").
constexpr int NORM_LOWEST_PEAK = 2;

// Where a pass stands, after each chunk: bytes done of the pass's length,
// milliseconds since the pass began.
struct PassProgress {
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::uint32_t elapsed_ms = 0;
    bool scanning = false;  // the measuring pass before a copy
};
using ProgressHook = std::function<void(const PassProgress&)>;

// The pass of normalize_file under way, for a front end to show while the
// thread that runs it is busy (the end of a capture run rewrites its WAV
// inside the worker). Written only by normalize_file's passes, read from any
// thread. A copy that scales nothing (normalization off, a silent file) is
// not shown: its caller's own progress covers it.
struct AudioPassState {
    std::atomic<int> active{0};                   // a measuring or scaling pass runs
    std::atomic<int> scanning{0};                 // it is the measuring pass
    std::atomic<std::int64_t> done{0}, total{0};  // bytes of the pass
};
extern AudioPassState audio_pass;
// No pass under way (the start-up state).
void reset_audio_pass();

// The information window's "Elapsed" and "Remain" ("%d:%02d:%02d", when the
// window is open) and the position bar at 20 x the percentage done, as every
// pass over audio reports itself; then the hook, when one is given.
void report_pass_progress(const PassProgress& p, const ProgressHook& hook);
// "%d:%02d:%02d" of a number of seconds (hours unbounded).
void format_hms(char* out, std::size_t size, long long seconds);

// The ratio in use: settings.Norm_Ratio bounded to 1-100 (0 would silence
// the file).
int norm_ratio();
// The gain that brings a peak to the ratio's share of full scale:
// ratio x 327.68 / peak.
double norm_gain(int ratio, int peak);
// The table: t[s + 32768] for s = -32768 .. 32767, magnitudes rounded half up
// and saturated at both ends; the identity for gain 1.0.
void build_norm_table(double gain, std::int16_t* table);

// The copy pass's loop: every little-endian sample through the table. The
// table has a closed form, which the packed kernels compute in double
// instead of looking it up: with a = |s| x gain (a product whose rounding
// does not depend on the sign, as neither does s x gain - 0.5),
//   s < 0: -min(trunc(a + 0.5), 32768),  s > 0: min(trunc(a + 0.5), 32767),
// 0 for s = 0. So for any gain > 0, not NaN, they give the table's bytes
// (`table` must be build_norm_table(gain)'s; tails go through it).
struct NormalizeKernels {
    void (*map)(std::uint8_t* bytes, std::size_t samples, const std::int16_t* table, double gain);
};

extern NormalizeKernels normalize_kernels;
extern const NormalizeKernels normalize_kernels_scalar;
extern const NormalizeKernels normalize_kernels_sse2;  // null where not built
extern const NormalizeKernels normalize_kernels_avx2;  // null where not built
void select_normalize_kernels(const platform::CpuFeatures& cpu);

struct NormalizeRequest {
    // The data to copy through the table; nullptr: the file `name` is
    // rewritten in place (opened "rb" here, written through `output`).
    std::FILE* input = nullptr;
    std::int64_t input_offset = 0;
    const char* name = nullptr;
    std::FILE* output = nullptr;
    std::int64_t output_offset = 0;
    std::int64_t length = 0;  // bytes
    // Raised by Stop: a scan or a copy ends after its current chunk (a
    // stopped scan copies nothing); a rewrite in place is not cut short, so
    // no file is left half scaled.
    const std::atomic<int>* stop = nullptr;
    ProgressHook progress;
};

struct NormalizeResult {
    double gain = 1.0;      // the gain shown, 1.0 where none applies
    bool measured = false;  // normalization was on and a gain was found
    bool silent = false;    // the peak was below NORM_LOWEST_PEAK: nothing scaled
    bool passed = false;    // the rewrite or copy pass ran
    bool stopped = false;
    bool write_failed = false;
    bool read_failed = false;  // the named file could not be opened
    // Bytes the pass wrote at output_offset (a copy's input may hold fewer
    // than length: these are what the output holds).
    std::int64_t written = 0;
};

// Normalization switched on (audio_capture.normalization): a given input is
// first measured (the audio peak raised, not reset), the gain found from the
// peak, and the data copied through the table; without an input the peak
// measured while the file was written serves, and the file is rewritten in
// place unless the gain lies in [1.0, 1.01). Switched off: a given input is
// copied unchanged. The gain goes to the information window's "Info" as
// "%.2f" ("N.A." for a silent file). The passes always write: the end of
// the stream's data gates only a capture run's own writes.
NormalizeResult normalize_file(const NormalizeRequest& request);
