// The AC-3 decoder on its own: frame assembly across calls, damaged and
// false frames, the error path, the PCM buffer bound, gain and range
// control, peak measurement, dither determinism and the transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>

#include "audio/ac3.h"
#include "audio/ac3_support.h"
#include "audio/capture.h"
#include "engine/info.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "support/engine_test.h"

namespace {

using namespace ac3_test;

class Ac3Decoder : public test::EngineTest {
protected:
    void SetUp() override {
        test::EngineTest::SetUp();
        show_information_window(1);
        info_set_text(INFO_STATUS, "");
    }
    static std::size_t frame_samples() { return 6 * 256 * 2; }
};

// ---- Bit edits on the mono fixture --------------------------------------
// Positions from the frame start in mono_48k.ac3, whose frames carry none of
// the optional information fields (checked): dynrnge of block 0 at 67, then
// cplstre = 1, cplinu = 0, chexpstr, chbwcod at 72, the absolute exponent
// and the first exponent group at 82.

std::uint32_t get_bits(const Bytes& s, std::size_t at, int pos, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        const int p = pos + i;
        v = (v << 1) | ((s[at + p / 8] >> (7 - p % 8)) & 1u);
    }
    return v;
}
void set_bits(Bytes& s, std::size_t at, int pos, int n, std::uint32_t v) {
    for (int i = 0; i < n; ++i) {
        const int p = pos + i;
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (7 - p % 8));
        if ((v >> (n - 1 - i)) & 1u) s[at + p / 8] |= bit;
        else s[at + p / 8] &= static_cast<std::uint8_t>(~bit);
    }
}
// Inserts n bits at pos; the last n bits before the CRC word (padding in
// these frames) fall out.
void insert_bits(Bytes& s, std::size_t at, int pos, int n, std::uint32_t v) {
    const int words = ac3_frame_words(s[at + 4] >> 6, s[at + 4] & 0x3F);
    const int end = words * 16 - 16;
    ASSERT_EQ(get_bits(s, at, end - n, n), 0u) << "no padding at the frame's end";
    for (int p = end - 1; p >= pos + n; --p) set_bits(s, at, p, 1, get_bits(s, at, p - n, 1));
    set_bits(s, at, pos, n, v);
}
void check_mono_layout(const Bytes& s, std::size_t at) {
    ASSERT_EQ(get_bits(s, at, 48, 3), 1u) << "acmod";
    ASSERT_EQ(get_bits(s, at, 57, 3), 0u) << "compre, langcode, audprodie";
    ASSERT_EQ(get_bits(s, at, 62, 3), 0u) << "timecod1e, timecod2e, addbsie";
    ASSERT_EQ(get_bits(s, at, 67, 1), 0u) << "dynrnge";
    ASSERT_EQ(get_bits(s, at, 68, 2), 2u) << "cplstre 1, cplinu 0";
    ASSERT_NE(get_bits(s, at, 70, 2), 0u) << "chexpstr";
}

// ---- CRC -------------------------------------------------------------------

// The remainder bit by bit, by the polynomial x^16 + x^15 + x^2 + 1.
std::uint16_t crc_by_bits(const std::uint8_t* data, int length, std::uint16_t crc) {
    for (int i = 0; i < length; ++i)
        for (int b = 7; b >= 0; --b) {
            const bool top = ((crc >> 15) ^ (data[i] >> b)) & 1;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (top) crc ^= 0x8005;
        }
    return crc;
}

// Every length (whole steps of the table method and the bytes after them),
// start value and offset gives the remainder of the polynomial division; a
// frame followed by its remainder leaves zero.
TEST(Ac3Crc, MatchesTheBitwiseRemainder) {
    std::mt19937 rng(3);
    std::vector<std::uint8_t> data(4000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (int length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 1790, 3838})
        for (int offset : {0, 1, 5})
            for (std::uint16_t start : {0x0000, 0xFFFF, 0x8005, 0x1234})
                ASSERT_EQ(ac3_crc(data.data() + offset, length, start),
                          crc_by_bits(data.data() + offset, length, start))
                    << length << " " << offset << " " << start;
    const std::uint16_t r = ac3_crc(data.data(), 1000);
    data[1000] = static_cast<std::uint8_t>(r >> 8);
    data[1001] = static_cast<std::uint8_t>(r);
    EXPECT_EQ(ac3_crc(data.data(), 1002), 0);
}

