#include "audio/resample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "audio/capture.h"
#include "engine/settings.h"
#include "input/file_set.h"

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

// The window of output k + 1 from that of k: 160 = 147 + 13.
inline void step_low(std::int64_t& lo, int& rl) {
    lo += 1;
    rl += 13;
    if (rl > 0) {
        rl -= 147;
        lo += 1;
    }
}
inline void step_high(std::int64_t& hi, int& rh) {
    hi += 1;
    rh += 13;
    if (rh >= 147) {
        rh -= 147;
        hi += 1;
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

void accumulate_scalar(ResampleState& s, std::int64_t lo, int rl, int count, double* acc) {
    const int N = s.filter.half_length;
    const std::int16_t* ring = s.ring;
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

}  // namespace

SrcFilter src_filter(int precision) {
    static constexpr SrcFilter filters[4] = {
        {1, 19400.0, 4095}, {2, 21200.0, 12287}, {3, 21400.0, 24575}, {4, 21600.0, 32767}};
    return filters[std::clamp(precision, 1, 4) - 1];
}

void src_init(SrcWrites writes) {
    ResampleState& s = resampler;
    s.filter = src_filter(settings.SRC_Precision);
    s.writes = writes;
    build_coefficients(s);
    const int N = s.filter.half_length;
    s.lo = -(N / 147);
    s.rl = -(N % 147);
    s.hi = N / 147;
    s.rh = N % 147;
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
    std::int64_t ready = 0;
    {
        std::int64_t hi = s.hi;
        int rh = s.rh;
        while (hi < s.limit) {
            ++ready;
            step_high(hi, rh);
        }
    }
    alignas(16) std::uint8_t out[4 * SRC_BLOCK_OUTPUTS];
    int peak = audio_capture.audio_peak;
    while (ready > 0) {
        const int count = static_cast<int>(std::min<std::int64_t>(ready, SRC_BLOCK_OUTPUTS));
        resample_kernels.accumulate(s, s.lo, s.rl, count, s.acc);
        for (int j = 0; j < 2 * count; ++j) {
            const std::int16_t v = clip_round(s.acc[j]);
            peak = std::max(peak, std::abs(int{v}));
            out[2 * j] = static_cast<std::uint8_t>(v);
            out[2 * j + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
        }
        write_frames(f, out, s.outputs, count);
        for (int j = 0; j < count; ++j) {
            step_low(s.lo, s.rl);
            step_high(s.hi, s.rh);
        }
        s.outputs += count;
        ready -= count;
    }
    audio_capture.audio_peak = peak;
}

void reset_resampler() {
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

void src_fill_lanes(ResampleState& s, std::int64_t lo, int rows) {
    double* t = s.lanes;
    for (int q = 0; q < rows; ++q, t += 16) {
        for (int j = 0; j < 8; ++j) {
            const std::size_t slot = static_cast<std::size_t>((lo + q + 160 * j) & (SRC_RING_FRAMES - 1));
            t[j] = s.ring[2 * slot];
            t[8 + j] = s.ring[2 * slot + 1];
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
