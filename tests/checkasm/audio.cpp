// The audio kernels: the rate converter's sums (SSE2, AVX2) and the AC-3
// decoder's FFT, 512-point transform, PCM conversion and 3/2 mix (SSE2,
// AVX2), against the portable twins, bit for bit: a changed order of
// additions shows in the double results even where a 16-bit sample would
// hide it.
#include <cmath>
#include <limits>
#include <memory>

#include "audio/ac3.h"
#include "audio/ac3_kernels.h"
#include "audio/resample.h"
#include "checkasm.h"
#include "engine/settings.h"

namespace checkasm {

namespace {

// ---- The rate converter ---------------------------------------------------------

using Accumulate = decltype(ResampleKernels::accumulate);

// Indexed directly by SRC_Precision, which the checks run from 1 to 4, so slot 0 only keeps the
// numbering aligned. Entries must stay in the order of the precision values or a failure names the
// wrong level.
const char* const level_names[] = {"", "Low", "Mid", "High", "UltraHigh"};
// Entry i names what fill_ring writes for kind i; the two must change together, along with the
// loop bound of 4 in check_resample_sums.
const char* const ring_kinds[] = {"random", "all 32767", "all -32768", "32767 and -32768 mixed"};

// Overwrites the ring inside the global resampler, so the reference and the variant called
// afterwards read identical input. The constant kinds push every product to full scale, and the
// mixed kind jumps between the extremes at random.
void fill_ring(Check& c, int kind) {
    for (auto& v : resampler.ring)
        v = static_cast<std::int16_t>(kind == 0       ? c.uniform(-32768, 32767)
                                          : kind == 1 ? 32767
                                          : kind == 2 ? -32768
                                                      : (c.uniform(0, 1) ? 32767 : -32768));
}

// The window (lo, rl) of output k: its centre 160 k lies at 147 lo + rl + N.
void window_of(std::int64_t k, int N, std::int64_t& lo, int& rl) {
    // Inputs lie 147 units apart and outputs 160, a common grid for 48 kHz in and 44.1 kHz out, so
    // positions stay exact integers.
    const std::int64_t centre = 160 * k;
    // Rounds (centre - N) / 147 up in both branches. Integer division truncates towards zero, so
    // the positive side needs the + 146, while the negative side divides the magnitude and negates
    // it. With N = 1000, k = 7 gives 266 / 147 = 1, and k = 0 gives -(1000 / 147) = -6.
    lo = centre - N >= 0 ? (centre - N + 146) / 147 : -((N - centre) / 147);
    // Because lo is rounded up, rl stays within -146..0. With N = 1000, k = 7 gives 120 - 147 =
    // -27, and k = 0 gives -1000 + 882 = -118.
    rl = static_cast<int>(centre - N - 147 * lo);
}

// Sweeps 4 precisions, 4 ring contents, 8 block sizes and 4 start positions, up to 512 comparisons
// per variant. It works on the global settings and resampler, so both are put back at the end.
void check_resample_sums() {
    Function<Accumulate> f("resample/accumulate", "scalar", resample_kernels_scalar.accumulate);
    f.variant("sse2", resample_kernels_sse2.accumulate, cpu().sse2)
        .variant("avx2", resample_kernels_avx2.accumulate, cpu().avx2);
    const int saved_precision = settings.SRC_Precision;
    f.check([&](const auto& v, Check& c) {
        // Two doubles per output, left then right, sized for the largest block so that shorter
        // ones leave a tail to inspect.
        std::vector<double> want(2 * SRC_BLOCK_OUTPUTS), got(2 * SRC_BLOCK_OUTPUTS);
        for (int precision = 1; precision <= 4; ++precision) {
            settings.SRC_Precision = precision;
            // The precision has to be set before this call, and N read after it: the windows
            // computed below must match the filter of the level under test.
            src_init(SrcWrites::always);
            const int N = resampler.filter.half_length;
            for (int kind = 0; kind < 4; ++kind) {
                fill_ring(c, kind);
                // Block sizes around the phase count and whole blocks; the
                // first outputs of a stream (windows reaching before input 0),
                // windows that wrap the ring, and outputs far into a stream.
                for (const int count :
                     {1, 13, 146, 147, 148, 1000, SRC_BLOCK_OUTPUTS, c.uniform(1, SRC_BLOCK_OUTPUTS)}) {
                    // Solves 160 k + N = 147 * ring frames * m for k, the output whose window ends
                    // where the ring starts over. Starting up to 300 outputs earlier lets a long
                    // block run across that seam. The 64-bit factor comes first so that the whole
                    // product is computed in 64 bits.
                    const std::int64_t wrap = (std::int64_t{SRC_RING_FRAMES} * c.uniform(1, 40) * 147 - N) / 160;
                    for (const std::int64_t k : {std::int64_t{0}, std::int64_t{7}, wrap - c.uniform(0, 300),
                                                 static_cast<std::int64_t>(c.uniform(0, 3000000))}) {
                        std::int64_t lo;
                        int rl;
                        window_of(k, N, lo, rl);
                        // Both buffers start from the same marker and are compared over their full
                        // length, not just 2 * count values. A variant that writes past its block
                        // or skips an output therefore differs from the reference.
                        std::fill(want.begin(), want.end(), -1.0);
                        std::fill(got.begin(), got.end(), -1.0);
                        f.reference()(resampler, resampler.ring, resampler.lanes, lo, rl, count, want.data());
                        v.fn(resampler, resampler.ring, resampler.lanes, lo, rl, count, got.data());
                        if (!c.same(
                                want, got,
                                [&] {
                                    return format("%s, %s ring, %d outputs from output %lld", level_names[precision],
                                                  ring_kinds[kind], count, static_cast<long long>(k));
                                },
                                [](std::size_t i) {
                                    // Values are interleaved, so index 295 is reported as output
                                    // 147, right.
                                    return format("output %zu, %s", i / 2, i % 2 ? "right" : "left");
                                }))
                            return;
                    }
                }
            }
        }
    });
    // One block of outputs at "UltraHigh", the case of the real-time goal.
    if (f.wanted() && benchmarking()) {
        // Changes the global precision again, which is why the restoration stands after this block
        // and not directly after the check.
        settings.SRC_Precision = 4;
        src_init(SrcWrites::always);
        std::mt19937 rng(48);
        // The cast to int comes before the subtraction, since the generator returns an unsigned
        // value that would wrap below zero. Samples end up in -20000..20000, and the fixed seed
        // gives the same ring in each run.
        for (auto& s : resampler.ring) s = static_cast<std::int16_t>(static_cast<int>(rng() % 40001) - 20000);
        std::int64_t lo;
        int rl;
        window_of(100000, resampler.filter.half_length, lo, rl);  // far from the start
        auto acc = std::make_shared<std::vector<double>>(2 * SRC_BLOCK_OUTPUTS);
        f.bench([&](Accumulate fn, std::size_t) {
            fn(resampler, resampler.ring, resampler.lanes, lo, rl, SRC_BLOCK_OUTPUTS, acc->data());
        });
    }
    // Reached after a failed comparison too, because the return above leaves only the lambda. Code
    // that runs later finds the configured precision again, not level 4.
    settings.SRC_Precision = saved_precision;
    reset_resampler();
}

// ---- AC-3 -------------------------------------------------------------------------

using InverseFft = decltype(Ac3Kernels::inverse_fft);
using Imdct = decltype(Ac3Kernels::imdct_512);
using PcmBlock = decltype(Ac3Kernels::pcm_block);
using MixBlock = decltype(Ac3Kernels::mix_3_2_block);

// Zeros of both signs, ordinary values, large ones and values whose products
// fall into the subnormal range.
void fill_mixed(Check& c, double* v, int n) {
    // Every double drawn here comes from the generator of the Check, as do the picks.
    std::uniform_real_distribution<double> small(-1.0, 1.0), big(-1e6, 1e6);
    for (int i = 0; i < n; ++i) {
        const int pick = c.uniform(0, 4);
        // 1e-300 is still a normal double, the smallest being about 2.2e-308; multiplying it by a
        // factor below roughly 1e-8 is what makes the result subnormal.
        v[i] = pick == 0 ? 0.0
            : pick == 1  ? small(c.rng())
            : pick == 2  ? big(c.rng())
            : pick == 3  ? -0.0
                         : small(c.rng()) * 1e-300;
    }
}

// Inputs of one kind throughout, which random mixes rarely give: all zero,
// one impulse at every position (each path through the butterflies alone)
// with one delay sample, the largest coefficients a stream can carry, and
// subnormals. 512 values: 256 coefficients, then 256 of delay.
std::vector<std::vector<double>> transform_extremes() {
    // Yields 260 cases in a fixed order: two of zeros, 256 impulses, then full and tiny. A
    // reported extreme case number is an index into this list, so case 3 is the impulse at
    // position 1.
    std::vector<std::vector<double>> cases;
    cases.push_back(std::vector<double>(512, 0.0));
    cases.push_back(std::vector<double>(512, -0.0));
    for (int i = 0; i < 256; ++i) {
        std::vector<double> v(512, 0.0);
        v[static_cast<std::size_t>(i)] = i % 2 ? -1.0 : 1.0;
        // 37 is odd and so shares no factor with 256: over the 256 cases each delay position is
        // used exactly once. For i = 7, 259 % 256 = 3 puts the 0.5 at index 259.
        v[static_cast<std::size_t>(256 + (i * 37) % 256)] = 0.5;
        cases.push_back(v);
    }
    std::vector<double> full(512), tiny(512);
    for (int i = 0; i < 512; ++i) {
        // 7919 is not divisible by 3, so the sign is negative exactly at multiples of 3: -8, 8, 8,
        // -8 and so on.
        full[static_cast<std::size_t>(i)] = (i * 7919 % 3 == 0 ? -1.0 : 1.0) * 8.0;
        // Multiples 1 to 512 of the smallest subnormal, all still subnormal. A kernel that flushed
        // such values to zero would stand out against one that does not.
        tiny[static_cast<std::size_t>(i)] = (i % 3 ? -1.0 : 1.0) * std::numeric_limits<double>::denorm_min() * (i + 1);
    }
    cases.push_back(full);
    cases.push_back(tiny);
    return cases;
}

// Random rounds that run before the extreme cases; the loops use one counter for both, so round
// 2003 is extreme case 3.
constexpr int ROUNDS = 2000;

// The FFT works in place, so each side gets its own copy of the points. Both sizes, 128 and 64,
// are run on every input.
void check_fft() {
    Function<InverseFft> f("ac3/inverse_fft", "scalar", ac3_kernels_scalar.inverse_fft);
    f.variant("sse2", ac3_kernels_sse2.inverse_fft, cpu().sse2)
        .variant("avx2", ac3_kernels_avx2.inverse_fft, cpu().avx2);
    f.check([&](const auto& v, Check& c) {
        const std::vector<std::vector<double>> extremes = transform_extremes();
        std::vector<double> input(512);
        for (std::size_t round = 0; round < ROUNDS + extremes.size(); ++round) {
            // The larger size reads 128 complex points, the first 256 doubles, and the smaller one
            // the first 128. Of an extreme case only the coefficient half therefore matters here,
            // not the delay half.
            if (round < ROUNDS) fill_mixed(c, input.data(), 384);
            else input = extremes[round - ROUNDS];
            for (const int log2n : {7, 6}) {
                const int n = 1 << log2n;
                std::vector<Ac3Complex> want(static_cast<std::size_t>(n)), got;
                for (int i = 0; i < n; ++i) want[static_cast<std::size_t>(i)] = {input[2 * i], input[2 * i + 1]};
                // Must be copied before the reference runs, which overwrites want with its result.
                got = want;
                f.reference()(want.data(), log2n);
                v.fn(got.data(), log2n);
                // Views the complex points as a flat run of doubles. This relies on Ac3Complex
                // being exactly two doubles, real part first, which the position text below
                // assumes as well.
                if (!c.same(
                        reinterpret_cast<const double*>(want.data()), reinterpret_cast<const double*>(got.data()),
                        2 * static_cast<std::size_t>(n),
                        [&] {
                            return format("%d points, %s %zu", n, round < ROUNDS ? "round" : "extreme case",
                                          round < ROUNDS ? round : round - ROUNDS);
                        },
                        [](std::size_t i) {
                            return format("point %zu, %s part", i / 2, i % 2 ? "imaginary" : "real");
                        }))
                    return;
            }
        }
    });
    struct Timed {
        std::vector<Ac3Complex> in, work;
    };
    // Held by shared pointer and captured by value, so the buffers live as long as the benchmark
    // closure, even past the end of this function.
    auto t = std::make_shared<Timed>();
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int i = 0; i < 128; ++i) t->in.push_back({d(rng), d(rng)});
    t->work = t->in;
    f.bench([t](InverseFft fn, std::size_t) {
        // Restores the input before each call; otherwise the in-place transform would be fed its
        // own previous output. Every variant carries the same copy.
        std::memcpy(t->work.data(), t->in.data(), 128 * sizeof(Ac3Complex));
        fn(t->work.data(), 7);
    });
}

// The transform takes coefficients and delay as two pointers and updates both in place, so samples
// and the delay left for the next block are compared together.
void check_imdct() {
    Function<Imdct> f("ac3/imdct_512", "scalar", ac3_kernels_scalar.imdct_512);
    f.variant("sse2", ac3_kernels_sse2.imdct_512, cpu().sse2).variant("avx2", ac3_kernels_avx2.imdct_512, cpu().avx2);
    f.check([&](const auto& v, Check& c) {
        const std::vector<std::vector<double>> extremes = transform_extremes();
        // Coefficients, then delay; unaligned rows too.
        alignas(64) double want[512 + 8], got[512 + 8], input[512];
        for (std::size_t round = 0; round < ROUNDS + extremes.size(); ++round) {
            if (round < ROUNDS) fill_mixed(c, input, 512);
            else std::memcpy(input, extremes[round - ROUNDS].data(), sizeof input);
            // Odd rounds start one double past a 64-byte boundary, so a kernel that assumes
            // aligned rows fails there. The 8 spare doubles make room for the shift. Among the
            // extremes, impulses at even positions run aligned and those at odd positions shifted.
            const int shift = static_cast<int>(round % 2);
            std::memcpy(want + shift, input, sizeof input);
            std::memcpy(got + shift, input, sizeof input);
            f.reference()(want + shift, want + shift + 256);
            v.fn(got + shift, got + shift + 256);
            if (!c.same(
                    want + shift, got + shift, 512,
                    [&] {
                        return format("%s %zu", round < ROUNDS ? "round" : "extreme case",
                                      round < ROUNDS ? round : round - ROUNDS);
                    },
                    [](std::size_t i) { return format("%s %zu", i < 256 ? "sample" : "delay", i % 256); }))
                return;
        }
    });
    struct Timed {
        alignas(64) double in[256], data[256], delay[256];
    };
    auto t = std::make_shared<Timed>();
    std::mt19937_64 rng(6);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int i = 0; i < 256; ++i) t->in[i] = d(rng), t->delay[i] = 0;
    // Only the coefficients are put back before each call; the delay carries over from one call to
    // the next, as between the blocks of a stream.
    f.bench([t](Imdct fn, std::size_t) {
        std::memcpy(t->data, t->in, sizeof t->data);
        fn(t->data, t->delay);
    });
}