// ---- Frame assembly -------------------------------------------------------

TEST_F(Ac3Decoder, FramesSplitAcrossCallsDecodeAsWhenPassedWhole) {
    const Bytes s = fixture("stereo_cpl_48k.ac3");
    const std::vector<std::int16_t> whole = decode(s, 4000);
    ASSERT_EQ(whole.size(), frame_offsets(s).size() * frame_samples());
    for (std::size_t piece : {1, 2, 3, 5, 127, 768, 769, 2048}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(decode(s, piece), whole);
    }
}

// A damaged stream against the intact one: every intact frame decodes to
// the same samples as in the intact stream with the damaged frames cut out
// (the decoder's state then is the same), and a dropped frame whose length
// the next sync word confirms is silence in its place, so the timing holds.
TEST_F(Ac3Decoder, DamagedFramesKeepTheirPlaceAndEveryIntactFrameDecodes) {
    const Bytes clean = fixture("stereo_cpl_48k.ac3");
    const std::vector<std::size_t> frames = frame_offsets(clean);
    const std::size_t n = frames.size();
    const std::size_t size = frames[1] - frames[0];  // 768 bytes throughout
    ASSERT_EQ(clean.size(), n * size);
    ASSERT_EQ(clean[4] & 0x3F, 20);
    const std::size_t fs = frame_samples();

    using Edit = void (*)(Bytes&, std::size_t frame_at, std::size_t size);
    struct Case {
        const char* what;
        std::vector<std::size_t> damaged;  // frames edited, in order
        Edit edit;
        std::vector<std::size_t> cut;      // frames of the intact stream not in the reference
        std::vector<std::size_t> silence;  // frames of the reference that are silence
        int crc_failed;
    };
    const Case cases[] = {
        {"one bad byte in the audio data",
         {3},
         [](Bytes& s, std::size_t at, std::size_t) { s[at + 300] ^= 0x10; },
         {3},
         {3},
         1},
        {"one bad byte in CRC1", {3}, [](Bytes& s, std::size_t at, std::size_t) { s[at + 2] ^= 0x10; }, {3}, {3}, 1},
        {"one bad byte in CRC2",
         {3},
         [](Bytes& s, std::size_t at, std::size_t z) { s[at + z - 1] ^= 0x10; },
         {3},
         {3},
         1},
        {"two frames in a row",
         {3, 4},
         [](Bytes& s, std::size_t at, std::size_t) { s[at + 100] ^= 0x81; },
         {3, 4},
         {3, 4},
         2},
        {"the first frame", {0}, [](Bytes& s, std::size_t at, std::size_t) { s[at + 100] ^= 0x81; }, {0}, {0}, 1},
        // Nothing follows the last frame to confirm its length.
        {"the last frame", {n - 1}, [](Bytes& s, std::size_t at, std::size_t) { s[at + 100] ^= 0x81; }, {n - 1}, {}, 1},
        // Codes 20 and 21 give the same size at 48 kHz.
        {"size code, same size", {6}, [](Bytes& s, std::size_t at, std::size_t) { s[at + 4] ^= 0x01; }, {6}, {6}, 1},
        {"size code claiming 2560 bytes",
         {6},
         [](Bytes& s, std::size_t at, std::size_t) { s[at + 4] = static_cast<std::uint8_t>((s[at + 4] & 0xC0) | 36); },
         {6},
         {},
         1},
        {"size code claiming 128 bytes",
         {6},
         [](Bytes& s, std::size_t at, std::size_t) { s[at + 4] = static_cast<std::uint8_t>(s[at + 4] & 0xC0); },
         {6},
         {},
         1},
    };
    auto reference = [&](const Case& c) {
        Bytes cut;
        for (std::size_t f = 0; f < n; ++f)
            if (std::find(c.cut.begin(), c.cut.end(), f) == c.cut.end())
                cut.insert(cut.end(), clean.begin() + static_cast<long>(frames[f]),
                           clean.begin() + static_cast<long>(frames[f] + size));
        std::vector<std::int16_t> pcm = decode(cut);
        for (std::size_t f : c.silence) pcm.insert(pcm.begin() + static_cast<long>(f * fs), fs, std::int16_t{0});
        return pcm;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes s = clean;
        for (std::size_t f : c.damaged) c.edit(s, frames[f], size);
        const std::vector<std::int16_t> want = reference(c);
        ASSERT_EQ(want.size(), (n - c.cut.size() + c.silence.size()) * fs);
        for (std::size_t piece : {std::size_t{1}, std::size_t{777}, std::size_t{2048}}) {
            SCOPED_TRACE(piece);
            info_set_text(INFO_STATUS, "");
            const std::vector<std::int16_t> pcm = decode(s, piece);
            EXPECT_EQ(ac3.frames_decoded, static_cast<int>(n - c.cut.size()));
            EXPECT_EQ(ac3.frames_crc_failed, c.crc_failed);
            EXPECT_EQ(ac3.frames_silenced, static_cast<int>(c.silence.size()));
            EXPECT_EQ(info_get_text(INFO_STATUS), "A.E.!");
            ASSERT_EQ(pcm.size(), want.size());
            for (std::size_t f = 0; f < pcm.size() / fs; ++f)
                EXPECT_TRUE(std::equal(pcm.begin() + static_cast<long>(f * fs),
                                       pcm.begin() + static_cast<long>((f + 1) * fs),
                                       want.begin() + static_cast<long>(f * fs)))
                    << "frame " << f;
        }
    }
}

