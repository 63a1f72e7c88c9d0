// Our stereo output against ffmpeg's multichannel decode of the same stream,
// mixed to stereo here by the mix tables of the decoder's design (ordinary
// and surround-compatible), with the mix levels the stream transmits.
#include <gtest/gtest.h>

#include <cstdio>

#include "audio/ac3.h"
#include "audio/ac3_support.h"
#include "engine/settings.h"
#include "support/engine_test.h"

namespace {

using namespace ac3_test;

// The values index the seven-entry sample array that mix() reads, so LFE must stay last at 6 and a
// new role needs a larger array.
enum Role { L, R, C, S, LS, RS, LFE };

// One fixture and what its header must say. ffmpeg_order gives the role of each interleaved
// channel in ffmpeg's output, and its size is also the channel count that splits that output into
// frames.
struct ModeCase {
    const char* file;
    int acmod;
    int lfeon;
    int cmixlev;  // codes the encoder was asked for (make.sh)
    int surmixlev;
    std::vector<Role> ffmpeg_order;
};

const ModeCase MODES[] = {
    {"mono_48k.ac3", 1, 0, 0, 0, {C}},
    {"stereo_cpl_48k.ac3", 2, 0, 0, 0, {L, R}},
    {"stereo_44k.ac3", 2, 0, 0, 0, {L, R}},
    {"stereo_32k.ac3", 2, 0, 0, 0, {L, R}},
    {"3_0_48k.ac3", 3, 0, 0, 0, {L, R, C}},
    {"2_1_48k.ac3", 4, 0, 0, 0, {L, R, S}},
    {"3_1_48k.ac3", 5, 0, 2, 2, {L, R, C, S}},
    {"2_2_48k.ac3", 6, 0, 0, 1, {L, R, LS, RS}},
    {"3_2_cpl_48k.ac3", 7, 0, 1, 1, {L, R, C, LS, RS}},
    {"3_2_lfe_48k.ac3", 7, 1, 1, 1, {L, R, C, LFE, LS, RS}},
};

// Indexed by the two-bit level code; code 3 repeats the entry of code 1. The factors are already
// scaled to the front's 0.4143: with code 0 for both levels, 0.4143 + 0.2928 + 0.2928 = 0.9999, so
// full-scale front, centre and surround just fit without the LFE.
constexpr double CLEV[4] = {0.2928, 0.2468, 0.2071, 0.2468};
constexpr double SLEV[4] = {0.2928, 0.2071, 0.0, 0.2071};

// The mix of the design, sample by sample; `y` state is the surround
// low-pass of the surround-compatible mix.
struct ReferenceMix {
    int acmod, lfeon;
    double clev, slev;
    bool ds;
    // The filter's last two inputs and outputs. They start at silence, so each decode needs a
    // fresh ReferenceMix and one mix() call per sample, in stream order.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    // Second-order recursive filter with unity gain at DC: 4 * 0.12531781 = 0.50127124, which
    // equals 1 - 0.77997062 + 0.28124186.
    double lowpass(double x) {
        const double y = 0.12531781 * (x + 2 * x1 + x2) + 0.77997062 * y1 - 0.28124186 * y2;
        // The older value moves first; the other way round, both history slots would hold the
        // newest sample.
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        return y;
    }
    void mix(const double* v, double& l, double& r) {
        const double e = lfeon ? v[LFE] : 0.0;
        // Modes below 4 carry no surround, so they take the ordinary mix even with ds set.
        if (ds && acmod >= 4) {
            switch (acmod) {
                case 4: {
                    const double y = lowpass(v[S]);
                    // The surround enters left and right with opposite signs, so it cancels in l +
                    // r and stands out in r - l.
                    l = 0.5857 * v[L] - 0.4143 * y, r = 0.5857 * v[R] + 0.4143 * y;
                    return;
                }
                case 5: {
                    const double y = lowpass(v[S]);
                    l = 0.4143 * v[L] + 0.2928 * (v[C] - y), r = 0.4143 * v[R] + 0.2928 * (v[C] + y);
                    return;
                }
                case 6: {
                    // Both surrounds are summed before filtering, so one filter state serves every
                    // mode.
                    const double y = lowpass(v[LS] + v[RS]);
                    l = 0.4143 * v[L] - 0.2928 * y, r = 0.4143 * v[R] + 0.2928 * y;
                    return;
                }
                default: {
                    const double y = lowpass(v[LS] + v[RS]);
                    l = 0.3204 * (v[L] + e) + 0.2265 * (v[C] - y), r = 0.3204 * (v[R] + e) + 0.2265 * (v[C] + y);
                    return;
                }
            }
        }
        switch (acmod) {
            case 1: l = r = 0.7071 * v[C]; return;
            case 2: l = v[L], r = v[R]; return;
            case 3: l = 0.4143 * v[L] + clev * v[C], r = 0.4143 * v[R] + clev * v[C]; return;
            case 4: l = 0.4143 * v[L] + slev * v[S], r = 0.4143 * v[R] + slev * v[S]; return;
            case 5:
                l = 0.4143 * v[L] + clev * v[C] + slev * v[S], r = 0.4143 * v[R] + clev * v[C] + slev * v[S];
                return;
            case 6: l = 0.4143 * v[L] + slev * v[LS], r = 0.4143 * v[R] + slev * v[RS]; return;
            default:
                l = 0.4143 * (v[L] + e) + clev * v[C] + slev * v[LS];
                r = 0.4143 * (v[R] + e) + clev * v[C] + slev * v[RS];
        }
    }
};

class Ac3Oracle : public test::EngineTest {
protected:
    void SetUp() override {
        test::EngineTest::SetUp();
        test::require_tool("ffmpeg");
        settings.DR_Control = 0;  // ffmpeg decodes with -drc_scale 0
    }

