// kestrel_checkasm: the packed kernels against their portable twins.
//
//   kestrel_checkasm [--seed N] [PATTERN]          check (the ctest test)
//   kestrel_checkasm --bench [--seed N] [PATTERN]  check, then time each
//                                                  kernel against its twin
//   kestrel_checkasm --list [PATTERN]              the functions and variants
//
// PATTERN picks functions by name: a glob (fnmatch) where it has * ? or [,
// else any name containing it. Exit status 1 when a check failed.
#include "checkasm.h"

#include <fnmatch.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <string_view>

namespace checkasm {

namespace {

// One run's options and results in a single place. main fills the options and the processor probe
// before any family runs, the families read them through the accessors below, the record functions
// append results, and main prints everything at the end.
struct Run {
    platform::CpuFeatures cpu;
    unsigned seed = 1;
    bool bench = false, list = false;
    std::string pattern;
    int passed = 0, failed = 0;
    // Checked variants of each function, in order, with their results.
    std::vector<std::pair<std::string, std::vector<std::string>>> checked;
    struct Timing {
        std::string function, variant, reference;
        double ns, reference_ns;
    };
    std::vector<Timing> timings;
};

// The object is built on the first call, so no order of static initialisation matters.
Run& state() {
    static Run r;
    return r;
}

// A value changes unit only at the threshold, before rounding: 1500 ns prints as "1.50 us", while
// 999.96 ns still prints as "1000.0 ns".
std::string pretty_time(double ns) {
    if (ns >= 1e6) return format("%.2f ms", ns / 1e6);
    if (ns >= 1e3) return format("%.2f us", ns / 1e3);
    return format("%.1f ns", ns);
}

// Returns 2 so that main can return the call directly; a request for help ignores the value and
// exits with 0.
int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--bench] [--list] [--seed N] [PATTERN]\n", program);
    return 2;
}

}  // namespace

const platform::CpuFeatures& cpu() { return state().cpu; }
unsigned seed() { return state().seed; }
bool benchmarking() { return state().bench; }
bool listing() { return state().list; }

bool wanted(const std::string& function) {
    const std::string& p = state().pattern;
    if (p.empty()) return true;
    // With flags 0 a star also matches a slash, so "colour*" finds "colour/pack_yuy2". A glob must
    // match the whole name, while the plain text "yuy2" may lie anywhere in it.
    if (p.find_first_of("*?[") != std::string::npos) return fnmatch(p.c_str(), function.c_str(), 0) == 0;
    return function.find(p) != std::string::npos;
}

std::string format(const char* fmt, ...) {
    va_list a, b;
    va_start(a, fmt);
    // The first vsnprintf uses up its argument list, so the second pass needs a copy taken
    // beforehand.
    va_copy(b, a);
    const int n = std::vsnprintf(nullptr, 0, fmt, a);
    va_end(a);
    std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The size passed counts the terminator, which lands on the string's own closing null. A
    // negative length from the first pass skips this and leaves an empty string.
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, b);
    va_end(b);
    return s;
}

Check::Check(const std::string& function, const std::string& variant) : function_(function), variant_(variant) {
    // The same input for every variant of a function: the run's seed and the
    // function's name.
    std::uint64_t h = 1469598103934665603ull;
    // The cast keeps characters above 127 from being sign-extended, and the product wraps modulo
    // 2^64.
    for (const char ch : function) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
    // Multiplying by an odd constant is reversible modulo 2^64, so two different run seeds never
    // give one function the same generator seed.
    rng_.seed(h ^ (std::uint64_t{state().seed} * 0x9E3779B97F4A7C15ull));
}

// Recording here means that a check body may return early at any point and its variant is still
// counted, exactly once.
Check::~Check() { record_check(function_, variant_, !failed_); }

// Only the first failure of a variant is printed; later calls do nothing.
void Check::fail(const std::string& what, const std::string& where, const std::string& got, const std::string& want) {
    if (failed_) return;
    failed_ = true;
    std::printf("FAILED %s %s (seed %u): %s: first difference at %s: %s, the twin gives %s\n", function_.c_str(),
                variant_.c_str(), state().seed, what.c_str(), where.c_str(), got.c_str(), want.c_str());
    // Flushed at once, so the message is not lost if a later kernel crashes the process.
    std::fflush(stdout);
}

// The constant kinds draw nothing from the generator. The others take one 64-bit draw for each 8
// bytes or part of 8: for n = 10 the second draw supplies bytes 8 and 9 and its rest is dropped.
void Check::fill(std::uint8_t* p, std::size_t n, int kind) {
    if (kind == 2 || kind == 3) {
        std::memset(p, kind == 2 ? 255 : 0, n);
        return;
    }
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t r = rng_();
        for (std::size_t j = i; j < i + 8 && j < n; ++j, r >>= 8)
            p[j] = static_cast<std::uint8_t>(kind == 0 ? r : (r & 1) * 255);
    }
}

const char* Check::fill_name(int kind) {
    static const char* const names[4] = {"random", "0 and 255 mixed", "all 255", "all 0"};
    return names[kind & 3];
}

// Turns a buffer index into coordinates relative to the area of interest. With stride 64, rows 2
// and columns 8, index 200 is row 200 / 64 - 2 = 1, column 200 % 64 - 8 = 0. Negative coordinates
// mean a difference above or left of the area. The stride must not be zero.
std::function<std::string(std::size_t)> plane_position(int stride, int rows, int columns) {
    return [stride, rows, columns](std::size_t i) {
        return format("row %d, column %d (stride %d)", static_cast<int>(i / static_cast<std::size_t>(stride)) - rows,
                      static_cast<int>(i % static_cast<std::size_t>(stride)) - columns, stride);
    };
}

