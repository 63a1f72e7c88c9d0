// kestrel_checkasm: every packed kernel against the portable twin it must
// equal, byte for byte, on random and extreme input; and, with --bench, the
// time of each against its twin's.
//
// A family's check function (one per source file, listed in checkasm.cpp)
// declares each kernel function as a Function: the reference it is held to
// (the portable twin, the separate steps a fused twin stands for, or a plain
// form of the definition) and the variants the build has, with whether this
// processor runs them. It then drives every
// variant to check through a Check, which seeds its generator from the run's
// seed and the function's name (the same input for every variant), and
// compares outputs; the first difference fails the check and names the
// function, the variant, the seed and the position.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu.h"

namespace checkasm {

// The processor probe the variants are run by.
const platform::CpuFeatures& cpu();

// Whether the run asked for this function (the pattern on the command line).
bool wanted(const std::string& function);
bool benchmarking();
bool listing();
unsigned seed();

// printf into a std::string, for the descriptions of inputs and positions.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Bookkeeping of the run (checkasm.cpp).
void record_function(const std::string& function);
void record_check(const std::string& function, const std::string& variant, bool passed);
void record_listing(const std::string& function, const std::string& line);
// One measured call: ns per call of an entry of a function, and of its reference.
void record_timing(const std::string& function, const std::string& variant, double ns, const std::string& reference,
                   double reference_ns);
// Runs `calls(n)` (n calls of one implementation) for each of the given
// implementations in turn, several times, and returns each one's median time
// per call in ns.
std::vector<double> time_per_call(const std::vector<std::function<void(std::size_t)>>& calls);

// Keeps the compiler from seeing through a function pointer or past a call.
template <class T>
inline T opaque(T v) {
    asm volatile("" : "+r"(v));
    return v;
}
inline void clobber() { asm volatile("" ::: "memory"); }

// One variant's check: the generator for its input and the comparison.
class Check {
public:
    Check(const std::string& function, const std::string& variant);
    ~Check();
    Check(const Check&) = delete;
    Check& operator=(const Check&) = delete;

    std::mt19937_64& rng() { return rng_; }
    // Uniform in [lo, hi].
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool failed() const { return failed_; }
    // Bytes of one kind: 0 random, 1 0 and 255 mixed, 2 all 255, 3 all 0.
    void fill(std::uint8_t* p, std::size_t n, int kind);
    void fill(std::vector<std::uint8_t>& v, int kind) { fill(v.data(), v.size(), kind); }
    static const char* fill_name(int kind);

    // want[0, n) against got[0, n). On the first difference the check fails;
    // `what` describes the input, `where` the position of an index (by
    // default "element i"). True when they are the same.
    template <class T>
    bool same(const T* want, const T* got, std::size_t n, const std::function<std::string()>& what,
              const std::function<std::string(std::size_t)>& where = {}) {
        if (failed_) return false;
        if (std::memcmp(want, got, n * sizeof(T)) == 0) return true;
        std::size_t i = 0;
        while (std::memcmp(want + i, got + i, sizeof(T)) == 0) ++i;
        fail(what(), where ? where(i) : format("element %zu", i), show(got[i]), show(want[i]));
        return false;
    }
    template <class V>
    bool same(const V& want, const V& got, const std::function<std::string()>& what,
              const std::function<std::string(std::size_t)>& where = {}) {
        if (want.size() != got.size()) {
            fail(what(), "size", format("%zu", got.size()), format("%zu", want.size()));
            return false;
        }
        return same(want.data(), got.data(), want.size(), what, where);
    }
    // A failure of another kind (a result that is not a buffer).
    void fail(const std::string& what, const std::string& where, const std::string& got, const std::string& want);

private:
    static std::string show(std::uint8_t v) { return format("%u", v); }
    static std::string show(std::int16_t v) { return format("%d", v); }
    static std::string show(std::size_t v) { return format("%zu", v); }
    static std::string show(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return format("%.17g (0x%016llx)", v, static_cast<unsigned long long>(bits));
    }

    std::string function_, variant_;
    std::mt19937_64 rng_;
    bool failed_ = false;
};

// Position in a plane of the given stride whose area of interest starts
// `rows` rows and `columns` columns in.
std::function<std::string(std::size_t)> plane_position(int stride, int rows = 0, int columns = 0);

// A kernel function: the reference and the variants of this build.
template <class F>
class Function {
public:
    struct Entry {
        std::string name;
        F fn;
        bool runs;     // this processor runs it
        bool checked;  // held to the reference (else timed only, for scale)
    };

