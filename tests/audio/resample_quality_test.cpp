// The converter against theory and against sox: a constant stays constant,
// sines in the passband keep their level, a full-scale sine above the output
// Nyquist frequency is removed, and a music-like signal matches sox's very
// high quality converter. Each test prints its figures per precision.
#include <algorithm>
#include <array>
#include <random>
#include <string>

#include "audio/resample_support.h"
#include "audio/wav.h"
#include "support/engine_test.h"

namespace {

using test::Pcm;

// Outputs whose window lies wholly inside n input frames: no start-up, no
// padding.
struct Range {
    // Output frame numbers, half-open: first is included and end is not.
    std::int64_t first, end;
};
// Output k lies at input frame k * 160 / 147. Counted in 147ths of an input frame, that is 160 *
// k, with the window reaching N to either side, so 160 * k - N must not fall below 0 nor 160 * k +
// N pass 147 * (n - 1). With n = 40000 and N = 1600 this gives outputs 12 to 36738. The extra 2
// covers the division rounding down and leaves a small margin.
Range steady_outputs(std::int64_t n, int N) { return {N / 160 + 2, (147 * (n - 1) - N) / 160}; }

// Amplitude of the sine of angular frequency w in channel ch of frames
// [first, end): least squares over sin, cos and a constant.
double sine_amplitude(const Pcm& p, int ch, std::int64_t first, std::int64_t end, double w) {
    // The normal equations, with the right-hand side in column 3. The range needs at least three
    // frames and w must lie strictly between 0 and pi; otherwise the three basis functions are not
    // independent and a pivot vanishes.
    double m[3][4] = {};
    for (std::int64_t k = first; k < end; ++k) {
        const double b[3] = {std::sin(w * k), std::cos(w * k), 1.0};
        const double y = p[2 * k + ch];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += b[r] * b[c];
            m[r][3] += b[r] * y;
        }
    }
    // Gaussian elimination without row exchanges, which suffices because the matrix of independent
    // basis functions is symmetric and positive definite.
    for (int c = 0; c < 3; ++c)
        for (int r = c + 1; r < 3; ++r) {
            const double f = m[r][c] / m[c][c];
            for (int k = c; k < 4; ++k) m[r][k] -= f * m[c][k];
        }
    double x[3];
    // Back substitution runs from the last row up, since each row needs the unknowns after it.
    for (int r = 2; r >= 0; --r) {
        double v = m[r][3];
        for (int c = r + 1; c < 3; ++c) v -= m[r][c] * x[c];
        x[r] = v / m[r][r];
    }
    // Joining the sine and cosine parts makes the result independent of phase: 3 sin + 4 cos + 10
    // gives 5, the constant being left out.
    return std::hypot(x[0], x[1]);
}

// Left a sine, right a cosine of the same frequency.
Pcm tone(double f, double amplitude, std::size_t frames) {
    // Interleaved stereo. The amplitude must not exceed 32767, or the narrowing below would wrap
    // at the peaks.
    Pcm p(2 * frames);
    const double w = 2 * M_PI * f / 48000;
    for (std::size_t i = 0; i < frames; ++i) {
        p[2 * i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(w * i)));
        p[2 * i + 1] = static_cast<std::int16_t>(std::lround(amplitude * std::cos(w * i)));
    }
    return p;
}

class ResampleQualityTest : public test::ResampleFixture {};

TEST_F(ResampleQualityTest, ConstantInputStaysWithinOneUnit) {
    const std::int64_t n = 40000;
    for (const auto& level : test::LEVELS) {
        int worst = 0;
        for (const int v : {32767, -32768, 12345, -7, 1}) {
            const Pcm out = convert(level.precision, Pcm(2 * n, static_cast<std::int16_t>(v)), {6144});
            // half_length is read from the shared resampler after convert has run with this
            // level's precision; keep that order here and in the other tests.
            const Range r = steady_outputs(n, resampler.filter.half_length);
            for (std::int64_t k = r.first; k < r.end; ++k)
                for (int ch = 0; ch < 2; ++ch) worst = std::max(worst, std::abs(out[2 * k + ch] - v));
        }
        std::printf("[ figures  ] %-9s constant input: largest error %d unit(s)\n", level.name, worst);
        EXPECT_LE(worst, 1) << level.name;
    }
}

