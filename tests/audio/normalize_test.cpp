// Normalization: the table's rounding and saturation, the gain from the peak
// and the ratio, when a pass is made and what it writes (in place and as a
// copy), the near-silent file, Stop, the progress it reports and the pass it
// shows, and the copy kernel the probe picks. The peak after the pass is
// measured by sox.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/normalize.h"
#include "audio/wav.h"
#include "audio/wav_support.h"
#include "engine/info.h"
#include "engine/settings.h"
#include "support/engine_test.h"

namespace {

class NormalizeTest : public test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        show_information_window(1);
        dir = test::temp_dir();
    }
    // Writes the samples as a WAV and rewrites its data in place, as the end
    // of a capture run does: the peak is the one measured while writing.
    NormalizeResult in_place(const std::string& path, const std::vector<std::int16_t>& s, int peak) {
        test::write_file(path, test::wav_of(s));
        audio_capture.audio_peak = peak;
        std::FILE* out = std::fopen(path.c_str(), "r+b");
        NormalizeRequest r;
        r.name = path.c_str();
        r.output = out;
        r.input_offset = r.output_offset = 44;
        r.length = static_cast<std::int64_t>(s.size() * 2);
        const NormalizeResult result = normalize_file(r);
        std::fclose(out);
        return result;
    }
    // Copies the data of `from` into a fresh WAV `to` through the table.
    NormalizeResult copy(const std::string& from, const std::string& to, const std::atomic<int>* stop = nullptr) {
        std::FILE* in = std::fopen(from.c_str(), "rb");
        std::FILE* out = std::fopen(to.c_str(), "wb");
        wav_write_header(out);
        NormalizeRequest r;
        r.input = in;
        r.input_offset = 44;
        r.output = out;
        r.output_offset = 44;
        r.length = static_cast<std::int64_t>(test::read_file(from).size()) - 44;
        r.stop = stop;
        const NormalizeResult result = normalize_file(r);
        wav_finish(out, result.written);
        std::fclose(in);
        std::fclose(out);
        return result;
    }
    std::string dir;
};

std::vector<std::int16_t> table_of(double gain) {
    std::vector<std::int16_t> t(65536);
    build_norm_table(gain, t.data());
    return t;
}
std::int16_t at(const std::vector<std::int16_t>& t, int s) { return t[s + 32768]; }

TEST_F(NormalizeTest, TheTableRoundsHalfAwayFromZeroAndSaturates) {
    const struct {
        double gain;
        int in, out;
    } cases[] = {
        {2.0, -1, -2},
        {2.0, 16384, 32767},
        {2.0, -16384, -32768},
        {2.0, 16383, 32766},
        {50 * 327.68 / 32767, 3, 2},  // 1.50006
        {50 * 327.68 / 32767, -3, -2},
        {50 * 327.68 / 32767, 1, 1},
        {50 * 327.68 / 32767, 32767, 16384},
        {0.5, 1, 1},
        {0.5, -1, -1},
        {0.5, 3, 2},
        {0.5, -3, -2},
        {32768.0, 1, 32767},
        {32768.0, -1, -32768},
        {1.5, -32768, -32768},
        {1.5, 32767, 32767},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(at(table_of(c.gain), c.in), c.out) << c.gain << " x " << c.in;
    }
    const auto identity = table_of(1.0);
    for (int s = -32768; s < 32768; ++s) ASSERT_EQ(at(identity, s), s);
    const auto t = table_of(1.37);
    for (int s = 1; s < 32768; ++s) ASSERT_EQ(at(t, s), -at(t, -s) - (at(t, -s) == -32768 ? 1 : 0)) << s;
}

TEST_F(NormalizeTest, GainFromRatioAndPeak) {
    EXPECT_DOUBLE_EQ(norm_gain(100, 16384), 2.0);
    EXPECT_NEAR(norm_gain(100, 32500), 1.0082, 1e-4);
    EXPECT_NEAR(norm_gain(50, 32767), 0.50002, 1e-5);
    EXPECT_NEAR(norm_gain(100, 32000), 1.024, 1e-9);
    // The ratio in use stays within 1-100: 0 would silence the file.
    const struct { int setting, ratio; } ratios[] = {{0, 1}, {-5, 1}, {1, 1}, {80, 80}, {100, 100}, {180, 100}};
    for (const auto& r : ratios) {
        settings.Norm_Ratio = r.setting;
        EXPECT_EQ(norm_ratio(), r.ratio) << r.setting;
    }
}

