// The copy pass of normalization: the packed kernels compute the table's
// closed form in double; the twin looks the table up. Every sample value
// and random buffers of every tail length, for gains that cut, keep, raise
// and saturate, must give the twin's bytes; the bytes past the last whole
// sample are left alone.
#include <cstring>
#include <memory>

#include "audio/normalize.h"
#include "checkasm.h"

namespace checkasm {

namespace {

using Map = decltype(NormalizeKernels::map);

constexpr std::size_t GUARD = 3;  // bytes past the samples: an odd last byte and more

void check_map() {
    Function<Map> f("normalize/map", "scalar", normalize_kernels_scalar.map);
    f.variant("sse2", normalize_kernels_sse2.map, cpu().sse2).variant("avx2", normalize_kernels_avx2.map, cpu().avx2);
    f.check([&](const auto& v, Check& c) {
        std::uniform_real_distribution<double> low(1e-6, 1.0), high(1.0, 400.0);
        // Halving and keeping, the edges of the window left as it is, a
        // raise whose products meet .5 often, the loudest gain a ratio
        // gives (100% of a peak of 2) and half of it, and beyond: every
        // product then clamps. Gains a measured peak gives, and random ones.
        const double gains[] = {1.0,
                                0.5,
                                1.01,
                                0.99999,
                                1.5,
                                4.3,
                                NORM_FULL_SCALE_STEP * 100 / 2,
                                NORM_FULL_SCALE_STEP * 100 / 4,
                                32768.0,
                                1e300,
                                norm_gain(95, 32767),
                                norm_gain(100, 32768),
                                norm_gain(c.uniform(1, 100), c.uniform(NORM_LOWEST_PEAK, 32768)),
                                norm_gain(c.uniform(1, 100), c.uniform(NORM_LOWEST_PEAK, 32768)),
                                low(c.rng()),
                                high(c.rng())};
        std::vector<std::int16_t> table(65536);
        std::vector<std::uint8_t> input(2 * 65536 + 1 + GUARD), want, got;
        for (const double gain : gains) {
            build_norm_table(gain, table.data());
            // All 65536 values in a row (from an odd address), then shuffled
            // so that each meets every lane.
            for (int round = 0; round < 3; ++round) {
                std::vector<std::uint16_t> values(65536);
                for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<std::uint16_t>(k);
                if (round) std::shuffle(values.begin(), values.end(), c.rng());
                c.fill(input, 0);
                std::memcpy(input.data() + 1, values.data(), 2 * 65536);
                want = got = input;
                f.reference()(want.data() + 1, 65536, table.data(), gain);
                v.fn(got.data() + 1, 65536, table.data(), gain);
                if (!c.same(
                        want, got,
                        [&] {
                            return format("every sample value (%s), gain %.17g", round ? "shuffled" : "in order", gain);
                        },
                        [&](std::size_t i) {
                            return i == 0 || i > 2 * 65536
                                ? format("byte %zu, outside the samples", i)
                                : format("sample %d", static_cast<std::int16_t>(values[(i - 1) / 2]));
                        }))
                    return;
            }
            // Random and extreme samples, every short length (tails of each
            // vector width) and some long odd ones.
            for (int round = 0; round < 120; ++round) {
                const std::size_t samples =
                    round < 70 ? static_cast<std::size_t>(round) : static_cast<std::size_t>(c.uniform(1, 40000)) | 1;
                const std::size_t shift = static_cast<std::size_t>(round % 2);
                std::vector<std::uint8_t> buffer(shift + 2 * samples + GUARD);
                c.fill(buffer, round % 4);
                if (round % 5 == 4)  // the extremes alone
                    for (std::size_t k = 0; k < samples; ++k) {
                        const std::int16_t e[] = {-32768, -32767, 32767, 0, 1, -1};
                        std::memcpy(buffer.data() + shift + 2 * k, &e[c.uniform(0, 5)], 2);
                    }
                want = got = buffer;
                f.reference()(want.data() + shift, samples, table.data(), gain);
                v.fn(got.data() + shift, samples, table.data(), gain);
                if (!c.same(
                        want, got,
                        [&] {
                            return format("%zu samples of %s bytes, gain %.17g", samples, Check::fill_name(round % 4),
                                          gain);
                        },
                        [&](std::size_t i) {
                            return i < shift || i >= shift + 2 * samples ? format("byte %zu, outside the samples", i)
                                                                         : format("sample %zu", (i - shift) / 2);
                        }))
                    return;
            }
        }
    });
    // One chunk of the pass, refilled from noise before each call (the copy
    // is in every row's time).
    struct Timed {
        std::vector<std::int16_t> table = std::vector<std::int16_t>(65536);
        std::vector<std::uint8_t> noise = std::vector<std::uint8_t>(NORM_PASS_BYTES), work = noise;
        double gain = norm_gain(95, 30000);
    };
    auto t = std::make_shared<Timed>();
    build_norm_table(t->gain, t->table.data());
    std::mt19937 rng(95);
    for (auto& b : t->noise) b = static_cast<std::uint8_t>(rng());
    f.bench([t](Map fn, std::size_t) {
        std::memcpy(t->work.data(), t->noise.data(), t->noise.size());
        fn(t->work.data(), t->work.size() / 2, t->table.data(), t->gain);
    });
}

}  // namespace

void check_normalize() { check_map(); }

}  // namespace checkasm
