// Real-time factor of the 48 to 44.1 kHz converter on one core, at every
// precision and with every kernel this processor runs: seconds of 48 kHz
// stereo audio converted per second of processor time.
//   resample_speed [seconds of audio, default 60] [precision 1-4, default all]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "audio/resample.h"
#include "engine/settings.h"

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int only = argc > 2 ? std::atoi(argv[2]) : 0;  // bench/run asks for one precision
    if (seconds < 1 || only < 0 || only > 4) {
        std::fprintf(stderr, "usage: resample_speed [seconds] [precision 1-4]\n");
        return 2;
    }
    const std::size_t frames = static_cast<std::size_t>(seconds) * 48000;
    std::vector<std::int16_t> pcm(2 * frames);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> sample(-20000, 20000);
    for (auto& v : pcm) v = static_cast<std::int16_t>(sample(rng));

    const platform::CpuFeatures cpu = platform::probe_cpu();
    struct Kernel {
        const char* name;
        const ResampleKernels* table;
        bool runs;
    } kernels[] = {{"scalar", &resample_kernels_scalar, true},
                   {"sse2", &resample_kernels_sse2, cpu.sse2 && resample_kernels_sse2.accumulate},
                   {"avx2", &resample_kernels_avx2, cpu.avx2 && resample_kernels_avx2.accumulate}};
    const char* names[] = {"", "Low", "Mid", "High", "UltraHigh"};
    std::FILE* sink = std::fopen("/dev/null", "wb");
    std::printf("%d s of audio per run; real-time factor = audio seconds / CPU seconds\n", seconds);
    std::printf("%-10s %10s %10s %10s\n", "precision", "scalar", "sse2", "avx2");
    for (int precision = 1; precision <= 4; ++precision) {
        if (only && precision != only) continue;
        std::printf("%-10s", names[precision]);
        for (const Kernel& k : kernels) {
            if (!k.runs) {
                std::printf(" %10s", "-");
                continue;
            }
            resample_kernels = *k.table;
            settings.SRC_Precision = precision;
            const auto c0 = std::chrono::steady_clock::now();
            src_init(SrcWrites::always);
            const std::size_t chunk = 6144 / 4;  // one AC-3 frame at a time, as capture feeds it
            for (std::size_t f = 0; f < frames; f += chunk) {
                const std::size_t n = std::min(chunk, frames - f);
                src_feed(sink, static_cast<int>(n * 4), pcm.data() + 2 * f);
            }
            src_flush(sink);
            const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
            std::printf(" %9.0fx", seconds / wall_s);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    std::fclose(sink);
    return 0;
}