const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();

// Shared by the PCM and mix checks, whose buffers extend past the 512 samples of a block. Index
// 513 reads as sample 256, right: a position beyond 255 means a write past the end.
std::function<std::string(std::size_t)> pcm_position() {
    return [](std::size_t i) { return format("sample %zu, %s", i / 2, i % 2 ? "right" : "left"); };
}

// Ordinary levels, ties of the rounding, values at and beyond both clipping
// bounds, infinities and NaN, each with gains that leave, raise and cut them.
void check_pcm() {
    Function<PcmBlock> f("ac3/pcm_block", "scalar", ac3_kernels_scalar.pcm_block);
    f.variant("sse2", ac3_kernels_sse2.pcm_block, cpu().sse2).variant("avx2", ac3_kernels_avx2.pcm_block, cpu().avx2);
    f.check([&](const auto& v, Check& c) {
        // The halves tell rounding rules apart: 0.5, 1.5 and 2.5 become 0, 2, 2 when ties go to
        // even, but 1, 2, 3 when they go away from zero. At gain 1.0 the values around 32767 and
        // -32768 meet the clipping bounds as written.
        const double special[] = {0.0,     -0.0,    0.5,      -0.5,    1.5,      -1.5,     2.5,      32766.5,
                                  32767.0, 32767.5, 32767.49, 32768.0, -32767.5, -32768.0, -32768.5, -32769,
                                  1e300,   -1e300,  inf,      -inf,    nan,      -nan,     1e-310,   -1e-310};
        const double gains[] = {1.0, 32768.0, 1.0 / 3.0, -1.0};
        std::uniform_real_distribution<double> level(-40000.0, 40000.0), unit(-1.0, 1.0);
        // 256 samples and one more, so that a row shifted by one still has its full length.
        alignas(32) double left[257], right[257];
        std::int16_t want[512 + 8], got[512 + 8];
        for (int round = 0; round < 3000; ++round) {
            for (int n = 0; n < 257; ++n) {
                const int pick = c.uniform(0, 3);
                left[n] = pick == 0 ? special[c.rng()() % std::size(special)]
                    : pick == 1     ? unit(c.rng())
                                    : level(c.rng());
                // Drawn independently of the left channel, so a NaN or infinity on one side often
                // meets an ordinary value on the other, and a mix-up of the channels shows.
                right[n] = c.uniform(0, 2) == 0 ? special[c.rng()() % std::size(special)] : level(c.rng());
            }
            const double gain = gains[round % 4];
            const int shift = round % 2;  // unaligned rows
            // Both outputs start with the same pattern, and the comparison includes the 8 samples
            // after the block, so an overrunning store is caught.
            std::memset(want, 0x55, sizeof want);
            std::memset(got, 0x55, sizeof got);
            // Reference and variant read the same rows, one after the other, so a kernel must
            // leave its input unchanged.
            f.reference()(left + shift, right + shift, gain, want);
            v.fn(left + shift, right + shift, gain, got);
            if (!c.same(
                    want, got, 512 + 8, [&] { return format("round %d, gain %g", round, gain); }, pcm_position()))
                return;
        }
    });
    struct Timed {
        alignas(32) double left[256], right[256];
        std::int16_t out[512];
    };
    auto t = std::make_shared<Timed>();
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> d(-1.2, 1.2);
    // Levels up to 1.2 at gain 32768 reach about 39322, so roughly one sample in six clips in the
    // timed run.
    for (int i = 0; i < 256; ++i) t->left[i] = d(rng), t->right[i] = d(rng);
    f.bench([t](PcmBlock fn, std::size_t) { fn(t->left, t->right, 32768.0, t->out); });
}