// In place: a gain in [1.0, 1.01) is not worth a pass, but is shown; others
// rewrite the data; a copy always goes through the table.
TEST_F(NormalizeTest, WhenAPassIsMadeAndWhatItWrites) {
    set_normalization(1);
    settings.Norm_Ratio = 100;
    const std::string path = dir + "/a.wav";
    std::vector<std::int16_t> s = {16250, -32500, 100, -1};
    NormalizeResult r = in_place(path, s, 32500);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(door.information_text_of(INFO_STATUS), "1.01");
    EXPECT_EQ(test::read_file(path), test::wav_of(s));
    // The same file copied: 1.0082 applies.
    r = copy(path, dir + "/b.wav");
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(test::read_file(dir + "/b.wav"), test::wav_of({16384, -32768, 101, -1}));
    // Peak 16384: doubled in place.
    r = in_place(path, {-1, 16384, 8000, -16384}, 16384);
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(door.information_text_of(INFO_STATUS), "2.00");
    EXPECT_EQ(test::read_file(path), test::wav_of({-2, 32767, 16000, -32768}));
    // Ratio 50 at peak 32767: halved, rounding half away from zero.
    settings.Norm_Ratio = 50;
    r = in_place(path, {3, -3, 32767, -32767}, 32767);
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(test::read_file(path), test::wav_of({2, -2, 16384, -16384}));
    EXPECT_EQ(door.information_text_of(INFO_STATUS), "0.50");
    // Switched off: in place nothing, a copy unchanged.
    set_normalization(0);
    s = {1234, -4321, 7, 0};
    r = in_place(path, s, 1234);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(test::read_file(path), test::wav_of(s));
    r = copy(path, dir + "/c.wav");
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(test::read_file(dir + "/c.wav"), test::wav_of(s));
}

// A file whose peak is 1 keeps its ±1 noise: no gain of 32768.
TEST_F(NormalizeTest, ANearSilentFileIsLeftAsItIs) {
    set_normalization(1);
    const std::string path = dir + "/quiet.wav";
    const std::vector<std::int16_t> s = {1, -1, 0, 1, 0, 0, -1, 1};
    NormalizeResult r = in_place(path, s, 1);
    EXPECT_TRUE(r.silent);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(door.information_text_of(INFO_STATUS), "N.A.");
    EXPECT_EQ(test::read_file(path), test::wav_of(s));
    audio_capture.audio_peak = 1;
    r = copy(path, dir + "/copy.wav");
    EXPECT_TRUE(r.silent);
    EXPECT_EQ(test::read_file(dir + "/copy.wav"), test::wav_of(s));
}

// After the pass sox finds the peak at the ratio's share of full scale, in
// place and through a copy (which measures the input first).
TEST_F(NormalizeTest, SoxMeasuresThePeakAtTheRatio) {
    set_normalization(1);
    const auto s = test::tone(48000, 9000);
    int peak = 1;
    for (std::int16_t v : s) peak = std::max(peak, std::abs(int{v}));
    for (const int ratio : {100, 75, 50, 10, 1}) {
        SCOPED_TRACE(ratio);
        settings.Norm_Ratio = ratio;
        const std::string path = dir + "/tone.wav";
        in_place(path, s, peak);
        EXPECT_NEAR(test::sox_peak(path), std::min(ratio * 327.68, 32767.0), 1.0);
        test::write_file(dir + "/in.wav", test::wav_of(s));
        audio_capture.audio_peak = 1;
        copy(dir + "/in.wav", dir + "/out.wav");
        EXPECT_NEAR(test::sox_peak(dir + "/out.wav"), std::min(ratio * 327.68, 32767.0), 1.0);
        test::expect_sound_wav(dir + "/out.wav");
    }
}

// Stop ends a measuring scan or a copy (the output holds what was written);
// a copy's input that ends early ends the pass there.
TEST_F(NormalizeTest, StopAndShortInputs) {
    set_normalization(0);
    const auto s = test::tone(400000, 5000);  // 1.6 MB: two chunks
    test::write_file(dir + "/in.wav", test::wav_of(s));
    std::atomic<int> stop{1};
    NormalizeResult r = copy(dir + "/in.wav", dir + "/out.wav", &stop);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.written, 0);
    test::expect_sound_wav(dir + "/out.wav");
    set_normalization(1);
    r = copy(dir + "/in.wav", dir + "/out.wav", &stop);
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(test::read_file(dir + "/out.wav").size(), 44u);
    // A request longer than the input: what is there is copied.
    std::FILE* in = std::fopen((dir + "/in.wav").c_str(), "rb");
    std::FILE* out = std::fopen((dir + "/out.wav").c_str(), "wb");
    wav_write_header(out);
    NormalizeRequest q;
    q.input = in;
    q.input_offset = 44;
    q.output = out;
    q.output_offset = 44;
    q.length = 10 * NORM_PASS_BYTES;
    std::vector<PassProgress> seen;
    q.progress = [&](const PassProgress& p) { seen.push_back(p); };
    r = normalize_file(q);
    EXPECT_EQ(r.written, static_cast<std::int64_t>(s.size() * 2));
    wav_finish(out, r.written);
    std::fclose(in);
    std::fclose(out);
    test::expect_sound_wav(dir + "/out.wav");
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.front().scanning);
    EXPECT_EQ(seen.back().done, static_cast<std::int64_t>(s.size() * 2));
}

