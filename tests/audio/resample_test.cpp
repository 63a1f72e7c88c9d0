// The converter's arithmetic and bookkeeping: the twin's sums and every
// kernel's output against the direct sum, the way input is split into calls,
// the output length, clipping and the peak, and what is written at the end of
// the data.
#include <algorithm>
#include <random>
#include <string>

#include "audio/resample_support.h"
#include "support/engine_test.h"

namespace {

using test::Pcm;

Pcm noise(std::mt19937& rng, std::size_t frames, int amplitude) {
    std::uniform_int_distribution<int> d(-amplitude - 1, amplitude);
    Pcm p(2 * frames);
    for (auto& v : p) v = static_cast<std::int16_t>(std::clamp(d(rng), -32768, 32767));
    return p;
}

struct KernelCase {
    const char* name;
    const ResampleKernels* table;
};

std::vector<KernelCase> runnable_kernels() {
    const platform::CpuFeatures cpu = platform::probe_cpu();
    std::vector<KernelCase> k = {{"scalar", &resample_kernels_scalar}};
    if (cpu.sse2 && resample_kernels_sse2.accumulate) k.push_back({"sse2", &resample_kernels_sse2});
    if (cpu.avx2 && resample_kernels_avx2.accumulate) k.push_back({"avx2", &resample_kernels_avx2});
    return k;
}

// Index of the first differing sample, or -1.
long first_difference(const Pcm& a, const Pcm& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

class ResampleTest : public test::ResampleFixture {};

TEST_F(ResampleTest, EveryPhaseOfTheFilterSumsToOne) {
    for (const auto& level : test::LEVELS) {
        settings.SRC_Precision = level.precision;
        src_init();
        const int N = resampler.filter.half_length;
        double worst = 0;
        for (int offset = 0; offset < 147; ++offset) {
            double sum = 0;
            for (int i = -(N / 147) - 1; i <= N / 147 + 1; ++i) {
                const int d = std::abs(147 * i - offset);
                if (d <= N) sum += resampler.coef[d];
            }
            worst = std::max(worst, std::abs(sum - 1));
        }
        std::printf("[ figures  ] %-9s N=%5d  worst phase gain error %.2e\n", level.name, N, worst);
        EXPECT_LT(worst, 1e-5) << level.name;
    }
}

// The portable twin's double sums themselves, bit for bit: a 16-bit result
// hides a changed order of additions almost always, the sums do not. Random
// ring contents, windows that wrap the ring and reach before input 0, and
// block sizes around the phase count. (kestrel_checkasm holds the packed
// kernels' sums to the twin's.)
TEST_F(ResampleTest, TheTwinSumsInTheDefinitionsOrderBitForBit) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    for (const auto& level : test::LEVELS) {
        settings.SRC_Precision = level.precision;
        src_init();
        for (auto& v : resampler.ring) v = static_cast<std::int16_t>(sample(rng));
        const int N = resampler.filter.half_length;
        for (const int count : {1, 13, 146, 147, 148, 1000, SRC_BLOCK_OUTPUTS}) {
            // Output k of a stream: its window centre 160 k lies at 147 lo + rl + N.
            const std::int64_t k = count == 1 ? 0
                : count == 13                 ? 7
                                              : std::uniform_int_distribution<std::int64_t>(0, 3000000)(rng);
            const std::int64_t centre = 160 * k;
            const std::int64_t lo = centre - N >= 0 ? (centre - N + 146) / 147 : -((N - centre) / 147);
            const int rl = static_cast<int>(centre - N - 147 * lo);
            std::vector<double> expected(2 * count);
            for (int j = 0; j < count; ++j) {
                const std::int64_t cj = centre + 160 * j;
                double L = 0, R = 0;
                for (std::int64_t i = lo; 147 * i <= cj + N; ++i) {
                    if (147 * i < cj - N) continue;
                    const double c = resampler.coef[std::llabs(147 * i - cj)];
                    const std::size_t slot = static_cast<std::size_t>(i & (SRC_RING_FRAMES - 1));
                    L += resampler.ring[2 * slot] * c;
                    R += resampler.ring[2 * slot + 1] * c;
                }
                expected[2 * j] = L;
                expected[2 * j + 1] = R;
            }
            SCOPED_TRACE(std::string(level.name) + ", " + std::to_string(count) +
                         " outputs from k = " + std::to_string(k));
            std::vector<double> acc(2 * SRC_BLOCK_OUTPUTS, -1.0);
            resample_kernels_scalar.accumulate(resampler, resampler.ring, resampler.lanes, lo, rl, count, acc.data());
            EXPECT_EQ(std::memcmp(acc.data(), expected.data(), expected.size() * sizeof(double)), 0);
        }
    }
}

// Bit-identical output: each kernel, random signals of random lengths fed in
// random pieces, against the direct sum over the whole signal.
TEST_F(ResampleTest, EveryKernelGivesTheDirectSumExactly) {
    std::mt19937 rng(20240611);
    const int amplitudes[] = {32767, 30000, 2000, 3};  // the first two clip after filtering
    for (const auto& level : test::LEVELS) {
        for (int trial = 0; trial < 6; ++trial) {
            const std::size_t frames = std::uniform_int_distribution<std::size_t>(1, 40000)(rng);
            const Pcm in = noise(rng, frames, amplitudes[trial % 4]);
            std::vector<int> pieces;
            for (int i = 0; i < 5; ++i) pieces.push_back(std::uniform_int_distribution<int>(1, 70000)(rng));
            settings.SRC_Precision = level.precision;
            src_init();
            const Pcm expected = test::direct_sum(
                in, test::expected_output_frames(static_cast<std::int64_t>(frames), resampler.filter.half_length));
            for (const auto& k : runnable_kernels()) {
                SCOPED_TRACE(std::string(level.name) + " " + k.name + " trial " + std::to_string(trial) + ", " +
                             std::to_string(frames) + " frames");
                resample_kernels = *k.table;
                const Pcm out = convert(level.precision, in, pieces);
                EXPECT_EQ(first_difference(out, expected), -1);
            }
        }
    }
}

TEST_F(ResampleTest, HowTheInputIsSplitDoesNotChangeTheOutput) {
    std::mt19937 rng(7);
    // Whole halves in one call or in four, AC-3 frames, LPCM packets that end
    // inside a frame, single bytes, and calls longer than a half.
    const std::vector<std::vector<int>> splits = {{65536}, {16384}, {6144}, {2004}, {1, 3, 5, 7}, {2}, {200000}};
    for (const std::size_t frames : {std::size_t{16384}, std::size_t{3 * 16384 + 1000}}) {
        const Pcm in = noise(rng, frames, 20000);
        const Pcm whole = convert(1, in);
        ASSERT_EQ(whole.size() / 2, static_cast<std::size_t>(test::expected_output_frames(frames, 4095)));
        for (const auto& pieces : splits) {
            SCOPED_TRACE(std::to_string(frames) + " frames in pieces of " + std::to_string(pieces[0]) + " bytes");
            EXPECT_EQ(first_difference(convert(1, in, pieces), whole), -1);
        }
        // A frame left incomplete at the end is dropped, not half used.
        std::vector<std::uint8_t> bytes(in.size() * 2 + 3);
        std::memcpy(bytes.data(), in.data(), in.size() * 2);
        bytes[bytes.size() - 3] = bytes[bytes.size() - 2] = bytes[bytes.size() - 1] = 0x7F;
        EXPECT_EQ(first_difference(convert_bytes(1, bytes.data(), bytes.size(), {2004}), whole), -1);
    }
}

TEST_F(ResampleTest, OutputLengthFollowsTheFlushedHalf) {
    std::mt19937 rng(3);
    for (const auto& level : test::LEVELS) {
        for (const std::int64_t n : {0, 1, 16383, 16384, 16385, 32768, 81910}) {
            SCOPED_TRACE(std::string(level.name) + ", " + std::to_string(n) + " frames");
            const Pcm out = convert(level.precision, noise(rng, static_cast<std::size_t>(n), 1000), {6144});
            const std::int64_t K = test::expected_output_frames(n, resampler.filter.half_length);
            EXPECT_EQ(static_cast<std::int64_t>(out.size() / 2), K);
            EXPECT_EQ(resampler.outputs, K);
        }
    }
    // 81910 frames at UltraHigh: input runs to 81920, and 75060 frames come
    // out where a header announcing 0.91875 n would say 75254.
    EXPECT_EQ(convert(4, Pcm(2 * 81910, 5)).size() / 2, 75060u);
}

// Ending with src_finish, the output reaches the input's duration, 147/160
// of its frames, whatever the padding of the last half: those frames are the
// filter's true response to the input followed by silence.
TEST_F(ResampleTest, FinishCoversTheDurationOfTheInput) {
    std::mt19937 rng(5);
    for (const auto& level : test::LEVELS) {
        for (const std::int64_t n : {0, 1, 16383, 16384, 32767, 32768, 81910}) {
            SCOPED_TRACE(std::string(level.name) + ", " + std::to_string(n) + " frames");
            const Pcm in = noise(rng, static_cast<std::size_t>(n), 1000);
            char* buffer = nullptr;
            std::size_t length = 0;
            std::FILE* f = open_memstream(&buffer, &length);
            settings.SRC_Precision = level.precision;
            src_init(SrcWrites::always);
            src_feed(f, static_cast<int>(in.size() * 2), in.data());
            src_finish(f);
            std::fclose(f);
            const std::int64_t wanted = n * 147 / 160;
            EXPECT_EQ(src_output_frames(n), wanted);
            EXPECT_EQ(resampler.fed, n);
            ASSERT_GE(static_cast<std::int64_t>(length / 4), wanted);
            Pcm out(static_cast<std::size_t>(2 * wanted));
            if (wanted) std::memcpy(out.data(), buffer, out.size() * 2);
            std::free(buffer);
            EXPECT_EQ(first_difference(out, test::direct_sum(in, wanted)), -1);
        }
    }
    // 20 s in, 20 s out.
    EXPECT_EQ(src_output_frames(20 * 48000), 20 * 44100);
}

TEST_F(ResampleTest, ClipsOvershootAndRaisesThePeak) {
    // A full-scale square wave overshoots after filtering; the peak then
    // reads 32768 for the clipped negative samples.
    Pcm square(2 * 20000);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 2) % 48 < 24 ? 32767 : -32768;
    Pcm quiet(2 * 20000);
    for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] = static_cast<std::int16_t>(1000 * std::sin(i * 0.01));
    struct Case {
        const char* name;
        const Pcm* in;
        int peak_before;
    } cases[] = {{"square", &square, 1}, {"quiet", &quiet, 1}, {"quiet after a louder file", &quiet, 30000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio_capture.audio_peak = c.peak_before;
        const Pcm out = convert(4, *c.in);
        int loudest = 0;
        for (const auto v : out) loudest = std::max(loudest, std::abs(int{v}));
        EXPECT_EQ(audio_capture.audio_peak, std::max(c.peak_before, loudest));
        if (c.in == &square) {
            EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
            EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
            EXPECT_EQ(audio_capture.audio_peak, 32768);
        }
    }
}