TEST_F(ResampleQualityTest, SinesInThePassbandKeepTheirLevel) {
    const std::int64_t n = 32768;
    const double below_16k[] = {20, 100, 1000, 5000, 10000, 14000, 15000, 15999};
    const double below_20k[] = {16500, 17500, 18500, 19500, 19999};
    for (const auto& level : test::LEVELS) {
        double worst[2] = {0, 0};  // dB, up to 16 kHz and from 16 to 20 kHz
        for (int band = 0; band < 2; ++band) {
            const double* freqs = band ? below_20k : below_16k;
            // These counts must match the lengths of the two arrays above.
            const int count = band ? 5 : 8;
            for (int i = 0; i < count; ++i) {
                const Pcm in = tone(freqs[i], 16384, n);
                const Pcm out = convert(level.precision, in, {6144});
                const Range r = steady_outputs(n, resampler.filter.half_length);
                for (int ch = 0; ch < 2; ++ch) {
                    // The input is measured too, so its own rounding to 16 bits does not count
                    // against the converter.
                    const double a_in = sine_amplitude(in, ch, 0, n, 2 * M_PI * freqs[i] / 48000);
                    // The same tone advances further per frame at the lower rate: 10 kHz is 1.309
                    // radians a frame at 48000 but 1.425 at 44100.
                    const double a_out = sine_amplitude(out, ch, r.first, r.end, 2 * M_PI * freqs[i] / 44100);
                    const double db = 20 * std::log10(a_out / a_in);
                    worst[band] = std::max(worst[band], std::abs(db));
                    // Below precision 3 the upper band is only printed, not checked.
                    const bool asserted = band == 0 || level.precision >= 3;
                    if (asserted) {
                        // 0.1 dB is a factor of about 1.0116, some 190 units on an amplitude of
                        // 16384.
                        EXPECT_LT(std::abs(db), 0.1) << level.name << " " << freqs[i] << " Hz ch " << ch;
                    }
                }
            }
        }
        std::printf("[ figures  ] %-9s passband: up to 16 kHz within %.1e dB, 16-20 kHz within %.1e dB\n", level.name,
                    worst[0], worst[1]);
    }
}

TEST_F(ResampleQualityTest, FullScaleSinesAboveTheOutputNyquistAreRemoved) {
    const std::int64_t n = 32768;
    const double freqs[] = {22060, 22100, 22500, 23000, 23500, 23999};
    for (const auto& level : test::LEVELS) {
        // A silent output gives a logarithm of minus infinity, so the printed figure then stays at
        // this floor.
        double worst_alias = -400, worst_total = -400;  // dB against the input sine
        for (const double f : freqs) {
            const Pcm in = tone(f, 32767, n);
            const Pcm out = convert(level.precision, in, {6144});
            const Range r = steady_outputs(n, resampler.filter.half_length);
            double energy = 0;
            for (std::int64_t k = r.first; k < r.end; ++k)
                energy += double(out[2 * k]) * out[2 * k] + double(out[2 * k + 1]) * out[2 * k + 1];
            const double rms = std::sqrt(energy / (2.0 * double(r.end - r.first)));
            // Everything that comes out, the alias and the rounding noise alike.
            const double total = 20 * std::log10(rms / (32767 / std::sqrt(2.0)));
            // A tone above 22050 Hz folds back to 44100 - f: 23000 Hz would appear at 21100 Hz.
            const double alias =
                20 * std::log10(sine_amplitude(out, 0, r.first, r.end, 2 * M_PI * (44100 - f) / 44100) / 32767);
            worst_total = std::max(worst_total, total);
            worst_alias = std::max(worst_alias, alias);
            if (level.precision == 4) {
                // 90 dB below the input sine is an RMS of about 0.73 unit, so little beyond
                // rounding noise passes.
                EXPECT_LT(total, -90) << f << " Hz";
            }
        }
        std::printf("[ figures  ] %-9s 22.06-24 kHz full scale: output at most %.1f dB (alias tone %.1f dB)\n",
                    level.name, worst_total, worst_alias);
    }
}

