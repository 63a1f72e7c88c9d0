// The start-code prefix search: the SSE2 and AVX2 searches and their
// portable twin, all against a plain search, on buffers of every length from
// every offset, prefixes near both ends included. Each buffer is a copy of exactly the bytes searched, so that a
// read beyond them shows under the address sanitizer.
#include <memory>

#include "checkasm.h"
#include "input/bitstream.h"

namespace checkasm {

namespace {

using Search = std::size_t (*)(const std::uint8_t* p, std::size_t n);

std::size_t plain_search(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    return n;
}

// Mostly one kind of byte so that prefixes are rare, or a dense mix; zeros
// alone (pairs everywhere, no prefix); some with a prefix put in.
std::vector<std::uint8_t> random_bytes(Check& c, int round, std::size_t size) {
    std::vector<std::uint8_t> buf(size);
    const int kind = round % 4;
    for (auto& b : buf)
        b = kind == 0   ? static_cast<std::uint8_t>(c.rng()() % 4 ? 0 : 1)
            : kind == 1 ? static_cast<std::uint8_t>(c.rng()() % 64 ? 0x80 : 0)
            : kind == 2 ? static_cast<std::uint8_t>(c.rng()())
                        : 0;
    if (round % 5 == 0) {
        const std::size_t at = c.rng()() % (size - 2);
        buf[at] = 0, buf[at + 1] = 0, buf[at + 2] = 1;
    }
    return buf;
}

bool search_matches(Search reference, Search variant, const std::vector<std::uint8_t>& buf, std::size_t from,
                    std::size_t n, Check& c, int round) {
    // The n bytes searched, at offset `from` of an allocation of exactly from + n.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[from + n]);
    std::memcpy(copy.get() + from, buf.data() + from, n);
    const std::uint8_t* p = copy.get() + from;
    const std::size_t want = reference(p, n), got = variant(p, n);
    if (want == got) return true;
    c.fail(format("round %d, %zu bytes from offset %zu", round, n, from), "the offset found", format("%zu", got),
           format("%zu", want));
    return false;
}

void check_prefix_search() {
    Function<Search> f("bitstream/start_code_prefix", "plain", plain_search);
    f.variant("portable", bitstream_kernels_scalar.find_start_code_prefix).timed_against("portable");
    f.variant("sse2", bitstream_kernels_sse2.find_start_code_prefix, cpu().sse2)
        .variant("avx2", bitstream_kernels_avx2.find_start_code_prefix, cpu().avx2);
    f.check([&](const auto& v, Check& c) {
        for (int round = 0; round < 300; ++round) {
            const std::vector<std::uint8_t> buf = random_bytes(c, round, 200);
            for (std::size_t from = 0; from < 8; ++from)
                for (std::size_t n = 0; n + from <= buf.size(); ++n)
                    if (!search_matches(f.reference(), v.fn, buf, from, n, c, round)) return;
        }
        // Longer runs for the 128-byte steps: a prefix at every place near
        // the end of a buffer, and one lying across its end.
        for (int round = 0; round < 40; ++round) {
            std::vector<std::uint8_t> buf = random_bytes(c, round * 5 + 1, 1200);
            for (auto& b : buf)
                if (b == 1) b = 2;
            const std::size_t from = static_cast<std::size_t>(round % 8), n = 300 + c.rng()() % 890;
            const std::size_t at = n - 3 - c.rng()() % 140;
            buf[from + at] = 0, buf[from + at + 1] = 0, buf[from + at + 2] = 1;
            for (const std::size_t m : {n, n - 1, at + 3, at + 2, at + 1})
                if (!search_matches(f.reference(), v.fn, buf, from, m, c, round)) return;
        }
    });
    auto buf = std::make_shared<std::vector<std::uint8_t>>(64 * 1024);
    std::mt19937 rng(2048);
    for (auto& b : *buf) b = static_cast<std::uint8_t>(rng() | 0x10);  // no prefix: the whole run is searched
    f.bench([buf](Search fn, std::size_t) { opaque(fn(buf->data(), buf->size())); });
}

}  // namespace

void check_bitstream() { check_prefix_search(); }

}  // namespace checkasm
