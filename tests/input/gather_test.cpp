#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "input/bitstream.h"

namespace {

// The packed search and its portable twin against a plain one, on buffers
// of every length from every offset, prefixes near both ends included.
TEST(StartCodePrefixSearch, TwinsFindThePrefixAPlainSearchFinds) {
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> buf(200);
        // Mostly one kind of byte so that prefixes are rare, or a dense mix.
        const int kind = round % 3;
        for (auto& b : buf)
            b = kind == 0   ? static_cast<std::uint8_t>(rng() % 4 ? 0 : 1)
                : kind == 1 ? static_cast<std::uint8_t>(rng() % 64 ? 0x80 : 0)
                            : static_cast<std::uint8_t>(rng());
        if (round % 5 == 0) {
            const std::size_t at = rng() % 198;
            buf[at] = 0, buf[at + 1] = 0, buf[at + 2] = 1;
        }
        for (std::size_t from = 0; from < 8; ++from) {
            for (std::size_t n = 0; n + from <= buf.size(); ++n) {
                const std::uint8_t* p = buf.data() + from;
                std::size_t expected = n;
                for (std::size_t i = 0; i + 3 <= n; ++i) {
                    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
                        expected = i;
                        break;
                    }
                }
                ASSERT_EQ(find_start_code_prefix(p, n), expected)
                    << "round " << round << " from " << from << " n " << n;
                ASSERT_EQ(find_start_code_prefix_portable(p, n), expected)
                    << "round " << round << " from " << from << " n " << n;
            }
        }
    }
}

}  // namespace
