// Shared ground of the converter tests: running a whole signal through the
// converter into memory, and the direct sum every output should equal.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/capture.h"
#include "audio/resample.h"
#include "engine/settings.h"
#include "input/file_set.h"

// The direct sum below is the reference the kernels must equal: its
// products and sums stay separate roundings, as in the converter.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace test {

using Pcm = std::vector<std::int16_t>;  // interleaved left, right

// N and F of each precision, as the menu offers them.
struct Level {
    int precision;
    const char* name;
};
constexpr Level LEVELS[] = {{1, "Low"}, {2, "Mid"}, {3, "High"}, {4, "UltraHigh"}};

// Output frames after n input frames and a flush: the flush completes the
// half being filled, so input runs to L = 16384 (floor(n / 16384) + 1).
inline std::int64_t expected_output_frames(std::int64_t n, int N) {
    const std::int64_t L = 16384 * (n / 16384 + 1);
    return (147 * L - N + 159) / 160;
}

// Puts the converter's surroundings back after each test.
class ResampleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_precision_ = settings.SRC_Precision;
        saved_peak_ = audio_capture.audio_peak;
        saved_eod_ = file_set.end_of_data;
        saved_kernels_ = resample_kernels;
        select_resample_kernels(platform::probe_cpu());
        file_set.end_of_data = 0;
        audio_capture.audio_peak = 1;
    }
    void TearDown() override {
        settings.SRC_Precision = saved_precision_;
        audio_capture.audio_peak = saved_peak_;
        file_set.end_of_data = saved_eod_;
        resample_kernels = saved_kernels_;
        reset_resampler();
    }

    // Feeds the bytes of `in` in pieces of the given sizes (cycled; one call
    // for everything when empty), flushes, and returns what was written.
    static Pcm convert(int precision, const Pcm& in, const std::vector<int>& pieces = {},
                       SrcWrites writes = SrcWrites::always) {
        return convert_bytes(precision, reinterpret_cast<const std::uint8_t*>(in.data()), in.size() * 2, pieces,
                             writes);
    }
    static Pcm convert_bytes(int precision, const std::uint8_t* bytes, std::size_t size,
                             const std::vector<int>& pieces = {}, SrcWrites writes = SrcWrites::always) {
        char* buffer = nullptr;
        std::size_t length = 0;
        std::FILE* f = open_memstream(&buffer, &length);
        settings.SRC_Precision = precision;
        src_init(writes);
        std::size_t at = 0, piece = 0;
        while (at < size) {
            std::size_t n = pieces.empty() ? size - at : static_cast<std::size_t>(pieces[piece++ % pieces.size()]);
            n = std::min(n, size - at);
            src_feed(f, static_cast<int>(n), bytes + at);
            at += n;
        }
        src_flush(f);
        std::fclose(f);
        Pcm out(length / 2);
        if (length) std::memcpy(out.data(), buffer, length);
        std::free(buffer);
        return out;
    }

private:
    int saved_precision_ = 0, saved_peak_ = 1, saved_eod_ = 0;
    ResampleKernels saved_kernels_{};
};

// Output k straight from its definition over the whole signal (zeros outside
// it), with the converter's coefficient table: i ascending over every input
// with |147 i - 160 k| <= N, products and sums in double.
inline Pcm direct_sum(const Pcm& in, std::int64_t outputs) {
    const int N = resampler.filter.half_length;
    const std::int64_t n = static_cast<std::int64_t>(in.size() / 2);
    Pcm out(static_cast<std::size_t>(2 * outputs));
    for (std::int64_t k = 0; k < outputs; ++k) {
        const std::int64_t centre = 160 * k;
        std::int64_t i = (centre - N) >= 0 ? (centre - N + 146) / 147 : -((N - centre) / 147);
        double L = 0, R = 0;
        for (; 147 * i <= centre + N; ++i) {
            const double c = resampler.coef[std::llabs(147 * i - centre)];
            const bool inside = i >= 0 && i < n;
            L += (inside ? in[2 * i] : 0) * c;
            R += (inside ? in[2 * i + 1] : 0) * c;
        }
        for (int ch = 0; ch < 2; ++ch) {
            const double v = std::nearbyint(ch ? R : L);
            out[2 * k + ch] = static_cast<std::int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        }
    }
    return out;
}

}  // namespace test
