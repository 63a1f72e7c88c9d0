#include "audio/resample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/capture.h"
#include "engine/settings.h"
#include "input/file_set.h"
#include "platform/thread.h"

// Every output is a sum of products in a fixed order; a fused multiply-add
// would round differently from the portable twin.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

ResampleState resampler;

namespace {

constexpr double GRID = 7056000.0;  // 147 x 48000 = 160 x 44100

double bessel_i0(double x) {
    double sum = 1.0, t = x / 2;
    int k = 1;
    while (t > 1e-10) {
        sum += t * t;
        k += 1;
        t = t * x / (2 * k);
    }
    return sum;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

// The window of output k: 147 lo + rl = 160 k - N with rl in (-147, 0], and
// 147 hi + rh = 160 k + N with rh in [0, 147).
void window_of(std::int64_t k, int N, std::int64_t& lo, int& rl, std::int64_t& hi, int& rh) {
    lo = ceil_div(160 * k - N, 147);
    rl = static_cast<int>(160 * k - N - 147 * lo);
    hi = floor_div(160 * k + N, 147);
    rh = static_cast<int>(160 * k + N - 147 * hi);
}

// The window of output k + 1 from that of k: 160 = 147 + 13.
inline void step_low(std::int64_t& lo, int& rl) {
    lo += 1;
    rl += 13;
    if (rl > 0) {
        rl -= 147;
        lo += 1;
    }
}

void build_coefficients(ResampleState& s) {
    const int N = s.filter.half_length;
    const double F = s.filter.cutoff;
    const double h0 = 294 * F / GRID;
    const double i0_beta = bessel_i0(10);
    s.coef[0] = h0;
    for (int j = 1; j <= N; ++j) {
        const double w = bessel_i0(10 * std::sqrt(1 - double(j) * j / (double(N) * N))) / i0_beta;
        const double a = 2 * M_PI * j * F / GRID;
        s.coef[j] = h0 * w * std::sin(a) / a;
    }
    std::fill(s.coef + N + 1, s.coef + SRC_MAX_HALF_LENGTH + 1, 0.0);
    // Phase r = -rl: the taps d = |N - r - 147 m| for m = 0 .. hi - lo.
    int start = 0;
    for (int r = 0; r < SRC_PHASES; ++r) {
        const int taps = (2 * N - r) / 147 + 1;
        s.phase_start[r] = start;
        s.phase_taps[r] = taps;
        for (int m = 0; m < taps; ++m) s.phase_coef[start + m] = s.coef[std::abs(N - r - 147 * m)];
        start += taps;
    }
}

std::int16_t clip_round(double acc) {
    const double v = std::nearbyint(acc);  // ties to even in the default mode
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<std::int16_t>(v);
}

// Writes `frames` output frames from the work buffer, the first of them
// output number `first`. Once a capture run has reached the end of its data
// only the output of what was fed before it is written (the computation and
// the peak go on regardless).
void write_frames(std::FILE* f, const std::uint8_t* bytes, std::int64_t first, std::int64_t frames) {
    if (!f) return;
    if (resampler.writes == SrcWrites::capture && file_set.end_of_data) {
        const std::int64_t open = src_output_frames(resampler.fed_before_end);
        frames = std::clamp<std::int64_t>(open - first, 0, frames);
    }
    const std::size_t n = static_cast<std::size_t>(frames) * 4;
    if (n && std::fwrite(bytes, 1, n, f) != n) resampler.write_failed = true;
}

void put_frames(const std::uint8_t* src, int frames) {
    ResampleState& s = resampler;
    std::int16_t* dst = s.ring + 2 * s.fill;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(dst, src, static_cast<std::size_t>(frames) * 4);
    } else {
        for (int i = 0; i < 2 * frames; ++i) dst[i] = static_cast<std::int16_t>(src[2 * i] | (src[2 * i + 1] << 8));
    }
}

// Appends whole frames, processing each half as it becomes full.
void append_frames(std::FILE* f, const std::uint8_t* src, std::int64_t frames) {
    ResampleState& s = resampler;
    while (frames > 0) {
        const int half_end = s.fill < SRC_HALF_FRAMES ? SRC_HALF_FRAMES : SRC_RING_FRAMES;
        const int take = static_cast<int>(std::min<std::int64_t>(frames, half_end - s.fill));
        put_frames(src, take);
        s.fill += take;
        s.fed += take;
        if (!file_set.end_of_data) s.fed_before_end = s.fed;
        src += static_cast<std::size_t>(take) * 4;
        frames -= take;
        if (s.fill == half_end) {
            src_process(f);
            if (s.fill == SRC_RING_FRAMES) s.fill = 0;
        }
    }
}

void accumulate_scalar(const ResampleState& s, const std::int16_t* ring, double*, std::int64_t lo, int rl, int count,
                       double* acc) {
    const int N = s.filter.half_length;
    const double* c = s.coef;
    for (int j = 0; j < count; ++j) {
        const int taps = (2 * N + rl) / 147 + 1;  // hi - lo + 1
        double L = 0, R = 0;
        int d = N + rl;
        for (int t = 0; t < taps; ++t, d -= 147) {
            const std::size_t slot = static_cast<std::size_t>((lo + t) & (SRC_RING_FRAMES - 1));
            const double cd = c[d < 0 ? -d : d];
            L += ring[2 * slot] * cd;
            R += ring[2 * slot + 1] * cd;
        }
        acc[2 * j] = L;
        acc[2 * j + 1] = R;
        step_low(lo, rl);
    }
}

// The threads that compute blocks of outputs side by side, each with its
// own work space. Made on first use and kept for the process's life.
struct SrcWorkspace {
    alignas(64) double lanes[SRC_LANES_DOUBLES];
    alignas(64) double acc[2 * SRC_BLOCK_OUTPUTS];
};

// One src_process's outputs, computed a block per task while the caller
// feeds on: the sums, clipped, rounded and stored little-endian at the
// block's place. Written out, in order, by the next src_process or the
// flush (src_emit): the ring may be refilled meanwhile, so the job reads a
// copy of it.
struct SrcJob {
    bool pending = false;
    std::FILE* file = nullptr;
    std::int64_t first = 0;  // output number of its first frame
    std::int64_t outputs = 0;
    const std::int16_t* ring = nullptr;
    std::vector<std::int64_t> block_lo;
    std::vector<int> block_rl;
    std::vector<std::uint8_t> out;
    int peak[SRC_THREADS] = {};
};

struct SrcThreads {
    platform::TaskPool pool{SRC_THREADS};
    SrcWorkspace space[SRC_THREADS - 1];  // slots 1 .. ; slot 0 uses the state's own
    std::int16_t ring[2 * SRC_RING_FRAMES];
    SrcJob job;
};

SrcThreads& src_threads() {
    static SrcThreads* const t = new SrcThreads;
    return *t;
}

void compute_block(void* data, int block, int slot) {
    SrcThreads& t = *static_cast<SrcThreads*>(data);
    SrcJob& job = t.job;
    const ResampleState& s = resampler;
    const std::int64_t first = std::int64_t{block} * SRC_BLOCK_OUTPUTS;
    const int count = static_cast<int>(std::min<std::int64_t>(job.outputs - first, SRC_BLOCK_OUTPUTS));
    double* lanes = slot == 0 ? resampler.lanes : t.space[slot - 1].lanes;
    double* acc = slot == 0 ? resampler.acc : t.space[slot - 1].acc;
    resample_kernels.accumulate(s, job.ring, lanes, job.block_lo[static_cast<std::size_t>(block)],
                                job.block_rl[static_cast<std::size_t>(block)], count, acc);
    std::uint8_t* out = job.out.data() + 4 * first;
    int peak = job.peak[slot];
    for (int j = 0; j < 2 * count; ++j) {
        const std::int16_t v = clip_round(acc[j]);
        peak = std::max(peak, std::abs(int{v}));
        out[2 * j] = static_cast<std::uint8_t>(v);
        out[2 * j + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    }
    job.peak[slot] = peak;
}

// Waits for the job in flight and writes its frames; `write` false drops
// them (a new file begins).
void src_emit(bool write) {
    SrcThreads& t = src_threads();
    SrcJob& job = t.job;
    if (!job.pending) return;
    t.pool.join();
    job.pending = false;
    if (!write) return;
    int peak = audio_capture.audio_peak;
    for (const int p : job.peak) peak = std::max(peak, p);
    audio_capture.audio_peak = peak;
    write_frames(job.file, job.out.data(), job.first, job.outputs);
}

}  // namespace

SrcFilter src_filter(int precision) {
    static constexpr SrcFilter filters[4] = {
        {1, 19400.0, 4095}, {2, 21200.0, 12287}, {3, 21400.0, 24575}, {4, 21600.0, 32767}};
    return filters[std::clamp(precision, 1, 4) - 1];
}

void src_init(SrcWrites writes) {
    src_emit(false);
    ResampleState& s = resampler;
    s.filter = src_filter(settings.SRC_Precision);
    s.writes = writes;
    build_coefficients(s);
    window_of(0, s.filter.half_length, s.lo, s.rl, s.hi, s.rh);
    s.limit = 0;
    s.fill = 0;
    s.fed = 0;
    s.fed_before_end = 0;
    s.outputs = 0;
    s.partial_bytes = 0;
    s.write_failed = false;
    std::fill(std::begin(s.ring), std::end(s.ring), std::int16_t{0});
}

void src_feed(std::FILE* f, int bytes, const void* pcm) {
    ResampleState& s = resampler;
    if (bytes <= 0 || !pcm) return;
    auto p = static_cast<const std::uint8_t*>(pcm);
    if (s.partial_bytes) {
        const int take = std::min(bytes, 4 - s.partial_bytes);
        std::memcpy(s.partial + s.partial_bytes, p, static_cast<std::size_t>(take));
        s.partial_bytes += take;
        p += take;
        bytes -= take;
        if (s.partial_bytes < 4) return;
        s.partial_bytes = 0;
        append_frames(f, s.partial, 1);
    }
    append_frames(f, p, bytes / 4);
    s.partial_bytes = bytes % 4;
    std::memcpy(s.partial, p + (bytes - s.partial_bytes), static_cast<std::size_t>(s.partial_bytes));
}

void src_flush(std::FILE* f) {
    ResampleState& s = resampler;
    const int half_end = s.fill < SRC_HALF_FRAMES ? SRC_HALF_FRAMES : SRC_RING_FRAMES;
    std::fill(s.ring + 2 * s.fill, s.ring + 2 * half_end, std::int16_t{0});
    s.partial_bytes = 0;  // an incomplete last frame is no frame
    src_process(f);
    src_emit(true);
    s.fill = half_end % SRC_RING_FRAMES;
}

std::int64_t src_output_frames(std::int64_t input_frames) { return input_frames * 147 / 160; }

void src_finish(std::FILE* f) {
    const std::int64_t wanted = src_output_frames(resampler.fed);
    src_flush(f);
    // Each further flush starts at a half boundary: a whole half of silence.
    while (resampler.outputs < wanted) src_flush(f);
}

void src_process(std::FILE* f) {
    ResampleState& s = resampler;
    s.limit += SRC_HALF_FRAMES;
    // Output k's window ends at hi = floor((160 k + N) / 147): it is ready
    // while 160 k + N < 147 x limit.
    const int N = s.filter.half_length;
    const std::int64_t end = std::max(ceil_div(147 * s.limit - N, 160), s.outputs);
    const std::int64_t ready = end - s.outputs;
    src_emit(true);
    if (ready == 0) return;
    SrcThreads& t = src_threads();
    SrcJob& job = t.job;
    const int blocks = static_cast<int>((ready + SRC_BLOCK_OUTPUTS - 1) / SRC_BLOCK_OUTPUTS);
    job.block_lo.resize(static_cast<std::size_t>(blocks));
    job.block_rl.resize(static_cast<std::size_t>(blocks));
    job.out.resize(static_cast<std::size_t>(4 * ready));
    for (int b = 0; b < blocks; ++b) {
        std::int64_t lo, hi;
        int rl, rh;
        window_of(s.outputs + std::int64_t{b} * SRC_BLOCK_OUTPUTS, N, lo, rl, hi, rh);
        job.block_lo[static_cast<std::size_t>(b)] = lo;
        job.block_rl[static_cast<std::size_t>(b)] = rl;
    }
    job.pending = true;
    job.file = f;
    job.first = s.outputs;
    job.outputs = ready;
    std::fill(std::begin(job.peak), std::end(job.peak), 0);
    s.outputs = end;
    window_of(end, N, s.lo, s.rl, s.hi, s.rh);
    // With helpers the blocks are computed while the caller refills the
    // ring, so they read a copy of the frames they use (from the first
    // window's start to the limit); alone, the caller computes them here.
    if (t.pool.threads() > 1) {
        for (std::int64_t i = job.block_lo[0]; i < s.limit;) {
            const std::int64_t slot = i & (SRC_RING_FRAMES - 1);
            const std::int64_t n = std::min(s.limit - i, SRC_RING_FRAMES - slot);
            std::memcpy(t.ring + 2 * slot, s.ring + 2 * slot, static_cast<std::size_t>(4 * n));
            i += n;
        }
        job.ring = t.ring;
    } else {
        job.ring = s.ring;
    }
    t.pool.start(blocks, compute_block, &t);
}

void reset_resampler() {
    src_emit(false);
    ResampleState& s = resampler;
    s.filter = SrcFilter{4, 21600.0, SRC_MAX_HALF_LENGTH};
    s.writes = SrcWrites::capture;
    std::fill(std::begin(s.coef), std::end(s.coef), 0.0);
    std::fill(std::begin(s.phase_start), std::end(s.phase_start), 0);
    std::fill(std::begin(s.phase_taps), std::end(s.phase_taps), 0);
    std::fill(std::begin(s.phase_coef), std::end(s.phase_coef), 0.0);
    std::fill(std::begin(s.ring), std::end(s.ring), std::int16_t{0});
    s.fill = 0;
    s.fed = 0;
    s.fed_before_end = 0;
    s.limit = 0;
    s.lo = s.hi = 0;
    s.rl = s.rh = 0;
    s.outputs = 0;
    s.partial_bytes = 0;
    s.write_failed = false;
}

int src_block_phases(const ResampleState& s, std::int64_t lo, int rl, int count, int* row, int* phase) {
    const std::int64_t lo0 = lo;
    const int phases = std::min(count, SRC_PHASES);
    int rows = 0;
    for (int p = 0; p < phases; ++p) {
        row[p] = static_cast<int>(lo - lo0);
        phase[p] = -rl;
        rows = std::max(rows, row[p] + s.phase_taps[-rl]);
        step_low(lo, rl);
    }
    return rows;
}

void src_fill_lanes(const std::int16_t* ring, double* lanes, std::int64_t lo, int rows) {
    double* t = lanes;
    for (int q = 0; q < rows; ++q, t += 16) {
        for (int j = 0; j < 8; ++j) {
            const std::size_t slot = static_cast<std::size_t>((lo + q + 160 * j) & (SRC_RING_FRAMES - 1));
            t[j] = ring[2 * slot];
            t[8 + j] = ring[2 * slot + 1];
        }
    }
}

const ResampleKernels resample_kernels_scalar = {accumulate_scalar};
ResampleKernels resample_kernels = resample_kernels_scalar;

void select_resample_kernels(const platform::CpuFeatures& cpu) {
    if (cpu.avx2 && resample_kernels_avx2.accumulate) resample_kernels = resample_kernels_avx2;
    else if (cpu.sse2 && resample_kernels_sse2.accumulate) resample_kernels = resample_kernels_sse2;
    else resample_kernels = resample_kernels_scalar;
}