TEST_F(ResampleTest, CaptureWritesStopAtTheEndOfTheData) {
    std::mt19937 rng(11);
    const Pcm in = noise(rng, 40000, 8000);
    const Pcm all = convert(2, in, {}, SrcWrites::capture);
    const std::int64_t K = test::expected_output_frames(40000, 12287);
    ASSERT_EQ(static_cast<std::int64_t>(all.size() / 2), K);

    // The flag set after the first half: only the outputs of that half's
    // duration reach the file (its last ones too, though they come out only
    // with the next half), but every output still counts for the peak.
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* f = open_memstream(&buffer, &length);
    settings.SRC_Precision = 2;
    audio_capture.audio_peak = 1;
    src_init(SrcWrites::capture);
    src_feed(f, 16384 * 4, in.data());
    file_set.end_of_data = 1;
    src_feed(f, static_cast<int>(in.size() * 2 - 16384 * 4), in.data() + 2 * 16384);
    src_flush(f);
    std::fclose(f);
    const std::size_t first_half = static_cast<std::size_t>(src_output_frames(16384));
    EXPECT_EQ(length, 4 * first_half);
    EXPECT_EQ(std::memcmp(buffer, all.data(), std::min(length, all.size() * 2)), 0);
    std::free(buffer);
    EXPECT_EQ(resampler.outputs, K);
    int loudest = 0;
    for (const auto v : all) loudest = std::max(loudest, std::abs(int{v}));
    EXPECT_EQ(audio_capture.audio_peak, loudest);

    // WAV post-processing writes whatever the stream's flag says.
    EXPECT_EQ(first_difference(convert(2, in, {}, SrcWrites::always), all), -1);
}