// Our converter against sox's "very high quality" one on tones from 50 Hz to
// 19 kHz; the input file is written by our WAV writer, so sox reads its
// header too.
TEST_F(ResampleQualityTest, AgreesWithSox) {
    test::require_tool("sox");
    const std::size_t n = 48000;
    Pcm in(2 * n);
    // The fixed seed keeps the phases the same from run to run.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> phase(0, 2 * M_PI);
    const double freqs[] = {50, 440, 1234, 3000, 7777, 12000, 16000, 19000};
    // Eight phases for each channel, indexed by 8 * ch + t below.
    std::array<double, 16> phases;
    for (auto& p : phases) p = phase(rng);
    for (std::size_t i = 0; i < n; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            double v = 0;
            // Eight tones of 2000 add up to at most 16000, so the sum cannot clip.
            for (int t = 0; t < 8; ++t)
                v += 2000 * std::sin(2 * M_PI * freqs[t] * double(i) / 48000 + phases[8 * ch + t]);
            in[2 * i + ch] = static_cast<std::int16_t>(std::lround(v));
        }
    const std::string dir = test::temp_dir();
    std::FILE* f = std::fopen((dir + "/in.wav").c_str(), "wb");
    ASSERT_TRUE(wav_write_header(f));
    ASSERT_EQ(std::fwrite(in.data(), 2, in.size(), f), in.size());
    // The sizes are filled in once the data is written; the count is in bytes, two per sample.
    ASSERT_TRUE(wav_fix_sizes(f, static_cast<std::int64_t>(in.size() * 2)));
    std::fclose(f);
    // -D turns off sox's dither, which would add noise to the comparison. The raw output has no
    // header, so its bytes are copied straight into samples.
    const auto r = test::run_command("sox -D '" + dir + "/in.wav' -t raw -e signed -b 16 -c 2 '" + dir +
                                     "/out.raw' rate -v 44100 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string raw = test::read_file(dir + "/out.raw");
    Pcm theirs(raw.size() / 2);
    std::memcpy(theirs.data(), raw.data(), theirs.size() * 2);
    std::printf("[ figures  ] sox wrote %zu frames for %zu (0.91875 n = %.0f)\n", theirs.size() / 2, n, 0.91875 * n);
    for (const auto& level : test::LEVELS) {
        const Pcm ours = convert(level.precision, in, {6144});
        const Range range = steady_outputs(static_cast<std::int64_t>(n), resampler.filter.half_length);
        double signal = 0, difference = 0;
        // Frames are compared index by index, so a shift of even one frame between the two outputs
        // would ruin the figure. The last 1000 frames from sox are left out.
        for (std::int64_t k = range.first; k < std::min<std::int64_t>(range.end, theirs.size() / 2 - 1000); ++k)
            for (int ch = 0; ch < 2; ++ch) {
                signal += double(theirs[2 * k + ch]) * theirs[2 * k + ch];
                const double d = double(ours[2 * k + ch]) - theirs[2 * k + ch];
                difference += d * d;
            }
        // The lower bound avoids a division by zero when both outputs are identical.
        const double snr = 10 * std::log10(signal / std::max(difference, 1e-9));
        std::printf("[ figures  ] %-9s against sox: %.1f dB signal to difference\n", level.name, snr);
        if (level.precision >= 3) {
            // The signal's RMS is about 4000 units, so 75 dB allows a difference of about 0.7 unit
            // RMS.
            EXPECT_GT(snr, 75) << level.name;
        }
    }
}

}  // namespace
