#include "audio/normalize.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/capture.h"
#include "engine/host_door.h"
#include "engine/info.h"
#include "engine/settings.h"
#include "platform/clock.h"

namespace {

// Every little-endian sample through the table, indexed by the sample's bits
// with the sign bit flipped (s + 32768).
void map_samples(std::uint8_t* bytes, std::size_t samples, const std::int16_t* table, double) {
    if constexpr (std::endian::native == std::endian::little) {
        for (std::size_t i = 0; i < samples; ++i) {
            std::uint16_t w;
            std::memcpy(&w, bytes + 2 * i, 2);
            const auto t = static_cast<std::uint16_t>(table[w ^ 0x8000]);
            std::memcpy(bytes + 2 * i, &t, 2);
        }
    } else {
        for (std::size_t i = 0; i < samples; ++i) {
            const unsigned w = bytes[2 * i] | bytes[2 * i + 1] << 8;
            const auto t = static_cast<std::uint16_t>(table[w ^ 0x8000]);
            bytes[2 * i] = static_cast<std::uint8_t>(t);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(t >> 8);
        }
    }
}

// The largest magnitude of little-endian samples. Kept to plain minimum and
// maximum over 16-bit values, which the compiler turns into packed compares.
int peak_of(const std::uint8_t* bytes, std::size_t samples) {
    std::int16_t lo = 0, hi = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::size_t BLOCK = 4096;
        std::int16_t s[BLOCK];
        std::size_t at = 0;
        // Whole blocks with a bound the compiler knows, so it packs the loop.
        for (; at + BLOCK <= samples; at += BLOCK) {
            std::memcpy(s, bytes + 2 * at, sizeof s);
            for (std::size_t i = 0; i < BLOCK; ++i) {
                lo = std::min(lo, s[i]);
                hi = std::max(hi, s[i]);
            }
        }
        const std::size_t n = samples - at;
        std::memcpy(s, bytes + 2 * at, 2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            lo = std::min(lo, s[i]);
            hi = std::max(hi, s[i]);
        }
    } else {
        for (std::size_t i = 0; i < samples; ++i) {
            const auto v = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    return std::max(-int{lo}, int{hi});
}

// Publishes a pass in audio_pass for as long as it runs.
class PublishedPass {
public:
    PublishedPass(bool publish, bool scan, std::int64_t total) : publish_(publish) {
        if (!publish_) return;
        audio_pass.done = 0;
        audio_pass.total = total;
        audio_pass.scanning = scan;
        audio_pass.active = 1;
    }
    ~PublishedPass() {
        if (publish_) audio_pass.active = 0;
    }
    PublishedPass(const PublishedPass&) = delete;
    PublishedPass& operator=(const PublishedPass&) = delete;
    void done(std::int64_t bytes) const {
        if (publish_) audio_pass.done = bytes;
    }

private:
    bool publish_;
};

// One pass over length bytes: a scan raises the peak, a copy maps every
// sample through the table. Stops at the bytes the input holds. `publish`:
// the pass is shown in audio_pass.
void run_pass(const NormalizeRequest& r, std::FILE* in, bool scan, const std::int16_t* table, double gain, bool publish,
              NormalizeResult& result) {
    if (!in || std::fseek(in, static_cast<long>(r.input_offset), SEEK_SET) != 0) {
        result.read_failed = true;
        return;
    }
    if (!scan && (!r.output || std::fseek(r.output, static_cast<long>(r.output_offset), SEEK_SET) != 0)) {
        result.write_failed = true;
        return;
    }
    // A rewrite in place is not cut short; a scan and a copy are.
    const bool stoppable = scan || r.input;
    std::vector<std::uint8_t> chunk(NORM_PASS_BYTES);
    PassProgress p;
    p.total = std::max<std::int64_t>(r.length, 0);
    p.scanning = scan;
    const PublishedPass published(publish, scan, p.total);
    const std::uint32_t start = platform::time_ms();
    int peak = audio_capture.audio_peak;
    while (p.done < p.total) {
        if (stoppable && r.stop && *r.stop) {
            result.stopped = true;
            break;
        }
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(p.total - p.done, NORM_PASS_BYTES));
        const std::size_t got = std::fread(chunk.data(), 1, want, in);
        // Whole samples only; a last odd byte is passed on as it is.
        const std::size_t samples = got / 2;
        if (scan) {
            peak = std::max(peak, peak_of(chunk.data(), samples));
        } else {
            normalize_kernels.map(chunk.data(), samples, table, gain);
            if (std::fwrite(chunk.data(), 1, got, r.output) != got) result.write_failed = true;
            else result.written += static_cast<std::int64_t>(got);
        }
        p.done += static_cast<std::int64_t>(got);
        published.done(p.done);
        p.elapsed_ms = platform::time_ms() - start;
        report_pass_progress(p, r.progress);
        if (got < want || result.write_failed) break;
    }
    if (scan) audio_capture.audio_peak = peak;
}

}  // namespace