TEST_F(ResampleTest, MissingOrFailingFilesAreSurvivedAndFailuresKept) {
    const Pcm in(2 * 20000, 100);
    settings.SRC_Precision = 1;
    src_init();
    src_feed(nullptr, static_cast<int>(in.size() * 2), in.data());
    src_flush(nullptr);
    EXPECT_EQ(resampler.outputs, test::expected_output_frames(20000, 4095));
    EXPECT_FALSE(resampler.write_failed);

    const std::string path = test::temp_dir() + "/read_only.wav";
    test::write_file(path, "x");
    std::FILE* f = std::fopen(path.c_str(), "rb");  // every write fails
    ASSERT_NE(f, nullptr);
    src_init();
    src_feed(f, static_cast<int>(in.size() * 2), in.data());
    src_flush(f);
    std::fclose(f);
    EXPECT_TRUE(resampler.write_failed);
}

TEST_F(ResampleTest, PrecisionOutsideTheMenuTakesTheNearestLevel) {
    const struct {
        int precision, N;
        double F;
    } cases[] = {{-5, 4095, 19400}, {0, 4095, 19400},  {1, 4095, 19400}, {2, 12287, 21200},
                 {3, 24575, 21400}, {4, 32767, 21600}, {9, 32767, 21600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.precision);
        settings.SRC_Precision = c.precision;
        src_init();
        EXPECT_EQ(resampler.filter.half_length, c.N);
        EXPECT_EQ(resampler.filter.cutoff, c.F);
    }
}

}  // namespace