// Sync words in front of the first frame, whose claimed frames run into
// the real ones: the real frames are found again from the byte after each.
TEST_F(Ac3Decoder, StraySyncWordsBeforeTheFirstFrameCostNoFrame) {
    const Bytes clean = fixture("stereo_cpl_48k.ac3");
    const std::vector<std::int16_t> good = decode(clean);
    const std::size_t fs = frame_samples();
    struct Case {
        const char* what;
        Bytes prefix;
        std::size_t silence;  // frames of silence in front
    } cases[] = {
        {"one, claiming 768 bytes", {0x0B, 0x77, 0x12, 0x34, 0x14}, 0},
        {"one, claiming 3840 bytes", {0x0B, 0x77, 0x12, 0x34, 0x25, 0x00}, 0},
        {"two, the second inside the first's claim", {0x0B, 0x77, 0x00, 0x00, 0x14, 0x0B, 0x77, 0x00, 0x00, 0x00}, 0},
        // A whole damaged frame of the right length is a lost frame: its
        // place is kept.
        {"a whole frame's worth",
         [] {
             Bytes b(768, 0x55);
             b[0] = 0x0B, b[1] = 0x77, b[4] = 0x14;
             return b;
         }(),
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes s = c.prefix;
        s.insert(s.end(), clean.begin(), clean.end());
        for (std::size_t piece : {std::size_t{1}, std::size_t{2048}}) {
            SCOPED_TRACE(piece);
            const std::vector<std::int16_t> pcm = decode(s, piece);
            EXPECT_EQ(ac3.frames_decoded, static_cast<int>(good.size() / fs));
            ASSERT_EQ(pcm.size(), good.size() + c.silence * fs);
            EXPECT_TRUE(std::all_of(pcm.begin(), pcm.begin() + static_cast<long>(c.silence * fs),
                                    [](std::int16_t v) { return v == 0; }));
            EXPECT_TRUE(std::equal(good.begin(), good.end(), pcm.begin() + static_cast<long>(c.silence * fs)));
        }
    }
}

TEST_F(Ac3Decoder, SyncWordWithoutAFrameBehindItIsPassedOver) {
    const Bytes clean = fixture("mono_48k.ac3");
    const std::vector<std::int16_t> good = decode(clean);
    struct Case {
        const char* what;
        Bytes prefix;
    } cases[] = {
        {"frame-size code 63", {0x0B, 0x77, 0x00, 0x00, 0x3F}},
        {"sample-rate code 3 before any frame", {0x0B, 0x77, 0x00, 0x00, 0xC0}},
        {"real sync inside the false header", {0x55, 0x0B, 0x77, 0x3F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes s = c.prefix;
        s.insert(s.end(), clean.begin(), clean.end());
        for (std::size_t piece : {std::size_t{1}, std::size_t{2048}}) {
            EXPECT_EQ(decode(s, piece), good);
            EXPECT_EQ(ac3.false_syncs, 1);
        }
    }
}

TEST_F(Ac3Decoder, CallWithMoreFramesThanTheBufferHoldsStopsAtItsEnd) {
    const Bytes s = fixture("3_2_lfe_48k.ac3");
    const int frames = static_cast<int>(frame_offsets(s).size());
    ASSERT_GT(frames, AC3_PCM_BUFFER_FRAMES);
    ac3_reset();
    EXPECT_EQ(ac3_decode(s.data(), static_cast<int>(s.size()), 0), AC3_PCM_BUFFER_BYTES);
    EXPECT_EQ(ac3.frames_decoded, frames);
    EXPECT_EQ(ac3.frames_no_room, frames - AC3_PCM_BUFFER_FRAMES);
    // A count outside the buffer appends nothing.
    ac3_reset();
    EXPECT_EQ(ac3_decode(s.data(), 4096, -6144), -6144);
    EXPECT_EQ(ac3_decode(s.data() + 4096, 4096, AC3_PCM_BUFFER_BYTES - 100), AC3_PCM_BUFFER_BYTES - 100);
}

// ---- Error path -------------------------------------------------------------

TEST_F(Ac3Decoder, OutOfRangeValueDropsThatFrameOnlyAndKeepsItsPlace) {
    const Bytes clean = fixture("mono_48k.ac3");
    const std::vector<std::size_t> frames = frame_offsets(clean);
    const std::vector<std::int16_t> good = decode(clean);
    const std::size_t fs = frame_samples();
    struct Case {
        const char* what;
        int pos, bits;
        std::uint32_t value;
    } cases[] = {
        {"bandwidth code 61", 72, 6, 61},
        {"bandwidth code 63", 72, 6, 63},
        {"exponent group 125", 82, 7, 125},
        {"exponent group 127", 82, 7, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes s = clean;
        check_mono_layout(s, frames[5]);
        set_bits(s, frames[5], c.pos, c.bits, c.value);
        fix_crc(s, frames[5]);
        info_set_text(INFO_STATUS, "");
        const std::vector<std::int16_t> pcm = decode(s);
        EXPECT_EQ(ac3.frames_crc_failed, 0);
        EXPECT_EQ(ac3.frames_rejected, 1);
        EXPECT_EQ(ac3.frames_silenced, 1);
        EXPECT_EQ(ac3.frames_decoded, static_cast<int>(frames.size()) - 1);
        EXPECT_EQ(info_get_text(INFO_STATUS), "A.E.!");
        ASSERT_EQ(pcm.size(), good.size());
        EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + 5 * fs, good.begin()));
        EXPECT_TRUE(std::all_of(pcm.begin() + 5 * fs, pcm.begin() + 6 * fs, [](std::int16_t v) { return v == 0; }));
        // The frames after it decode again; the dropped frame's part-decoding
        // moved the dither, so only dither differs.
        Snr snr;
        for (std::size_t i = 7 * fs; i < pcm.size(); ++i) snr.add(good[i], pcm[i]);
        EXPECT_GT(snr.db(), 40.0);
    }
}

TEST_F(Ac3Decoder, RandomDamageBehindAValidCrcNeverLeavesTheBuffers) {
    // Mostly for the sanitizer builds: garbage that passes the CRC.
    std::mt19937 rng(7);
    for (const char* name : {"stereo_cpl_48k.ac3", "3_2_lfe_48k.ac3", "mono_48k.ac3"}) {
        const Bytes clean = fixture(name);
        const std::vector<std::size_t> frames = frame_offsets(clean);
        const std::size_t total = frames.size();
        int dropped = 0;
        for (int round = 0; round < 60; ++round) {
            Bytes s = clean;
            const std::size_t f = frames[rng() % frames.size()];
            const std::size_t size =
                (f == frames.back() ? clean.size() : *(std::find(frames.begin(), frames.end(), f) + 1)) - f;
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < flips; ++i)
                s[f + 5 + rng() % (size - 7)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            fix_crc(s, f);
            const std::vector<std::int16_t> pcm = decode(s, 1 + rng() % 3000);
            EXPECT_LE(pcm.size(), total * frame_samples());
            EXPECT_EQ(pcm.size() % frame_samples(), 0u);
            dropped += ac3.frames_rejected;
        }
        EXPECT_GT(dropped, 0) << name << ": no damage was ever detected";
    }
}

// ---- Gain and range control ------------------------------------------------

TEST_F(Ac3Decoder, RangeTableIsTheBaseOfEachStrengthToTheSignedWordOver32) {
    const double base[4] = {1.0, 1.5, 2.0, 4.0};
    for (int dr = 0; dr < 4; ++dr) {
        settings.DR_Control = dr;
        ac3_reset();
        for (int v : {0, 1, 32, 64, 127, 128, 224, 255}) {
            const int signed_v = v < 128 ? v : v - 256;
            EXPECT_DOUBLE_EQ(ac3.range[v], std::pow(base[dr], signed_v / 32.0)) << "DR_Control " << dr << " word " << v;
        }
    }
}

// A/52's gain of a range-control word: a signed exponent of 6.02 dB steps
// (3 bits of dynrng, 4 of compr) and the mantissa 0.1YYYYY (0.1YYYY) in
// binary below it.
double a52_dynrng_db(int w) {
    const int x = (w >> 5) >= 4 ? (w >> 5) - 8 : (w >> 5);
    return 20.0 * std::log10(std::ldexp((32.0 + (w & 31)) / 32.0, x));
}
double a52_compr_db(int w) {
    const int x = (w >> 4) >= 8 ? (w >> 4) - 16 : (w >> 4);
    return 20.0 * std::log10(std::ldexp((16.0 + (w & 15)) / 16.0, x));
}

// Streams that carry a dynrng word, a compr word or both in one frame only,
// under each strength: the level of every frame against the Off decode of
// the stream without them. A frame that sends no word plays at 0 dB (dynrng
// is reset at block 0); Heavy takes compr where a frame sends it and falls
// back to dynrng; Light scales the dB of dynrng by log2 1.5. Our curve,
// base^(word/32), lies within 0.52 dB of A/52's (equal at whole 6.02 dB).
TEST_F(Ac3Decoder, RangeControlLevelsPerFrameFollowTheWordsSent) {
    const Bytes clean = fixture("mono_48k.ac3");
    const std::vector<std::size_t> frames = frame_offsets(clean);
    const std::size_t fs = frame_samples();
    const std::size_t marked = 2;
    settings.DR_Control = 0;
    const std::vector<std::int16_t> plain = decode(clean);
    struct Case {
        const char* what;
        int dynrng, compr;  // -1: not sent
    } cases[] = {
        {"dynrng -12.04 dB", 0xC0, -1},
        {"dynrng +3.52 dB (ours +3.01)", 0x10, -1},
        {"dynrng -1.48 dB (ours -1.88)", 0xF6, -1},
        {"compr -6.02 dB", -1, 0xF0},
        {"compr -12.04 dB and dynrng -6.02 dB", 0xE0, 0xE0},
        {"compr -2.50 dB (ours -3.01) and dynrng +6.02 dB", 0x20, 0xF8},
    };
    const char* strength[4] = {"Off", "Light", "Normal", "Heavy"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes s = clean;
        const std::size_t at = frames[marked];
        check_mono_layout(s, at);
        if (c.dynrng >= 0) {
            set_bits(s, at, 67, 1, 1);
            insert_bits(s, at, 68, 8, static_cast<std::uint32_t>(c.dynrng));
        }
        if (c.compr >= 0) {
            set_bits(s, at, 57, 1, 1);
            insert_bits(s, at, 58, 8, static_cast<std::uint32_t>(c.compr));
        }
        fix_crc(s, at);
        for (int dr = 0; dr < 4; ++dr) {
            SCOPED_TRACE(strength[dr]);
            settings.DR_Control = dr;
            const std::vector<std::int16_t> pcm = decode(s);
            ASSERT_EQ(ac3.frames_decoded, static_cast<int>(frames.size()));
            ASSERT_EQ(pcm.size(), plain.size());
            // What A/52 and our curve give in the marked frame.
            double a52 = 0, ours = 0;
            const int w = dr == 3 && c.compr >= 0 ? c.compr : c.dynrng;
            if (dr != 0 && w >= 0) {
                const int signed_w = w < 128 ? w : w - 256;
                if (dr == 3 && c.compr >= 0) {
                    a52 = a52_compr_db(w);
                    ours = 20.0 * std::log10(4.0) * signed_w / 32.0;
                } else {
                    const double scale = dr == 1 ? std::log2(1.5) : 1.0;
                    a52 = scale * a52_dynrng_db(w);
                    ours = scale * 20.0 * std::log10(2.0) * signed_w / 32.0;
                }
            }
            for (std::size_t f = 0; f < frames.size(); ++f) {
                // The gain by least squares over the samples that do not clip.
                double cross = 0, power = 0;
                for (std::size_t i = f * fs; i < (f + 1) * fs; ++i) {
                    if (std::abs(pcm[i]) >= 32767) continue;
                    cross += static_cast<double>(pcm[i]) * plain[i];
                    power += static_cast<double>(plain[i]) * plain[i];
                }
                ASSERT_GT(power, 0.0);
                const double level = 20.0 * std::log10(cross / power);
                const double want = f == marked ? ours : 0.0;
                EXPECT_NEAR(level, want, 0.02) << "frame " << f;
                EXPECT_NEAR(level, f == marked ? a52 : 0.0, 0.52) << "frame " << f;
            }
            if (dr == 0) {
                EXPECT_EQ(pcm, plain) << "Off must not depend on dynrng or compr";
            }
        }
    }
}

TEST_F(Ac3Decoder, PreScaleGainScalesBeforeRounding) {
    const Bytes s = fixture("3_2_lfe_48k.ac3");
    settings.DR_Control = 0;
    const std::vector<std::int16_t> full = decode(s);
    audio_capture.prescale_gain = 0.5f;
    const std::vector<std::int16_t> half = decode(s);
    ASSERT_EQ(half.size(), full.size());
    int nonzero = 0;
    for (std::size_t i = 0; i < full.size(); ++i) {
        ASSERT_LE(std::abs(2 * half[i] - full[i]), 1) << "sample " << i;
        nonzero += half[i] != 0;
    }
    EXPECT_GT(nonzero, 1000);
}

// ---- Peak -----------------------------------------------------------------------

TEST_F(Ac3Decoder, PeakIsMeasuredForPreScaleOrNormalizationWithoutConversion) {
    const Bytes s = fixture("stereo_cpl_48k.ac3");
    const std::vector<std::int16_t> ref = decode(s);
    int max_abs = 0;
    for (std::int16_t v : ref) max_abs = std::max(max_abs, std::abs(static_cast<int>(v)));
    struct Case {
        int prescale, src, normalization;
        bool measured;
    } cases[] = {
        {1, 0, 0, true}, {1, 3, 0, true}, {0, 0, 1, true}, {0, 2, 1, false}, {0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.prescale << c.src << c.normalization);
        run.prescale = c.prescale;
        settings.SRC_Precision = c.src;
        audio_capture.normalization = c.normalization;
        audio_capture.audio_peak = 1;
        settings.Norm_Ratio = 90;
        info_set_text(INFO_STATUS, "");
        decode(s, 700);
        EXPECT_EQ(audio_capture.audio_peak, c.measured ? max_abs : 1);
        char text[16];
        std::snprintf(text, sizeof text, "%.2f", 90 * 327.68 / max_abs);
        EXPECT_EQ(info_get_text(INFO_STATUS), c.prescale ? std::string(text) : std::string());
    }
}

TEST_F(Ac3Decoder, PreScaleMeasuresTheMixBeforeClipping) {
    test::require_tool("ffmpeg");
    // A full-scale 5.1 square wave: its 3/2 mix overshoots full scale.
    const std::string path = test::temp_dir() + "/square.ac3";
    const auto made = test::run_command(
        "ffmpeg -nostdin -v error -y -f lavfi -i "
        "\"aevalsrc=if(lt(mod(t*220\\,1)\\,0.5)\\,1\\,-1):c=5.1:s=48000:d=0.5\" -c:a ac3 -b:a 448k '" +
        path + "' 2>&1");
    ASSERT_EQ(made.out, "");
    const std::string bytes = test::read_file(path);
    const Bytes s(bytes.begin(), bytes.end());
    settings.DR_Control = 0;
    settings.Norm_Ratio = 100;
    run.prescale = 0;
    audio_capture.normalization = 1;
    audio_capture.audio_peak = 1;
    decode(s);
    // What the file holds is clipped ...
    EXPECT_EQ(audio_capture.audio_peak, 32768);
    // ... while the decision sees how far the mix reaches.
    run.prescale = 1;
    audio_capture.audio_peak = 1;
    decode(s);
    run.prescale = 0;
    EXPECT_GT(audio_capture.audio_peak, 33000);
    EXPECT_LT(100 * 327.68 / audio_capture.audio_peak, 1.0);
}

// ---- Determinism --------------------------------------------------------------

TEST_F(Ac3Decoder, TracksDecodedInSuccessionStartFromTheSameDither) {
    const Bytes s = fixture("3_2_cpl_48k.ac3");  // dither on in every channel
    const std::vector<std::int16_t> first = decode(s);
    EXPECT_EQ(decode(s), first);
}

// ---- Transform ---------------------------------------------------------------

// With the window and overlap right, the synthesis functions of a run of
// blocks, long and switched alike, are orthogonal (to the precision of the
// window's five decimals), and their norms are those of the A/52 transforms
// with the overlap-add factor 2.
TEST(Ac3Transform, LongAndSwitchedBlocksFormAnOrthogonalLappedTransform) {
    const std::vector<std::vector<bool>> patterns = {
        {false, false, false, false}, {false, true, false, true}, {true, true, false, true}, {true, false, true, true}};
    std::mt19937 rng(3);
    for (const auto& switched : patterns) {
        const int blocks = static_cast<int>(switched.size());
        const int samples = (blocks + 1) * 256;
        std::vector<std::vector<double>> basis;
        for (int b = 0; b < blocks; ++b) {
            for (int n = 0; n < 40; ++n) {
                const int k = static_cast<int>(rng() % 256);
                std::vector<double> out(static_cast<std::size_t>(samples));
                double delay[256] = {};
                for (int j = 0; j <= blocks; ++j) {
                    double data[256] = {};
                    if (j == b) data[k] = 1.0;
                    if (j < blocks && switched[static_cast<std::size_t>(j)]) ac3_imdct_256(data, delay);
                    else ac3_imdct_512(data, delay);
                    std::copy(data, data + 256, out.begin() + j * 256);
                }
                basis.push_back(std::move(out));
            }
        }
        // A short block's functions span half the samples of a long one's.
        const double norm = 512.0;
        for (std::size_t i = 0; i < basis.size(); ++i) {
            const double own = switched[i / 40] ? norm / 2 : norm;
            for (std::size_t j = i; j < basis.size(); ++j) {
                const double d = std::inner_product(basis[i].begin(), basis[i].end(), basis[j].begin(), 0.0);
                const bool same = basis[i] == basis[j];
                ASSERT_NEAR(d, same ? own : 0.0, 1e-4 * norm) << "functions " << i << " and " << j;
            }
        }
    }
}

}  // namespace