AudioPassState audio_pass;

void reset_audio_pass() {
    audio_pass.active = 0;
    audio_pass.scanning = 0;
    audio_pass.done = 0;
    audio_pass.total = 0;
}

const NormalizeKernels normalize_kernels_scalar = {map_samples};
NormalizeKernels normalize_kernels = normalize_kernels_scalar;

void select_normalize_kernels(const platform::CpuFeatures& cpu) {
    if (cpu.avx2 && normalize_kernels_avx2.map) normalize_kernels = normalize_kernels_avx2;
    else if (cpu.sse2 && normalize_kernels_sse2.map) normalize_kernels = normalize_kernels_sse2;
    else normalize_kernels = normalize_kernels_scalar;
}

void format_hms(char* out, std::size_t size, long long seconds) {
    std::snprintf(out, size, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

void report_pass_progress(const PassProgress& p, const ProgressHook& hook) {
    if (p.total > 0) {
        const std::int64_t percent = p.done * 100 / p.total;
        if (info.open) {
            char text[32];
            format_hms(text, sizeof text, p.elapsed_ms / 1000);
            info_set_text(INFO_ELAPSED, text);
            if (p.done > 0) {
                // elapsed x (100 - percent) / percent, from the bytes themselves.
                const long long remain =
                    static_cast<long long>(static_cast<double>(p.elapsed_ms) * static_cast<double>(p.total - p.done) /
                                           static_cast<double>(p.done) / 1000);
                format_hms(text, sizeof text, remain);
                info_set_text(INFO_REMAIN, text);
            }
        }
        host_door().slider_position(static_cast<int>(20 * percent));
    }
    if (hook) hook(p);
}

int norm_ratio() { return std::clamp<int>(settings.Norm_Ratio, 1, 100); }

double norm_gain(int ratio, int peak) { return ratio * NORM_FULL_SCALE_STEP / peak; }

void build_norm_table(double gain, std::int16_t* table) {
    for (int s = -32768; s < 0; ++s) {
        const double v = s * gain - 0.5;
        table[s + 32768] = v < -32768 ? std::int16_t{-32768} : static_cast<std::int16_t>(static_cast<int>(v));
    }
    table[32768] = 0;
    for (int s = 1; s < 32768; ++s) {
        const int m = table[-s + 32768];
        table[s + 32768] = m == -32768 ? std::int16_t{32767} : static_cast<std::int16_t>(-m);
    }
}

NormalizeResult normalize_file(const NormalizeRequest& r) {
    NormalizeResult result;
    bool rewrite = false;
    std::FILE* in = r.input;
    std::FILE* opened = nullptr;
    // What was written through the output must be in the file before the
    // pass reads it back (in place) or writes after it.
    if (r.output) std::fflush(r.output);
    if (audio_capture.normalization) {
        if (in) {
            run_pass(r, in, true, nullptr, 1.0, true, result);
        } else if (r.name) {
            in = opened = std::fopen(r.name, "rb");
            if (!in) result.read_failed = true;
        }
        if (result.stopped) {
            // A stopped measurement decides nothing: the output keeps what it has.
        } else if (audio_capture.audio_peak < NORM_LOWEST_PEAK) {
            result.silent = true;
            rewrite = r.input != nullptr;
        } else {
            result.measured = true;
            result.gain = norm_gain(norm_ratio(), audio_capture.audio_peak);
            rewrite = r.input || result.gain >= 1.01 || result.gain < 1.0;
        }
    } else {
        rewrite = r.input != nullptr;
    }
    if (!result.stopped) {
        char text[32] = "N.A.";
        if (!result.silent) std::snprintf(text, sizeof text, "%.2f", result.gain);
        info_set_text(INFO_STATUS, text);
    }
    if (rewrite && in) {
        std::vector<std::int16_t> table(65536);
        const double gain = result.measured ? result.gain : 1.0;
        build_norm_table(gain, table.data());
        result.passed = true;
        run_pass(r, in, false, table.data(), gain, result.measured, result);
        if (r.output && std::fflush(r.output) != 0) result.write_failed = true;
    }
    if (opened) std::fclose(opened);
    return result;
}