// The empty list keeps a function in the report even when no variant of it can run here.
void record_function(const std::string& function) { state().checked.push_back({function, {}}); }

void record_check(const std::string& function, const std::string& variant, bool passed) {
    Run& r = state();
    (passed ? r.passed : r.failed) += 1;
    // Results arrive grouped by function, so only the last entry is compared; a different name
    // opens a new one.
    if (r.checked.empty() || r.checked.back().first != function) r.checked.push_back({function, {}});
    r.checked.back().second.push_back(passed ? variant : variant + " FAILED");
}

void record_listing(const std::string& function, const std::string& line) {
    std::printf("%-34s %s\n", function.c_str(), line.c_str());
}

void record_timing(const std::string& function, const std::string& variant, double ns, const std::string& reference,
                   double reference_ns) {
    // The fields follow the order in Timing, which has the reference's name before both times,
    // unlike the parameters.
    state().timings.push_back({function, variant, reference, ns, reference_ns});
}

std::vector<double> time_per_call(const std::vector<std::function<void(std::size_t)>>& calls) {
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
    // Calls per sample: enough for about 4 ms each, after a warm-up.
    std::vector<std::size_t> counts(calls.size());
    for (std::size_t k = 0; k < calls.size(); ++k) {
        std::size_t n = 1;
        for (;;) {
            const auto t0 = clock::now();
            calls[k](n);
            const double t = seconds(clock::now() - t0);
            // The count grows fourfold until a run lasts 1 ms. The cap of 2^30 calls ends the loop
            // even for a call too short to measure.
            if (t >= 1e-3 || n >= (std::size_t{1} << 30)) {
                // Scales the count to 4 ms: 1024 calls in 1.6 ms give 2560. The floor on t avoids
                // a division by zero, and the minimum of 1 serves slow calls, where one call of 20
                // ms would give 0.
                counts[k] = std::max<std::size_t>(
                    1, static_cast<std::size_t>(static_cast<double>(n) * 4e-3 / std::max(t, 1e-9)));
                break;
            }
            n *= 4;
        }
    }
    // Samples taken in turn, so that a change of the machine's pace falls on
    // all alike; the median of each.
    constexpr int samples = 9;
    std::vector<std::vector<double>> ns(calls.size());
    for (int s = 0; s < samples; ++s)
        for (std::size_t k = 0; k < calls.size(); ++k) {
            const auto t0 = clock::now();
            calls[k](counts[k]);
            ns[k].push_back(seconds(clock::now() - t0) * 1e9 / static_cast<double>(counts[k]));
        }
    std::vector<double> median;
    for (auto& v : ns) {
        std::sort(v.begin(), v.end());
        // With nine samples this is the fifth smallest, so a few disturbed ones don't move the
        // result.
        median.push_back(v[v.size() / 2]);
    }
    return median;
}

}  // namespace checkasm

int main(int argc, char** argv) {
    using namespace checkasm;
    Run& r = state();
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--bench") r.bench = true;
        else if (a == "--list") r.list = true;
        else if (a == "--seed" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(argv[++i], &end, 10);
            // Rejects trailing characters such as "12x", and values that the narrowing to 32 bits
            // below would change.
            if (!end || *end || v > 0xFFFFFFFFul) return usage(argv[0]);
            r.seed = static_cast<unsigned>(v);
        } else if (a == "-h" || a == "--help") {
            usage(argv[0]);
            return 0;
        } else if (!a.empty() && a[0] != '-' && r.pattern.empty()) r.pattern = a;
        else return usage(argv[0]);
    }
    // Must come before the families run: they read cpu() when they declare their variants.
    r.cpu = platform::probe_cpu();
    const platform::CpuFeatures& c = r.cpu;
    if (!r.list)
        std::printf("checkasm: seed %u; processor:%s%s%s%s%s\n", r.seed, c.mmx ? " mmx" : "",
                    c.sse_mmx ? " sse_mmx" : "", c.sse2 ? " sse2" : "", c.avx2 ? " avx2" : "",
                    c.x86 ? "" : " (not x86: the twins only)");

    check_idct();
    check_video();
    check_colour();
    check_resample();
    check_normalize();
    check_ac3();
    check_bitstream();
    if (r.bench || r.list) bench_picture();
    // Leaves before the test for an empty run, since a listing records neither checks nor timings.
    if (r.list) return 0;

    if (r.checked.empty() && r.timings.empty()) {
        std::fprintf(stderr, "checkasm: no function to check matches '%s'\n", r.pattern.c_str());
        return 2;
    }
    for (const auto& [function, variants] : r.checked) {
        std::string line;
        for (const std::string& v : variants) line += " " + v;
        std::printf("%-34s%s\n", function.c_str(),
                    line.empty() ? " (only the twin in this build or on this processor)" : line.c_str());
    }
    if (r.bench && !r.timings.empty()) {
        std::printf("\n| kernel | variant | time per call | twin | twin time | speedup over twin |\n");
        std::printf("| --- | --- | ---: | --- | ---: | ---: |\n");
        // The speedup is the twin's time over the variant's: 100 ns against 25 ns prints 4.00x,
        // and a value below 1 means slower than the twin.
        for (const Run::Timing& t : r.timings)
            std::printf("| %s | %s | %s | %s | %s | %.2fx |\n", t.function.c_str(), t.variant.c_str(),
                        pretty_time(t.ns).c_str(), t.reference.c_str(), pretty_time(t.reference_ns).c_str(),
                        t.reference_ns / t.ns);
    }
    std::fflush(stdout);
    // In a bench run the totals go to stderr, which keeps them out of the table when stdout is
    // redirected.
    std::fprintf(r.bench ? stderr : stdout, "checkasm: %d passed, %d failed\n", r.passed, r.failed);
    return r.failed ? 1 : 0;
}
