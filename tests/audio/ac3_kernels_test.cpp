#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "audio/ac3.h"

namespace {

// The packed forms this processor runs; the others cannot be driven here.
std::vector<std::pair<const char*, Ac3PackedForm>> runnable_forms() {
    std::vector<std::pair<const char*, Ac3PackedForm>> forms;
    if (ac3_packed_form_runs(Ac3PackedForm::sse2)) forms.push_back({"sse2", Ac3PackedForm::sse2});
    if (ac3_packed_form_runs(Ac3PackedForm::avx2)) forms.push_back({"avx2", Ac3PackedForm::avx2});
    if (forms.empty()) std::printf("no packed form of the AC-3 transform runs here\n");
    return forms;
}

// Zeros of both signs, ordinary values, large ones and values whose products
// fall into the subnormal range.
void fill(std::mt19937_64& rng, double* v, int n) {
    std::uniform_real_distribution<double> small(-1.0, 1.0), big(-1e6, 1e6);
    for (int i = 0; i < n; ++i) {
        const int pick = static_cast<int>(rng() % 5);
        v[i] = pick == 0 ? 0.0 : pick == 1 ? small(rng) : pick == 2 ? big(rng) : pick == 3 ? -0.0 : small(rng) * 1e-300;
    }
}

// The packed FFT and transforms give their twin's results to the bit.
TEST(Ac3Kernels, PackedFftMatchesItsTwin) {
    std::mt19937_64 rng(5);
    double input[384];
    const auto forms = runnable_forms();
    for (int round = 0; round < 2000; ++round) {
        fill(rng, input, 384);
        if (ac3_packed_form_runs(Ac3PackedForm::sse2)) {
            ASSERT_TRUE(ac3_fft_kernels_agree(input, 7)) << round;
            ASSERT_TRUE(ac3_fft_kernels_agree(input, 6)) << round;
        }
        for (const auto& [name, form] : forms) ASSERT_TRUE(ac3_imdct_kernels_agree(input, input + 128, form)) << name << " " << round;
    }
}

// Inputs of one kind throughout, which random mixes rarely give: all zero,
// one impulse at every position (each path through the butterflies alone),
// the largest coefficients a stream can carry, and subnormals.
TEST(Ac3Kernels, PackedTransformMatchesItsTwinOnExtremes) {
    const auto forms = runnable_forms();
    std::vector<std::vector<double>> cases;
    cases.push_back(std::vector<double>(512, 0.0));
    cases.push_back(std::vector<double>(512, -0.0));
    for (int i = 0; i < 256; ++i) {
        std::vector<double> v(512, 0.0);
        v[static_cast<std::size_t>(i)] = i % 2 ? -1.0 : 1.0;
        v[static_cast<std::size_t>(256 + (i * 37) % 256)] = 0.5;  // and one delay sample
        cases.push_back(v);
    }
    std::vector<double> full(512), tiny(512);
    for (int i = 0; i < 512; ++i) {
        full[static_cast<std::size_t>(i)] = (i * 7919 % 3 == 0 ? -1.0 : 1.0) * 8.0;
        tiny[static_cast<std::size_t>(i)] = (i % 3 ? -1.0 : 1.0) * std::numeric_limits<double>::denorm_min() * (i + 1);
    }
    cases.push_back(full);
    cases.push_back(tiny);
    for (const auto& [name, form] : forms)
        for (std::size_t c = 0; c < cases.size(); ++c)
            ASSERT_TRUE(ac3_imdct_kernels_agree(cases[c].data(), cases[c].data() + 256, form)) << name << " case " << c;
}

// The packed PCM conversion gives its twin's samples: ordinary levels, ties
// of the rounding, values at and beyond both clipping bounds, infinities and
// NaN, each with gains that leave, raise and cut them.
TEST(Ac3Kernels, PackedPcmMatchesItsTwin) {
    const auto forms = runnable_forms();
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double special[] = {0.0,     -0.0,     0.5,      -0.5,     1.5,      -1.5,     2.5,   32766.5, 32767.0,
                              32767.5, 32767.49, 32768.0,  -32767.5, -32768.0, -32768.5, -32769, 1e300, -1e300,
                              inf,     -inf,     nan,      -nan,     1e-310,   -1e-310};
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> level(-40000.0, 40000.0), unit(-1.0, 1.0);
    alignas(32) double left[257], right[257];
    for (int round = 0; round < 3000; ++round) {
        for (int n = 0; n < 257; ++n) {
            const int pick = static_cast<int>(rng() % 4);
            left[n] = pick == 0 ? special[rng() % std::size(special)] : pick == 1 ? unit(rng) : level(rng);
            right[n] = rng() % 3 == 0 ? special[rng() % std::size(special)] : level(rng);
        }
        const double gains[] = {1.0, 32768.0, 1.0 / 3.0, -1.0};
        const double gain = gains[round % 4];
        // Offsets by one sample try unaligned rows.
        const int shift = round % 2;
        for (const auto& [name, form] : forms)
            ASSERT_TRUE(ac3_pcm_kernels_agree(left + shift, right + shift, gain, form)) << name << " " << round;
    }
}

// The packed 3/2 mix with its conversion gives its twin's samples, for every
// centre and surround level a stream can choose and rows of ordinary,
// clipping and special values.
TEST(Ac3Kernels, PackedMixMatchesItsTwin) {
    const auto forms = runnable_forms();
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double special[] = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.0, 1e300, -1e300, inf, -inf, nan, 1e-310};
    const double clevs[] = {0.2928, 0.2468, 0.2071}, slevs[] = {0.2928, 0.2071, 0.0};
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), loud(-3.0, 3.0);
    alignas(32) double data[5][257];
    for (int round = 0; round < 3000; ++round) {
        for (auto& row : data)
            for (double& v : row) {
                const int pick = static_cast<int>(rng() % 8);
                v = pick == 0 ? special[rng() % std::size(special)] : pick < 4 ? loud(rng) : unit(rng);
            }
        const int shift = round % 2;  // unaligned rows too
        const double* rows[5] = {data[0] + shift, data[1] + shift, data[2] + shift, data[3] + shift, data[4] + shift};
        const double gains[] = {32768.0, 32768.0 * 1.9, 32768.0 / 7.0};
        for (const auto& [name, form] : forms)
            ASSERT_TRUE(ac3_mix_kernels_agree(rows, clevs[round % 3], slevs[round / 3 % 3], gains[round % 3], form))
                << name << " " << round;
    }
}

}  // namespace