// Every centre and surround level a stream can choose, rows of ordinary,
// clipping and special values.
void check_mix() {
    Function<MixBlock> f("ac3/mix_3_2", "scalar", ac3_kernels_scalar.mix_3_2_block);
    f.variant("sse2", ac3_kernels_sse2.mix_3_2_block, cpu().sse2)
        .variant("avx2", ac3_kernels_avx2.mix_3_2_block, cpu().avx2);
    const double clevs[] = {0.2928, 0.2468, 0.2071}, slevs[] = {0.2928, 0.2071, 0.0};
    f.check([&](const auto& v, Check& c) {
        const double special[] = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.0, 1e300, -1e300, inf, -inf, nan, 1e-310};
        const double gains[] = {32768.0, 32768.0 * 1.9, 32768.0 / 7.0};
        std::uniform_real_distribution<double> unit(-1.0, 1.0), loud(-3.0, 3.0);
        // The alignment holds for the first row only. A row is 257 doubles, 2056 bytes, so each
        // next one starts 8 bytes further from a 32-byte boundary, and the five rows differ in
        // alignment even without the shift.
        alignas(32) double data[5][257];
        std::int16_t want[512 + 8], got[512 + 8];
        for (int round = 0; round < 3000; ++round) {
            for (auto& row : data)
                for (double& x : row) {
                    const int pick = c.uniform(0, 7);
                    // One value in eight is special, three reach up to 3.0 in magnitude to provoke
                    // clipping, and four stay within full scale.
                    x = pick == 0 ? special[c.rng()() % std::size(special)] : pick < 4 ? loud(c.rng()) : unit(c.rng());
                }
            const int shift = round % 2;  // unaligned rows too
            const double* rows[5] = {data[0] + shift, data[1] + shift, data[2] + shift, data[3] + shift,
                                     data[4] + shift};
            // Dividing the round by 3 first lets the surround level change more slowly than the
            // centre level, so nine rounds cover all nine pairs; the gain moves with the centre
            // level. Round 7 takes 0.2468, 0.0 and the gain of 32768 * 1.9.
            const double clev = clevs[round % 3], slev = slevs[round / 3 % 3], gain = gains[round % 3];
            std::memset(want, 0x55, sizeof want);
            std::memset(got, 0x55, sizeof got);
            f.reference()(rows, clev, slev, gain, want);
            v.fn(rows, clev, slev, gain, got);
            if (!c.same(
                    want, got, 512 + 8,
                    [&] {
                        return format("round %d, centre level %g, surround level %g, gain %g", round, clev, slev, gain);
                    },
                    pcm_position()))
                return;
        }
    });
    struct Timed {
        // Rows of 256 doubles are 2048 bytes, so here, unlike in the check, all five start on a
        // 32-byte boundary.
        alignas(32) double data[5][256];
        std::int16_t out[512];
    };
    auto t = std::make_shared<Timed>();
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (auto& row : t->data)
        for (double& x : row) x = d(rng);
    // The level arrays are captured by value, which copies them into the closure, so it does not
    // depend on the locals of this function.
    f.bench([t, clevs, slevs](MixBlock fn, std::size_t) {
        const double* rows[5] = {t->data[0], t->data[1], t->data[2], t->data[3], t->data[4]};
        fn(rows, clevs[0], slevs[0], 32768.0, t->out);
    });
}

}  // namespace

void check_resample() { check_resample_sums(); }

void check_ac3() {
    check_fft();
    check_imdct();
    check_pcm();
    check_mix();
}

}  // namespace checkasm