    // SNR of our decode against the reference mix of ffmpeg's channels.
    double snr_against_ffmpeg(const ModeCase& m, bool ds, std::vector<std::int16_t>* ours_out = nullptr) {
        settings.DS_Downmix = ds ? 1 : 0;
        const std::vector<std::int16_t> ours = decode(fixture(m.file));
        EXPECT_EQ(ac3.frames_crc_failed + ac3.frames_rejected, 0);
        EXPECT_EQ(ac3.bsi.acmod, m.acmod);
        EXPECT_EQ(ac3.bsi.lfeon, m.lfeon);
        // True for modes 3, 5 and 7, where a centre accompanies left and right; the mix of the
        // other modes reads no centre level.
        if (m.acmod & 1 && m.acmod != 1) {
            EXPECT_EQ(ac3.bsi.cmixlev, m.cmixlev);
        }
        if (m.acmod & 4) {
            EXPECT_EQ(ac3.bsi.surmixlev, m.surmixlev);
        }
        const std::vector<double> ref = ffmpeg_decode(test::fixture(std::string("audio/") + m.file));
        const std::size_t nch = m.ffmpeg_order.size();
        const std::size_t frames = ref.size() / nch;
        EXPECT_EQ(ours.size(), frames * 2) << "our decode and ffmpeg's differ in length";
        ReferenceMix mix{m.acmod, m.lfeon, CLEV[m.cmixlev], SLEV[m.surmixlev], ds};
        Snr snr;
        for (std::size_t i = 0; i < std::min(frames, ours.size() / 2); ++i) {
            // Roles the stream lacks stay zero. In the LFE fixture, channel 3 of each six goes to
            // v[LFE], channel 4 to v[LS].
            double v[7] = {};
            for (std::size_t c = 0; c < nch; ++c) v[m.ffmpeg_order[c]] = ref[i * nch + c];
            double l, r;
            mix.mix(v, l, r);
            // The reference is clipped like 16-bit output but not rounded, so our rounding counts
            // as noise while clipping alone does not.
            snr.add(clip16(l * 32768.0), ours[2 * i]);
            snr.add(clip16(r * 32768.0), ours[2 * i + 1]);
        }
        if (ours_out) *ours_out = ours;
        return snr.db();
    }
};

TEST_F(Ac3Oracle, EveryChannelModeMatchesFfmpegsDecodeMixedToStereo) {
    for (const ModeCase& m : MODES) {
        SCOPED_TRACE(m.file);
        std::vector<std::int16_t> ours;
        const double db = snr_against_ffmpeg(m, false, &ours);
        std::printf("[ SNR      ] %-20s acmod %d lfe %d: %.1f dB\n", m.file, m.acmod, m.lfeon, db);
        // 50 dB puts the noise power at 1/100000 of the signal's.
        EXPECT_GE(db, 50.0);
        if (m.acmod == 1) {
            for (std::size_t i = 0; i + 1 < ours.size(); i += 2) ASSERT_EQ(ours[i], ours[i + 1]) << "sample " << i / 2;
        }
    }
}

TEST_F(Ac3Oracle, SurroundCompatibleMixMatchesFfmpegsChannelsThroughTheLowPass) {
    for (const ModeCase& m : MODES) {
        if (m.acmod < 4) continue;
        SCOPED_TRACE(m.file);
        std::vector<std::int16_t> plain, surround;
        // Run for its samples and its header checks; the SNR is dropped here.
        snr_against_ffmpeg(m, false, &plain);
        const double db = snr_against_ffmpeg(m, true, &surround);
        std::printf("[ SNR      ] %-20s acmod %d, surround-compatible: %.1f dB\n", m.file, m.acmod, db);
        EXPECT_GE(db, 50.0);
        EXPECT_NE(plain, surround);
    }
}

TEST_F(Ac3Oracle, FullScaleSquareWaveClipsAtBothEnds) {
    // Mode 2 passes left and right through unscaled, so ref[i] and ours[i] are the same sample in
    // the loop below.
    const ModeCase m{"clip_20.ac3", 2, 0, 0, 0, {L, R}};
    std::vector<std::int16_t> ours;
    EXPECT_GE(snr_against_ffmpeg(m, false, &ours), 50.0);
    const std::vector<double> ref = ffmpeg_decode(test::fixture("audio/clip_20.ac3"));
    int over = 0, under = 0;
    for (std::size_t i = 0; i < std::min(ref.size(), ours.size()); ++i) {
        // The threshold lies 1.5 steps past the largest sample, as the lower one does past -32768,
        // so a small difference between the decoders cannot bring ours back inside the range.
        if (ref[i] * 32768.0 > 32768.5) {
            ++over;
            EXPECT_EQ(ours[i], 32767) << "sample " << i;
        }
        if (ref[i] * 32768.0 < -32769.5) {
            ++under;
            EXPECT_EQ(ours[i], -32768) << "sample " << i;
        }
    }
    // Without a sample past each bound the loop would check nothing and still pass.
    EXPECT_GT(over, 0) << "the fixture no longer passes full scale";
    EXPECT_GT(under, 0) << "the fixture no longer passes full scale";
}

}  // namespace