    Function(std::string name, std::string reference_name, F reference)
        : name_(std::move(name)), reference_{std::move(reference_name), reference, true, false} {}

    // A variant held to the reference; null where the build has none.
    Function& variant(const std::string& name, F fn, bool runs = true) {
        entries_.push_back({name, fn, runs, true});
        return *this;
    }
    // Another implementation timed beside them, not checked (a different
    // arithmetic, or the parts of a variant alone).
    Function& for_scale(const std::string& name, F fn, bool runs = true) {
        entries_.push_back({name, fn, runs, false});
        return *this;
    }

    // Times every implementation against this one (a variant's name)
    // instead of the reference, which is then timed as a row of its own:
    // where the reference is a plain form of the definition, not the twin.
    Function& timed_against(const std::string& twin) {
        twin_ = twin;
        return *this;
    }

    const std::string& name() const { return name_; }
    bool wanted() const { return checkasm::wanted(name_); }
    F reference() const { return reference_.fn; }

    // The variants to check: built, run here, and not the same function as
    // the reference or as a variant before them (e.g. the SSE2 forms an AVX2
    // table shares).
    std::vector<Entry> to_check() const {
        std::vector<Entry> out;
        for (const Entry& e : entries_)
            if (e.checked && usable(e, out)) out.push_back(e);
        return out;
    }

    // Runs check(entry, Check&) for every variant to check; in a listing,
    // names the implementations instead.
    template <class CheckFn>
    void check(CheckFn&& check) const {
        if (!wanted()) return;
        if (listing()) {
            list();
            return;
        }
        if (std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.checked; }))
            record_function(name_);
        for (const Entry& e : to_check()) {
            Check c(name_, e.name);
            check(e, c);
        }
    }

    // In a bench run, times call(fn, i) (one call, the i-th of a run) for the
    // reference and every implementation.
    template <class CallFn>
    void bench(CallFn&& call) const {
        if (!wanted() || listing() || !benchmarking()) return;
        std::vector<Entry> timed;
        for (const Entry& e : entries_)
            if (usable(e, timed)) timed.push_back(e);
        auto run = [&call](F f) {
            return [&call, f](std::size_t n) {
                const F fn = opaque(f);
                for (std::size_t i = 0; i < n; ++i) {
                    call(fn, i);
                    clobber();
                }
            };
        };
        std::vector<std::function<void(std::size_t)>> calls = {run(reference_.fn)};
        for (const Entry& e : timed) calls.push_back(run(e.fn));
        const std::vector<double> ns = time_per_call(calls);
        std::size_t twin = 0;  // the denominator: the reference, or the entry named by timed_against
        for (std::size_t k = 0; k < timed.size(); ++k)
            if (timed[k].name == twin_) twin = k + 1;
        const std::string& twin_name = twin ? timed[twin - 1].name : reference_.name;
        if (twin) record_timing(name_, reference_.name, ns[0], twin_name, ns[twin]);
        for (std::size_t k = 0; k < timed.size(); ++k)
            if (k + 1 != twin) record_timing(name_, timed[k].name, ns[k + 1], twin_name, ns[twin]);
    }

    template <class CheckFn, class CallFn>
    void run(CheckFn&& check_fn, CallFn&& call) const {
        check(check_fn);
        bench(call);
    }

private:
    bool usable(const Entry& e, const std::vector<Entry>& before) const {
        if (!e.fn || !e.runs || e.fn == reference_.fn) return false;
        for (const Entry& b : before)
            if (b.fn == e.fn) return false;
        return true;
    }

    void list() const {
        std::string line = reference_.name + " (reference)";
        std::vector<Entry> seen;
        for (const Entry& e : entries_) {
            line += "  " + e.name;
            const auto same = std::find_if(seen.begin(), seen.end(), [&](const Entry& b) { return b.fn == e.fn; });
            if (!e.fn) line += " (not built)";
            else if (!e.runs) line += " (not on this processor)";
            else if (e.fn == reference_.fn) line += " (is " + reference_.name + ")";
            else if (same != seen.end()) line += " (is " + same->name + ")";
            else if (!e.checked) line += " (timed only)";
            if (usable(e, seen)) seen.push_back(e);
        }
        record_listing(name_, line);
    }

    std::string name_;
    Entry reference_;
    std::vector<Entry> entries_;
    std::string twin_;
};

// The families (one source file each).
void check_idct();
void check_video();
void check_colour();
void check_resample();
void check_normalize();
void check_ac3();
void check_bitstream();
void bench_picture();  // bench only: a whole picture of a fixture

}  // namespace checkasm