// audio_pass shows a measuring and a scaling pass while each runs, chunk by
// chunk, and no pass once normalize_file returns; a copy that scales
// nothing is not shown.
TEST_F(NormalizeTest, ThePassUnderWayIsPublished) {
    struct Seen {
        int active, scanning;
        std::int64_t done, total, reported_done;
        bool scan_reported;
    };
    const struct {
        const char* what;
        int normalization;
        std::int16_t level;
        int scans, copies;  // chunks shown of each pass
    } cases[] = {{"loud", 1, 8000, 3, 3}, {"silent", 1, 1, 3, 0}, {"normalization off", 0, 8000, 0, 0}};
    // Two and a half chunks: a short last one.
    std::vector<std::int16_t> s(NORM_PASS_BYTES + NORM_PASS_BYTES / 4);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(i % 2 ? 1 : -1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_normalization(c.normalization);
        reset_audio_peak();
        s[s.size() / 2] = c.level;
        test::write_file(dir + "/in.wav", test::wav_of(s));
        std::FILE* in = std::fopen((dir + "/in.wav").c_str(), "rb");
        std::FILE* out = std::fopen((dir + "/out.wav").c_str(), "wb");
        wav_write_header(out);
        NormalizeRequest q;
        q.input = in;
        q.input_offset = q.output_offset = 44;
        q.output = out;
        q.length = static_cast<std::int64_t>(s.size() * 2);
        std::vector<Seen> seen;
        q.progress = [&](const PassProgress& p) {
            seen.push_back(
                {audio_pass.active, audio_pass.scanning, audio_pass.done, audio_pass.total, p.done, p.scanning});
        };
        normalize_file(q);
        std::fclose(in);
        std::fclose(out);
        EXPECT_EQ(audio_pass.active, 0);
        int scans = 0, copies = 0;
        for (const Seen& v : seen) {
            if (!v.active) continue;
            (v.scanning ? scans : copies) += 1;
            EXPECT_EQ(v.scanning != 0, v.scan_reported);
            EXPECT_EQ(v.done, v.reported_done);
            EXPECT_EQ(v.total, q.length);
        }
        EXPECT_EQ(scans, c.scans);
        EXPECT_EQ(copies, c.copies);
    }
    // A rewrite in place is shown as scaling.
    set_normalization(1);
    audio_capture.audio_peak = 8000;
    test::write_file(dir + "/a.wav", test::wav_of(s));
    std::FILE* f = std::fopen((dir + "/a.wav").c_str(), "r+b");
    NormalizeRequest r;
    const std::string name = dir + "/a.wav";
    r.name = name.c_str();
    r.output = f;
    r.input_offset = r.output_offset = 44;
    r.length = static_cast<std::int64_t>(s.size() * 2);
    int shown = 0;
    r.progress = [&](const PassProgress&) { shown += audio_pass.active && !audio_pass.scanning; };
    EXPECT_TRUE(normalize_file(r).passed);
    std::fclose(f);
    EXPECT_EQ(shown, 3);
    EXPECT_EQ(audio_pass.active, 0);
}

// The probe picks the copy pass's kernel: AVX2, else SSE2, else the table.
TEST_F(NormalizeTest, TheProbeChoosesTheMapKernel) {
    const NormalizeKernels saved = normalize_kernels;
    platform::CpuFeatures none{}, sse2{}, avx2{};
    sse2.sse2 = avx2.sse2 = avx2.avx2 = true;
    const struct {
        const platform::CpuFeatures& cpu;
        const NormalizeKernels& chosen;
    } cases[] = {{none, normalize_kernels_scalar},
                 {sse2, normalize_kernels_sse2.map ? normalize_kernels_sse2 : normalize_kernels_scalar},
                 {avx2, normalize_kernels_avx2.map ? normalize_kernels_avx2 : normalize_kernels_scalar}};
    for (const auto& c : cases) {
        select_normalize_kernels(c.cpu);
        EXPECT_EQ(normalize_kernels.map, c.chosen.map);
    }
    normalize_kernels = saved;
}

// Progress past 2^31 bytes: the percentage in 64 bits, the slider at 20 x it.
TEST_F(NormalizeTest, ProgressIsCountedIn64Bits) {
    const struct {
        std::int64_t done, total;
        int slider;
    } cases[] = {{4000000000ll, 5000000000ll, 1600}, {1ll << 40, 1ll << 41, 1000}, {5, 10, 1000}, {10, 10, 2000}};
    for (const auto& c : cases) {
        PassProgress p;
        p.done = c.done;
        p.total = c.total;
        p.elapsed_ms = 3723000;
        report_pass_progress(p, nullptr);
        EXPECT_EQ(door.slider, c.slider);
        EXPECT_EQ(door.information_text_of(INFO_ELAPSED), "1:02:03");
    }
    char text[32];
    format_hms(text, sizeof text, 100 * 3600 + 59);
    EXPECT_STREQ(text, "100:00:59");
}

}  // namespace
