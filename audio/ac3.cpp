// AC-3 frame assembly, bit-stream parsing, exponents, bit allocation,
// mantissas, coupling, rematrixing and the stereo mix (A/52 sections 5-7).
// Damaged frames are ordinary input: every index taken from the stream is
// bounded before use, and the bit reader never leaves the frame buffer.
#include "audio/ac3.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/ac3_kernels.h"
#include "audio/ac3_tables.h"
#include "audio/capture.h"
#include "engine/info.h"
#include "engine/settings.h"
#include "engine/worker.h"

// Turns an AC-3 byte stream, cut at arbitrary points, into interleaved 16-bit stereo in
// ac3_pcm_buffer. ac3_decode hands bytes to assemble, which feeds step from the replay buffer or
// the new data; step finds and checks a frame, decode_frame runs six decode_block calls, and each
// ends in mix_block writing its part of ac3.output. Only a whole decoded frame is then appended by
// emit. Partial frames, filter history, overlap and the previous block's parameters stay in ac3
// between calls, so frames must pass in order. ac3_reset has to run first, because it builds the
// tables and gains read here.
Ac3Decoder ac3;
Ac3Ungroup ac3_ungroup;
std::uint8_t ac3_pcm_buffer[AC3_PCM_BUFFER_BYTES];

namespace {

using namespace ac3_tables;

// Indexed by acmod. Mode 0 is two independent channels, hence 2; the LFE channel is not counted
// because it has its own row, AC3_LFE.
constexpr int NFCHANS[8] = {2, 1, 2, 3, 3, 4, 4, 5};

// ---- Tables built at reset -----------------------------------------------

std::int16_t level(int numerator, int denominator) {
    // The fraction must lie strictly inside -1..1 to fit 16 bits. For example level(-4, 5) is
    // -26214.4, stored as -26214.
    return static_cast<std::int16_t>(std::lrint(32768.0 * numerator / denominator));
}

void build_ungroup_tables() {
    Ac3Ungroup& ungroup = ac3_ungroup;
    // A code is three base-5 digits, most significant first. Code 38 is 1, 2, 3: exponent deltas
    // -1, 0, 1 and five-level mantissas -2/5, 0, 2/5, stored as -13107, 0, 13107.
    for (int c = 0; c < 125; ++c) {
        ungroup.exp[c][0] = static_cast<std::int8_t>(c / 25 - 2);
        ungroup.exp[c][1] = static_cast<std::int8_t>(c % 25 / 5 - 2);
        ungroup.exp[c][2] = static_cast<std::int8_t>(c % 5 - 2);
        ungroup.q5[c][0] = level(2 * (c / 25) - 4, 5);
        ungroup.q5[c][1] = level(2 * (c % 25 / 5) - 4, 5);
        ungroup.q5[c][2] = level(2 * (c % 5) - 4, 5);
    }
    // Three base-3 digits. Code 14 is 1, 1, 2 and gives 0, 0 and 2/3, the last stored as 21845.
    for (int c = 0; c < 27; ++c) {
        ungroup.q3[c][0] = level(2 * (c / 9) - 2, 3);
        ungroup.q3[c][1] = level(2 * (c % 9 / 3) - 2, 3);
        ungroup.q3[c][2] = level(2 * (c % 3) - 2, 3);
    }
    for (int c = 0; c < 121; ++c) {
        ungroup.q11[c][0] = level(2 * (c / 11) - 10, 11);
        ungroup.q11[c][1] = level(2 * (c % 11) - 10, 11);
    }
    for (int c = 0; c < 7; ++c) ungroup.q7[c] = level(2 * c - 6, 7);
    for (int c = 0; c < 15; ++c) ungroup.q15[c] = level(2 * c - 14, 15);
    // Undoes the 32768 scaling of a mantissa and applies its exponent in one multiplication. The
    // 25 entries are why exponents above 24 are refused when they are decoded.
    for (int e = 0; e < 25; ++e) ungroup.scale[e] = std::ldexp(1.0, -(15 + e));
    // r * sqrt(2) (as 1.4142277291177099) truncated, less 23170: -23170..23170.
    for (int r = 0; r < 32768; ++r)
        ungroup.dither[r] = static_cast<std::int16_t>(static_cast<int>(r * 1.4142277291177099) - 23170);
}

// Only read between resets.
const Ac3Ungroup& ungroup = ac3_ungroup;

// ---- CRC -----------------------------------------------------------------

// Eight bytes a step: t[k][x] is the remainder of byte x followed by k zero
// bytes, so the remainders of the eight bytes of a step are looked up apart
// and combined.
struct CrcTable {
    std::uint16_t t[8][256];
    constexpr CrcTable() : t() {
        for (int i = 0; i < 256; ++i) {
            // Divides one byte by the CRC polynomial, top bit first. Byte 1 shifts up to 0x8000
            // after seven steps and the eighth folds in the polynomial, so t[0][1] is 0x8005.
            std::uint16_t c = static_cast<std::uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
            t[0][i] = c;
        }
        // Appending one more zero byte shifts the previous remainder by eight bits; the byte
        // pushed out of the top is folded back through t[0].
        for (int k = 1; k < 8; ++k)
            for (int i = 0; i < 256; ++i)
                t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
    }
};
constexpr CrcTable crc_table;

// ---- Bit reader over the frame buffer ----------------------------------

struct Reader {
    const std::uint8_t* buf;
    std::int64_t pos;  // in bits from the byte after the sync word

    // Returns the next n bits, first bit most significant. n must be 1 to 32, since 0 would shift
    // by 64. At pos 29 with n 3 it loads from byte 3, drops 5 bits and keeps the next three. The
    // load takes eight bytes even at the last offset allowed, so the array needs that much room
    // after AC3_FRAME_BUFFER_BYTES.
    std::uint32_t get(int n) {
        // Past the buffer the reader delivers zeros; the frame is then
        // rejected by the length check at the end of the block.
        const std::int64_t byte = pos >> 3;
        std::uint64_t w = 0;
        if (byte <= AC3_FRAME_BUFFER_BYTES) {
            std::memcpy(&w, buf + byte, 8);
            w = __builtin_bswap64(w);  // the stream is big-endian
        }
        const std::uint32_t v = static_cast<std::uint32_t>((w << (pos & 7)) >> (64 - n));
        // The position moves on even past the end, which is how decode_block can later tell that a
        // block overran its frame.
        pos += n;
        return v;
    }
    int sget(int n) {  // two's complement
        const std::uint32_t v = get(n);
        // Moves the field's sign bit to bit 31 and shifts back down. With n 5 the code 16 becomes
        // -16.
        return static_cast<int>(v << (32 - n)) >> (32 - n);
    }
    void skip(int n) { pos += n; }
};

// ---- Dither ----------------------------------------------------------------

// The dither generator: one level a step from the 32-bit state.
inline int dither_step(std::uint32_t& state) {
    // The unsigned arithmetic wraps modulo 2^32. The index comes from bits 16 to 30 because the
    // low bits of such a generator repeat with short periods. From state 0 the next state is
    // 2531011, index 38, level -23117.
    state = state * 214013u + 2531011u;
    return ungroup.dither[(state >> 16) & 0x7FFF];
}

// ---- Bit-stream information ------------------------------------------------

void parse_bsi(Reader& r) {
    // The reads must stay in stream order, as each one moves the position for the next. A field
    // the frame does not send keeps its old value, so its flag or acmod has to be checked before
    // it is used.
    Ac3BitStreamInfo& b = ac3.bsi;
    b.bsid = static_cast<int>(r.get(5));
    b.bsmod = static_cast<int>(r.get(3));
    b.acmod = static_cast<int>(r.get(3));
    // True for modes 3, 5 and 7, the ones with a centre beside left and right. These are also the
    // modes where mix_block applies clev, so a level left from an older frame is not used.
    if ((b.acmod & 1) && b.acmod != 1) b.cmixlev = static_cast<int>(r.get(2));
    if (b.acmod & 4) b.surmixlev = static_cast<int>(r.get(2));
    if (b.acmod == 2) b.dsurmod = static_cast<int>(r.get(2));
    b.lfeon = static_cast<int>(r.get(1));
    b.dialnorm = static_cast<int>(r.get(5));
    if ((b.compre = static_cast<int>(r.get(1)))) b.compr = static_cast<int>(r.get(8));
    if ((b.langcode = static_cast<int>(r.get(1)))) b.langcod = static_cast<int>(r.get(8));
    if ((b.audprodie = static_cast<int>(r.get(1)))) {
        b.mixlevel = static_cast<int>(r.get(5));
        b.roomtyp = static_cast<int>(r.get(2));
    }
    if (b.acmod == 0) {
        b.dialnorm2 = static_cast<int>(r.get(5));
        if ((b.compr2e = static_cast<int>(r.get(1)))) b.compr2 = static_cast<int>(r.get(8));
        if ((b.langcod2e = static_cast<int>(r.get(1)))) b.langcod2 = static_cast<int>(r.get(8));
        if ((b.audprodi2e = static_cast<int>(r.get(1)))) {
            b.mixlevel2 = static_cast<int>(r.get(5));
            b.roomtyp2 = static_cast<int>(r.get(2));
        }
    }
    b.copyrightb = static_cast<int>(r.get(1));
    b.origbs = static_cast<int>(r.get(1));
    // For bsid 6 these are the extended fields of the same sizes.
    if ((b.timecod1e = static_cast<int>(r.get(1)))) b.timecod1 = static_cast<int>(r.get(14));
    if ((b.timecod2e = static_cast<int>(r.get(1)))) b.timecod2 = static_cast<int>(r.get(14));
    if ((b.addbsie = static_cast<int>(r.get(1)))) {
        b.addbsil = static_cast<int>(r.get(6));
        // addbsil is the length less one: a value of 5 skips 6 bytes, and the largest, 63, skips
        // 64.
        r.skip((b.addbsil + 1) * 8);
    }
    b.nfchans = NFCHANS[b.acmod];
}

// ---- Exponents -------------------------------------------------------------

// Decodes ngrps 7-bit groups of exponent deltas from `absexp` into out[].
// False on a group above 124 or an exponent outside 0-24.
template <int GRPSIZE>
bool decode_exponent_groups(Reader& r, int ngrps, int absexp, std::uint8_t* out) {
    Reader lr = r;  // a copy the loop can keep in registers
    int prev = absexp;
    bool ok = true;
    for (int g = 0; g < ngrps && ok; ++g) {
        const std::uint32_t code = lr.get(7);
        // Seven bits can hold 125 to 127, but the table has rows only for 0 to 124.
        if (code > 124) {
            ok = false;
            break;
        }
        for (int j = 0; j < 3; ++j) {
            prev += ungroup.exp[code][j];
            // Checked after every delta, before the value is stored, so each exponent written here
            // can index ungroup.scale.
            if (prev < 0 || prev > 24) {
                ok = false;
                break;
            }
            if constexpr (GRPSIZE == 4) {
                // The multiplication copies the byte into all four places, 5 becoming 0x05050505.
                // No carry crosses between bytes because prev is at most 24.
                const std::uint32_t four = static_cast<std::uint32_t>(prev) * 0x01010101u;
                std::memcpy(out, &four, 4);
            } else {
                for (int s = 0; s < GRPSIZE; ++s) out[s] = static_cast<std::uint8_t>(prev);
            }
            out += GRPSIZE;
        }
    }
    r = lr;
    return ok;
}

// Strategies 1, 2 and 3 repeat each exponent over 1, 2 and 4 bins. Strategy 0 means reuse and must
// not reach this call, where it would be taken as 3. The groups fill 3 * ngrps * repeat bytes,
// which can run a few bins past the channel's end.
bool decode_exponents(Reader& r, int expstr, int ngrps, int absexp, std::uint8_t* out) {
    return expstr == 1 ? decode_exponent_groups<1>(r, ngrps, absexp, out)
        : expstr == 2  ? decode_exponent_groups<2>(r, ngrps, absexp, out)
                       : decode_exponent_groups<4>(r, ngrps, absexp, out);
}

void parse_delta(Reader& r, Ac3Delta& d) {
    // The count is sent less one, so there are one to eight segments.
    d.deltnseg = static_cast<int>(r.get(3));
    for (int s = 0; s <= d.deltnseg; ++s) {
        d.deltoffst[s] = static_cast<std::uint8_t>(r.get(5));
        d.deltlen[s] = static_cast<std::uint8_t>(r.get(4));
        d.deltba[s] = static_cast<std::uint8_t>(r.get(3));
    }
}

// ---- Mantissas ---------------------------------------------------------------

// Grouped mantissas are shared across channels in stream order: the levels
// of a group still to come, and how many.
struct Groups {
    // v1, v2 and v4 serve pointers 1, 2 and 4, and point into the rows of ac3_ungroup. One object
    // must go through all channels of a block, because a group begun in one channel is finished in
    // the next that uses the same pointer.
    const double* v1 = nullptr;
    const double* v2 = nullptr;
    const double* v4 = nullptr;
    int n1 = 0, n2 = 0, n4 = 0;
};

// Mantissa of bap 1-15 as a 16-bit fraction of 32768. A code outside its
// quantizer sets the error flag.
__attribute__((always_inline)) inline double mantissa(Reader& r, Groups& g, int bap) {
    // A grouped code is read only when its group is used up: for pointer 1 the first call takes 5
    // bits and the next two take none. After a bad code the group stays empty and 0 is returned;
    // decoding goes on until decode_block tests the flag. Pointer 0 must be handled by the caller.
    switch (bap) {
        case 1:
            if (g.n1 == 0) {
                const std::uint32_t c = r.get(5);
                if (c > 26) {
                    ac3.error = true;
                    return 0;
                }
                g.v1 = ungroup.q3[c];
                g.n1 = 3;
            }
            --g.n1;
            return *g.v1++;
        case 2:
            if (g.n2 == 0) {
                const std::uint32_t c = r.get(7);
                if (c > 124) {
                    ac3.error = true;
                    return 0;
                }
                g.v2 = ungroup.q5[c];
                g.n2 = 3;
            }
            --g.n2;
            return *g.v2++;
        case 3: {
            const std::uint32_t c = r.get(3);
            if (c > 6) {
                ac3.error = true;
                return 0;
            }
            return ungroup.q7[c];
        }
        case 4:
            if (g.n4 == 0) {
                const std::uint32_t c = r.get(7);
                if (c > 120) {
                    ac3.error = true;
                    return 0;
                }
                g.v4 = ungroup.q11[c];
                g.n4 = 2;
            }
            --g.n4;
            return *g.v4++;
        case 5: {
            const std::uint32_t c = r.get(4);
            if (c > 14) {
                ac3.error = true;
                return 0;
            }
            return ungroup.q15[c];
        }
        default: {
            const int bits = qntztab[bap];
            // Scales every width to the same 16-bit range. A 5-bit mantissa is multiplied by 2048,
            // so -16 becomes -32768.
            return r.sget(bits) * (1 << (16 - bits));
        }
    }
}

// Coefficients of one channel row: bins 0..end-1 from the stream (zero or
// dither where it sends none), the rest zero.
void decode_channel_mantissas(Reader& r, Groups& groups, int row, int end, bool dith) {
    // The pointers with a value no pointer has after the last bin: each run's
    // loop then needs no test of the end.
    constexpr std::uint8_t PAST_END = 0xFF;
    // One entry longer than a row, so the end mark has a place even when end is 256. Working on a
    // copy leaves ac3.bap intact for later blocks that reuse the allocation.
    alignas(32) std::uint8_t bap[257];
    std::memcpy(bap, ac3.bap[row], 256);
    bap[end] = PAST_END;
    const std::uint8_t* exps = ac3.exps[row];
    double* out = ac3.samples[row];
    // Copies the loop can keep in registers.
    Reader lr = r;
    Groups g = groups;
    std::uint32_t dither = ac3.dither;
    const double* scale = ungroup.scale;
    // Runs of one pointer value, each in its own loop.
    int bin = 0;
    for (;;) {
        const int b = bap[bin];
        if (b == 1) {
            do {
                if (g.n1 == 0) {
                    const std::uint32_t c = lr.get(5);
                    if (c > 26) {
                        ac3.error = true;
                        out[bin] = 0.0;
                        // In a do-while loop this jumps to the condition, so bin still advances
                        // and a bad code cannot hold the loop on one bin.
                        continue;
                    }
                    g.v1 = ungroup.q3[c];
                    g.n1 = 3;
                }
                --g.n1;
                out[bin] = *g.v1++ * scale[exps[bin]];
            } while (bap[++bin] == 1);
        } else if (b == 0) {
            if (dith) {
                do {
                    out[bin] = dither_step(dither) * scale[exps[bin]];
                } while (bap[++bin] == 0);
            } else {
                do {
                    out[bin] = 0.0;
                } while (bap[++bin] == 0);
            }
        } else if (b == PAST_END) {
            // This case must be tested before b >= 6, which 0xFF would satisfy too and so index
            // qntztab far out of range.
            break;
        } else if (b >= 6) {
            const int bits = qntztab[b];
            const int step = 1 << (16 - bits);
            do {
                out[bin] = static_cast<double>(lr.sget(bits) * step) * scale[exps[bin]];
            } while (bap[++bin] == b);
        } else {
            do {
                out[bin] = mantissa(lr, g, b) * scale[exps[bin]];
            } while (bap[++bin] == b);
        }
    }
    // The position, the unfinished groups and the dither state go back to the caller, since the
    // next channel carries on from all three.
    r = lr;
    groups = g;
    ac3.dither = dither;
    // Clears what an earlier block left above the channel's end. For a coupled channel the
    // coupling step fills its part of this range afterwards.
    std::memset(out + end, 0, sizeof(double) * static_cast<std::size_t>(256 - end));
}

// ---- Mixing ------------------------------------------------------------------

constexpr double CLEV[4] = {0.2928, 0.2468, 0.2071, 0.2468};
// Code 3 repeats the level of code 1 in both tables, so every 2-bit code has a level. At the
// highest levels a channel sums to 0.4143 + 0.2928 + 0.2928 = 0.9999, which keeps full-scale
// inputs within range before the gain.
constexpr double SLEV[4] = {0.2928, 0.2071, 0.0, 0.2071};

// Values beyond 16 bits saturate, so 40000.0 gives 32767; ties go to the even value in the default
// rounding mode, so 2.5 gives 2.
inline std::int16_t to_pcm(double v) {
    // Clipping first gives the same result as rounding first, and keeps the
    // conversion in range.
    v = v < -32768.0 ? -32768.0 : (v > 32767.0 ? 32767.0 : v);
#if defined(__x86_64__) || defined(__i386__)
    // The conversion instruction rounds as lrint does (the current mode,
    // ties to even) without the call into the maths library.
    return static_cast<std::int16_t>(_mm_cvtsd_si32(_mm_set_sd(v)));
#else
    return static_cast<std::int16_t>(std::lrint(v));  // ties to even
#endif
}

// A second-order recursive low-pass. Its gain for a constant input is 4 * 0.12531781 / (1 -
// 0.77997062 + 0.28124186) = 1. The history lives in ac3 and runs on across blocks and frames, so
// it must be called exactly once per sample, in order.
inline double surround_filter(double x) {
    const double y = 0.12531781 * (x + 2.0 * ac3.x1 + ac3.x2) + 0.77997062 * ac3.y1 - 0.28124186 * ac3.y2;
    ac3.x2 = ac3.x1;
    ac3.x1 = x;
    // The older value is moved before y1 is overwritten; the other order would leave both history
    // values equal.
    ac3.y2 = ac3.y1;
    ac3.y1 = y;
    return y;
}

}  // namespace

// Both channels of a block as PCM, interleaved: the portable form of the
// conversion; the packed forms do the same per value (audio/ac3_x86.cpp).
void ac3_pcm_block_scalar(const double* left, const double* right, double gain, std::int16_t* out) {
    for (int n = 0; n < AC3_BLOCK_SAMPLES; ++n) {
        out[2 * n] = to_pcm(gain * left[n]);
        out[2 * n + 1] = to_pcm(gain * right[n]);
    }
}

// 3/2 without LFE and without the surround-compatible mix: the portable form.
void ac3_mix_3_2_block_scalar(const double* const* rows, double clev, double slev, double gain, std::int16_t* out) {
    const double *l = rows[0], *c = rows[1], *r = rows[2], *ls = rows[3], *rs = rows[4];
    alignas(32) double left[256], right[256];
    for (int n = 0; n < 256; ++n) {
        left[n] = 0.4143 * l[n] + clev * c[n] + slev * ls[n];
        right[n] = 0.4143 * r[n] + clev * c[n] + slev * rs[n];
    }
    ac3_pcm_block_scalar(left, right, gain, out);
}

namespace {

// Expects time samples in ac3.samples, so it has to follow the inverse transforms. Whatever the
// channel mode, it writes 256 stereo pairs at the block's place in ac3.output.
void mix_block(int block) {
    const Ac3BitStreamInfo& b = ac3.bsi;
    // Heavy takes the frame's compr word; a frame without one falls back to
    // dynrng, as the other strengths use it.
    const double range =
        ac3.dr_control == 3 && b.compre ? ac3.range[b.compr & 0xFF] : ac3.dynrng_range[ac3.blk.dynrng & 0xFF];
    // Brings samples of about -1..1 to the 16-bit range: with prescale and range both 1, a sample
    // of 0.5 becomes 16384.
    const double gain = static_cast<double>(audio_capture.prescale_gain) * range * 32768.0;
    std::int16_t* out = ac3.output + block * AC3_BLOCK_SAMPLES * 2;
    const double(*s)[256] = ac3.samples;
    const double clev = CLEV[b.cmixlev & 3];
    const double slev = SLEV[b.surmixlev & 3];
    const bool ds = settings.DS_Downmix != 0;
    const bool lfe = b.lfeon != 0;
    // The two mixed channels, before the gain.
    alignas(32) double left[256], right[256];
    // Pointers rather than fixed arrays let the stereo case convert straight from the rows without
    // a copy.
    const double* l_out = left;
    const double* r_out = right;
    switch (b.acmod) {
        case 0:
        case 1:
            // Row 0 goes to both outputs at -3 dB. In mode 0 the second channel, in row 1, is
            // decoded but not mixed.
            for (int n = 0; n < 256; ++n) left[n] = 0.7071 * s[0][n];
            r_out = left;
            break;
        case 2:
            l_out = s[0];
            r_out = s[1];
            break;
        case 3:
            for (int n = 0; n < 256; ++n) {
                left[n] = 0.4143 * s[0][n] + clev * s[1][n];
                right[n] = 0.4143 * s[2][n] + clev * s[1][n];
            }
            break;
        case 4:
            if (ds) {
                for (int n = 0; n < 256; ++n) {
                    // The filtered surround enters the two outputs with opposite signs, so a
                    // matrix decoder can recover it from their difference. The weights 0.5857 and
                    // 0.4143 add up to 1.
                    const double y = surround_filter(s[2][n]);
                    left[n] = 0.5857 * s[0][n] - 0.4143 * y;
                    right[n] = 0.5857 * s[1][n] + 0.4143 * y;
                }
            } else {
                for (int n = 0; n < 256; ++n) {
                    left[n] = 0.4143 * s[0][n] + slev * s[2][n];
                    right[n] = 0.4143 * s[1][n] + slev * s[2][n];
                }
            }
            break;
        case 5:
            if (ds) {
                for (int n = 0; n < 256; ++n) {
                    const double y = surround_filter(s[3][n]);
                    left[n] = 0.4143 * s[0][n] + 0.2928 * (s[1][n] - y);
                    right[n] = 0.4143 * s[2][n] + 0.2928 * (s[1][n] + y);
                }
            } else {
                for (int n = 0; n < 256; ++n) {
                    // Centre and the single surround are equal in both outputs, so their sum is
                    // formed once.
                    const double c = clev * s[1][n] + slev * s[3][n];
                    left[n] = 0.4143 * s[0][n] + c;
                    right[n] = 0.4143 * s[2][n] + c;
                }
            }
            break;
        case 6:
            if (ds) {
                for (int n = 0; n < 256; ++n) {
                    const double y = surround_filter(s[2][n] + s[3][n]);
                    left[n] = 0.4143 * s[0][n] - 0.2928 * y;
                    right[n] = 0.4143 * s[1][n] + 0.2928 * y;
                }
            } else {
                for (int n = 0; n < 256; ++n) {
                    left[n] = 0.4143 * s[0][n] + slev * s[2][n];
                    right[n] = 0.4143 * s[1][n] + slev * s[3][n];
                }
            }
            break;
        default: {
            const double* l = s[0];
            const double* c = s[1];
            const double* r = s[2];
            const double* ls = s[3];
            const double* rs = s[4];
            const double* f = s[AC3_LFE];
            if (ds) {
                for (int n = 0; n < 256; ++n) {
                    // Both surrounds are folded into one before the filter, which has a single
                    // history. Without LFE the weights sum to 0.3204 + 3 * 0.2265 = 0.9999; with
                    // LFE the sum can pass full scale and the PCM conversion clips it.
                    const double y = surround_filter(ls[n] + rs[n]);
                    const double e = lfe ? f[n] : 0.0;
                    left[n] = 0.3204 * (l[n] + e) + 0.2265 * (c[n] - y);
                    right[n] = 0.3204 * (r[n] + e) + 0.2265 * (c[n] + y);
                }
            } else if (lfe) {
                for (int n = 0; n < 256; ++n) {
                    left[n] = 0.4143 * (l[n] + f[n]) + clev * c[n] + slev * ls[n];
                    right[n] = 0.4143 * (r[n] + f[n]) + clev * c[n] + slev * rs[n];
                }
            } else {
                // The common 3/2 case mixes and converts in one pass.
                const double* rows[5] = {l, c, r, ls, rs};
                ac3_kernels.mix_3_2_block(rows, clev, slev, gain, out);
                return;
            }
            break;
        }
    }
    if (run.prescale) {
        // The peak is taken after the gain but before clipping, so a value of 40000 counts as
        // 40000, where the PCM would show only 32767.
        double peak = ac3.frame_peak;
        for (int n = 0; n < 256; ++n)
            peak = std::max(
                {peak, std::fabs(std::nearbyint(gain * l_out[n])), std::fabs(std::nearbyint(gain * r_out[n]))});
        ac3.frame_peak = peak;
    }
    ac3_kernels.pcm_block(l_out, r_out, gain, out);
}

// ---- Audio block ---------------------------------------------------------------

constexpr int REMAT_BANDS[5] = {13, 25, 37, 61, 253};

// Decodes one block and writes its PCM, or returns false when the frame must be dropped. Every
// read depends on those before it, so the order of the reads is the stream's and cannot change.
// Parameters a block does not send are taken from ac3.blk as the block before left them, which is
// why the blocks must be decoded in sequence.
bool decode_block(Reader& r, int block, std::int64_t frame_bits) {
    Ac3AudioBlock& k = ac3.blk;
    const Ac3BitStreamInfo& bsi = ac3.bsi;
    const int nf = bsi.nfchans;
    const int acmod = bsi.acmod;
    const bool lfeon = bsi.lfeon != 0;

    // 1. Side information and exponents. The rows of coefficients are
    // written whole with the mantissas.
    for (int ch = 0; ch < nf; ++ch) k.blksw[ch] = static_cast<int>(r.get(1));
    for (int ch = 0; ch < nf; ++ch) k.dithflag[ch] = static_cast<int>(r.get(1));
    // A frame that sends no dynrng in block 0 plays at 0 dB; later blocks
    // keep the word of the block before.
    if ((k.dynrnge = static_cast<int>(r.get(1)))) k.dynrng = static_cast<int>(r.get(8));
    else if (block == 0) k.dynrng = 0;
    if (acmod == 0 && (k.dynrng2e = static_cast<int>(r.get(1)))) k.dynrng2 = static_cast<int>(r.get(8));

    // Set when something shared by all rows changes, which forces every row's allocation to be
    // worked out again. Changes to a single row go into dirty instead.
    bool realloc_all = block == 0;
    if ((k.cplstre = static_cast<int>(r.get(1)))) {
        realloc_all = true;
        if ((k.cplinu = static_cast<int>(r.get(1)))) {
            for (int ch = 0; ch < nf; ++ch) k.chincpl[ch] = static_cast<int>(r.get(1));
            if (acmod == 2) k.phsflginu = static_cast<int>(r.get(1));
            k.cplbegf = static_cast<int>(r.get(4));
            k.cplendf = static_cast<int>(r.get(4));
            // With cplbegf 8 and cplendf 10 there are 5 sub-bands, covering bins 133 to 192, 12
            // bins each. The count falls below 1 when the end code is more than two below the
            // begin code; the largest is 18.
            k.ncplsubnd = 3 + k.cplendf - k.cplbegf;
            if (k.ncplsubnd < 1) {
                ac3.error = true;
                return false;
            }
            k.ncplbnd = k.ncplsubnd;
            k.cplbndstrc[0] = 0;
            // A bit of 1 joins the sub-band to the band before it, so the number of bands, and of
            // coordinates to read, drops by one. Sub-band 0 has no bit because it always opens a
            // band.
            for (int s = 1; s < k.ncplsubnd; ++s) {
                k.cplbndstrc[s] = static_cast<int>(r.get(1));
                k.ncplbnd -= k.cplbndstrc[s];
            }
            k.cplstrtmant = k.cplbegf * 12 + 37;
            k.cplendmant = (k.cplendf + 3) * 12 + 37;
        } else {
            for (int ch = 0; ch < nf; ++ch) k.chincpl[ch] = 0;
        }
    }
    const bool cpl = k.cplinu != 0;
    if (cpl) {
        for (int ch = 0; ch < nf; ++ch) {
            if (!k.chincpl[ch]) continue;
            // Without new coordinates the channel keeps those of an earlier block.
            if ((k.cplcoe[ch] = static_cast<int>(r.get(1)))) {
                k.mstrcplco[ch] = static_cast<int>(r.get(2));
                for (int bnd = 0; bnd < k.ncplbnd; ++bnd) {
                    const int e = static_cast<int>(r.get(4));
                    const int m = static_cast<int>(r.get(4));
                    // Exponent 15 has no implied leading one, which allows a coordinate of zero.
                    // Otherwise, with e 2, m 8 and mstrcplco 1, v is 24 / 32 = 0.75 and the
                    // coordinate is 8 * 0.75 / 2^5 = 0.1875.
                    const double v = e == 15 ? m / 16.0 : (m + 16) / 32.0;
                    k.cplco[ch][bnd] = 8.0 * std::ldexp(v, -(e + 3 * k.mstrcplco[ch]));
                }
            }
        }
        if (acmod == 2 && k.phsflginu && (k.cplcoe[0] || k.cplcoe[1])) {
            for (int bnd = 0; bnd < k.ncplbnd; ++bnd) k.phsflg[bnd] = static_cast<int>(r.get(1));
        }
    }
    if (acmod == 2) {
        if ((k.rematstr = static_cast<int>(r.get(1)))) {
            // Only bands that begin below the coupled range have a flag: coupling from bin 37
            // leaves 2, from 49 or 61 leaves 3, and from 73 up all 4. The rematrixing step works
            // out the same count and must stay in agreement.
            const int nrematbd = !cpl || k.cplbegf > 2 ? 4 : (k.cplbegf > 0 ? 3 : 2);
            for (int b = 0; b < nrematbd; ++b) k.rematflg[b] = static_cast<int>(r.get(1));
        }
    }
    if (cpl) k.cplexpstr = static_cast<int>(r.get(2));
    for (int ch = 0; ch < nf; ++ch) k.chexpstr[ch] = static_cast<int>(r.get(2));
    if (lfeon) k.lfeexpstr = static_cast<int>(r.get(1));
    for (int ch = 0; ch < nf; ++ch) {
        // A coupled channel sends no bandwidth, as it ends where coupling starts, and a channel
        // reusing its exponents keeps its old one.
        if (k.chexpstr[ch] != 0 && !(cpl && k.chincpl[ch])) {
            k.chbwcod[ch] = static_cast<int>(r.get(6));
            // Codes above 60 would put the channel's end past bin 253.
            if (k.chbwcod[ch] > 60) {
                ac3.error = true;
                return false;
            }
        }
    }
    // Marks the rows whose own input to the bit allocation changed in this block.
    bool dirty[7] = {};
    if (cpl && k.cplexpstr != 0) {
        k.cplabsexp = static_cast<int>(r.get(4));
        // A group covers 3, 6 or 12 bins for strategies 1, 2 and 3. The coupled range is a
        // multiple of 12 bins, so the division is exact: 60 bins with strategy 2 make 10 groups.
        const int ngrps = (k.cplendmant - k.cplstrtmant) / (3 << (k.cplexpstr - 1));
        // The starting value is sent in 4 bits at half its size and is only a reference: the first
        // delta already gives the exponent of bin cplstrtmant.
        if (!decode_exponents(r, k.cplexpstr, ngrps, k.cplabsexp << 1, ac3.exps[AC3_CPL] + k.cplstrtmant)) {
            ac3.error = true;
            return false;
        }
        dirty[AC3_CPL] = true;
    }
    for (int ch = 0; ch < nf; ++ch) {
        // Worked out in every block, even without new exponents, because coupling can start or
        // stop and move the channel's end.
        k.endmant[ch] = cpl && k.chincpl[ch] ? k.cplstrtmant : 37 + 3 * (k.chbwcod[ch] + 12);
        if (k.chexpstr[ch] == 0) continue;
        const int end = k.endmant[ch];
        const int expstr = k.chexpstr[ch];
        // Counts groups for bins 1 to end - 1, rounding up. With end 136 there are 135 bins: 45
        // groups at strategy 1, 23 at strategy 2 and 12 at strategy 3, where the last group runs
        // past the end.
        const int ngrps = expstr == 1 ? (end - 1) / 3 : expstr == 2 ? (end - 1 + 3) / 6 : (end - 1 + 9) / 12;
        const int absexp = static_cast<int>(r.get(4));
        // For these channels the absolute value is itself the exponent of bin 0, so the groups
        // start at bin 1.
        ac3.exps[ch][0] = static_cast<std::uint8_t>(absexp);
        if (!decode_exponents(r, expstr, ngrps, absexp, ac3.exps[ch] + 1)) {
            ac3.error = true;
            return false;
        }
        k.gainrng[ch] = static_cast<int>(r.get(2));
        dirty[ch] = true;
    }
    // Bin 0 plus two groups of three exponents make the 7 bins of the LFE channel.
    k.endmant[AC3_LFE] = 7;
    if (lfeon && k.lfeexpstr != 0) {
        const int absexp = static_cast<int>(r.get(4));
        ac3.exps[AC3_LFE][0] = static_cast<std::uint8_t>(absexp);
        if (!decode_exponents(r, 1, 2, absexp, ac3.exps[AC3_LFE] + 1)) {
            ac3.error = true;
            return false;
        }
        dirty[AC3_LFE] = true;
    }

    // Bit-allocation side information.
    if (r.get(1)) {  // baie
        realloc_all = true;
        k.sdcycod = static_cast<int>(r.get(2));
        k.fdcycod = static_cast<int>(r.get(2));
        k.sgaincod = static_cast<int>(r.get(2));
        k.dbpbcod = static_cast<int>(r.get(2));
        k.floorcod = static_cast<int>(r.get(3));
    }
    if (r.get(1)) {  // snroffste
        realloc_all = true;
        k.csnroffst = static_cast<int>(r.get(6));
        if (cpl) {
            k.fsnroffst[AC3_CPL] = static_cast<int>(r.get(4));
            k.fgaincod[AC3_CPL] = static_cast<int>(r.get(3));
        }
        for (int ch = 0; ch < nf; ++ch) {
            k.fsnroffst[ch] = static_cast<int>(r.get(4));
            k.fgaincod[ch] = static_cast<int>(r.get(3));
        }
        if (lfeon) {
            k.fsnroffst[AC3_LFE] = static_cast<int>(r.get(4));
            k.fgaincod[AC3_LFE] = static_cast<int>(r.get(3));
        }
    }
    // The flag bit is in the stream only while coupling is in use; the short-circuit keeps it from
    // being read otherwise.
    if (cpl && r.get(1)) {  // cplleake
        dirty[AC3_CPL] = true;
        k.cplfleak = static_cast<int>(r.get(3));
        k.cplsleak = static_cast<int>(r.get(3));
    }
    if (block == 0) {
        // Delta allocation is information of the frame: none unless block 0
        // transmits it.
        for (auto& d : k.delta) d.deltbae = 2;
    }
    if (r.get(1)) {  // deltbaie
        realloc_all = true;
        // All the modes come first in the stream and the segments follow, so these loops cannot be
        // merged. Mode 1 brings new segments, while mode 0 goes on using those already in k.delta.
        if (cpl) k.delta[AC3_CPL].deltbae = static_cast<int>(r.get(2));
        for (int ch = 0; ch < nf; ++ch) k.delta[ch].deltbae = static_cast<int>(r.get(2));
        if (cpl && k.delta[AC3_CPL].deltbae == 1) parse_delta(r, k.delta[AC3_CPL]);
        for (int ch = 0; ch < nf; ++ch)
            if (k.delta[ch].deltbae == 1) parse_delta(r, k.delta[ch]);
    }
    // Up to 511 bytes can be passed over here. A length that leads outside the frame is caught by
    // the position test before the transforms.
    if (r.get(1)) r.skip(static_cast<int>(r.get(9)) * 8);  // skiple, skipl

    // 2. Bit allocation.
    int rows[7];
    int nrows = 0;
    for (int ch = 0; ch < nf; ++ch) rows[nrows++] = ch;
    if (cpl) rows[nrows++] = AC3_CPL;
    if (lfeon) rows[nrows++] = AC3_LFE;
    // When the coarse offset and every fine offset in use are zero, all pointers are zero and no
    // mantissas are sent, so the allocation need not be computed.
    bool all_zero = k.csnroffst == 0;
    for (int i = 0; i < nrows && all_zero; ++i) all_zero = k.fsnroffst[rows[i]] == 0;
    for (int i = 0; i < nrows; ++i) {
        const int row = rows[i];
        // Nothing this row depends on has changed, so its pointers from the block before still
        // hold.
        if (!realloc_all && !dirty[row]) continue;
        const int start = row == AC3_CPL ? k.cplstrtmant : 0;
        const int end = row == AC3_CPL ? k.cplendmant : k.endmant[row];
        if (all_zero) {
            std::memset(ac3.bap[row] + start, 0, static_cast<std::size_t>(end - start));
            continue;
        }
        Ac3BitAllocation p;
        p.fscod = ac3.fscod;
        p.sdcycod = k.sdcycod;
        p.fdcycod = k.fdcycod;
        p.sgaincod = k.sgaincod;
        p.dbpbcod = k.dbpbcod;
        p.floorcod = k.floorcod;
        p.csnroffst = k.csnroffst;
        p.fsnroffst = k.fsnroffst[row];
        p.fgaincod = k.fgaincod[row];
        p.coupling = row == AC3_CPL;
        p.fleak = k.cplfleak;
        p.sleak = k.cplsleak;
        const Ac3Delta& d = k.delta[row];
        // The LFE channel has no delta information in the stream. Other rows get a pointer for
        // modes 0 and 1 only; null leaves the masking curve as computed.
        p.delta = row != AC3_LFE && (d.deltbae == 0 || d.deltbae == 1) ? &d : nullptr;
        ac3_bit_allocation(ac3.exps[row], start, end, p, ac3.bap[row]);
    }

    // Mantissas: channels in order, the coupling channel after the first
    // coupled one, the LFE channel last.
    Groups g;
    // The coupling mantissas appear once in the block, right after the first coupled channel's
    // own, and share its groups. Reading them at another place would put every later mantissa out
    // of step.
    bool got_cpl = false;
    for (int ch = 0; ch < nf; ++ch) {
        decode_channel_mantissas(r, g, ch, k.endmant[ch], k.dithflag[ch] != 0);
        if (cpl && k.chincpl[ch] && !got_cpl) {
            got_cpl = true;
            const std::uint8_t* bap = ac3.bap[AC3_CPL];
            const std::uint8_t* exps = ac3.exps[AC3_CPL];
            for (int bin = k.cplstrtmant; bin < k.cplendmant; ++bin) {
                const int b = bap[bin];
                // Bins without a mantissa stay zero here. Their dither is drawn later for each
                // channel, so coupled channels do not share the same noise.
                ac3.cplcoef[bin] = b ? mantissa(r, g, b) * ungroup.scale[exps[bin]] : 0.0;
            }
        }
    }
    if (lfeon) decode_channel_mantissas(r, g, AC3_LFE, 7, false);
    // Bad mantissa codes only set the flag while the loops run, so this one test covers all
    // channels and the coupling channel.
    if (ac3.error) return false;

    // Coupled channels from the coupling channel and their coordinates.
    if (cpl) {
        const std::uint8_t* bap = ac3.bap[AC3_CPL];
        const std::uint8_t* exps = ac3.exps[AC3_CPL];
        std::uint32_t dither = ac3.dither;  // a copy the loops can keep in a register
        for (int ch = 0; ch < nf; ++ch) {
            if (!k.chincpl[ch]) continue;
            const bool dith = k.dithflag[ch] != 0;
            const bool phase = acmod == 2 && ch == 1 && k.phsflginu;
            double* out = ac3.samples[ch];
            int bnd = -1;
            for (int sb = 0; sb < k.ncplsubnd; ++sb) {
                // Sub-bands joined to the one before keep its coordinate. With cplbndstrc 0, 1, 0,
                // sub-bands 0 and 1 use band 0 and sub-band 2 uses band 1.
                if (sb == 0 || !k.cplbndstrc[sb]) ++bnd;
                double co = k.cplco[ch][bnd];
                if (phase && k.phsflg[bnd]) co = -co;
                const int first = k.cplstrtmant + 12 * sb;
                for (int bin = first; bin < first + 12; ++bin) {
                    if (bap[bin]) out[bin] = ac3.cplcoef[bin] * co;
                    else if (dith) out[bin] = dither_step(dither) * ungroup.scale[exps[bin]] * co;
                    else out[bin] = 0.0;
                }
            }
        }
        ac3.dither = dither;
    }

    // 3. Rematrixing.
    if (acmod == 2) {
        // The coupled range is left out: its bins were built from the coupling channel and were
        // not sent as sum and difference.
        const int limit = cpl ? k.cplstrtmant : 253;
        const int nbands = !cpl || k.cplbegf > 2 ? 4 : (k.cplbegf > 0 ? 3 : 2);
        double* l = ac3.samples[0];
        double* rr = ac3.samples[1];
        for (int b = 0; b < nbands; ++b) {
            if (!k.rematflg[b]) continue;
            const int end = std::min(REMAT_BANDS[b + 1], limit);
            for (int bin = REMAT_BANDS[b]; bin < end; ++bin) {
                // Both inputs are copied first, since the next line overwrites l[bin] while the
                // difference still needs it.
                const double a = l[bin], c = rr[bin];
                l[bin] = a + c;
                rr[bin] = a - c;
            }
        }
    }

    // The block must end inside the frame, before its CRC word.
    if (r.pos > frame_bits) {
        ac3.error = true;
        return false;
    }

    // 4. Inverse transform. The LFE channel is heard only in 3/2.
    for (int ch = 0; ch < nf; ++ch) {
        // Both transforms work on the same overlap row, which carries the tail of one block into
        // the next. They run after the length test, so a block that fails it does not touch the
        // overlap.
        if (k.blksw[ch]) ac3_imdct_256(ac3.samples[ch], ac3.overlap[ch]);
        else ac3_imdct_512(ac3.samples[ch], ac3.overlap[ch]);
    }
    if (lfeon) ac3_imdct_512(ac3.samples[AC3_LFE], ac3.overlap[AC3_LFE]);

    // 5. Mix.
    mix_block(block);
    return true;
}

// Returns true with the frame output filled when the frame decoded.
bool decode_frame() {
    // The error flag belongs to the frame that raised it (a sample-rate code
    // 3, or a value out of range): it is cleared with that frame, so the
    // next intact frame decodes.
    if (ac3.error) {
        info_set_text(INFO_STATUS, "A.E.!");
        ac3.error = false;
        ++ac3.frames_rejected;
        return false;
    }
    // The frame buffer starts after the sync word; 24 bits pass over the first CRC word and the
    // byte with the rate and size codes, which step has already read.
    Reader r{ac3.frame, 24};
    parse_bsi(r);
    // The bits after the sync word, less the closing CRC word. A frame of 768 words gives 1534 * 8
    // - 16 = 12256.
    const std::int64_t frame_bits = static_cast<std::int64_t>(ac3.frame_words * 2 - 2) * 8 - 16;
    for (int block = 0; block < 6; ++block) {
        // One bad block rejects the whole frame. PCM of earlier blocks may already be in
        // ac3.output, but step does not emit it.
        if (!decode_block(r, block, frame_bits)) {
            info_set_text(INFO_STATUS, "A.E.!");
            ac3.error = false;
            ++ac3.frames_rejected;
            return false;
        }
    }
    ++ac3.frames_decoded;
    return true;
}

// Appends one frame of PCM when it fits the buffer.
void emit(const std::int16_t* pcm, int& count) {
    // The comparison leaves room for one whole frame. If it does not fit, count stays as it was
    // and the frame is only counted in frames_no_room.
    if (count >= 0 && count <= AC3_PCM_BUFFER_BYTES - AC3_FRAME_PCM_BYTES) {
        // Native byte order: little-endian on the hosts we build for.
        if (pcm) std::memcpy(ac3_pcm_buffer + count, pcm, AC3_FRAME_PCM_BYTES);
        else std::memset(ac3_pcm_buffer + count, 0, AC3_FRAME_PCM_BYTES);
        count += AC3_FRAME_PCM_BYTES;
    } else {
        ++ac3.frames_no_room;
    }
}

// Frame assembly over bytes from `data`; `count` advances by 6144 for every
// frame (or silence) that fits the PCM buffer. Returns the bytes consumed;
// it stops early with `replay` set to the number of bytes at the start of
// the frame buffer that are to be searched again before any others.
int step(const std::uint8_t* data, int length, int& count, int& replay) {
    // Works in phases held in ac3: hunt for the sync word, collect three header bytes, collect the
    // rest, check and decode, and after a failure collect two more bytes. Since no phase depends
    // on where a call ends, the input may arrive even a byte at a time.
    int i = 0;
    while (i < length) {
        if (ac3.sync != 0x0B77) {
            while (i < length && ac3.sync != 0x0B77) ac3.sync = static_cast<std::uint16_t>((ac3.sync << 8) | data[i++]);
            ac3.collected = 0;
            continue;
        }
        if (ac3.collected < 3) {
            ac3.frame[ac3.collected++] = data[i++];
            if (ac3.collected < 3) continue;
            // The third byte holds the rate code in its top two bits and the size code in the low
            // six: 0x1C is rate code 0 and size code 28.
            const int fscod = ac3.frame[2] >> 6;
            const int frmsizecod = ac3.frame[2] & 0x3F;
            // Rate code 3 gives no size, so the last known one is used. Before any frame has been
            // sized that is 0, and the sync word is treated as false.
            const int words = fscod == 3 ? ac3.frame_words : ac3_frame_words(fscod, frmsizecod);
            if (words == 0) {
                // Not a frame start after all (or no frame size to go on):
                // search again from the byte after the sync word.
                ++ac3.false_syncs;
                // No sync word can form from 0xFFFF and the next byte alone, so the hunt really
                // starts afresh. The three bytes read since the sync word are handed back, because
                // the true start may lie among them.
                ac3.sync = 0xFFFF;
                ac3.collected = 0;
                replay = 3;
                return i;
            }
            if (fscod == 3) {
                // Assembled with the previous size, then dropped by its CRC
                // or by the error path.
                ac3.error = true;
            } else {
                ac3.fscod = fscod;
                ac3.frmsizecod = frmsizecod;
                ac3.sample_rate = fscod == 0 ? 48000 : fscod == 1 ? 44100 : 32000;
            }
            ac3.frame_words = words;
            continue;
        }
        const int need = ac3.frame_words * 2 - 2;
        // After a failed frame two more bytes are wanted, to see whether a sync word follows where
        // the size code says the next frame begins.
        const int want = ac3.dropped ? need + 2 : need;
        const int take = std::min(want - ac3.collected, length - i);
        std::memcpy(ac3.frame + ac3.collected, data + i, static_cast<std::size_t>(take));
        ac3.collected += take;
        i += take;
        // The input has run out. What has been collected stays in ac3.frame, and the next call
        // carries on from there.
        if (ac3.collected < want) break;

        if (ac3.dropped) {
            ac3.dropped = false;
            ac3.collected = 0;
            if (ac3.frame[need] == 0x0B && ac3.frame[need + 1] == 0x77) {
                // The frame was where it claimed to be: its place is kept.
                ++ac3.frames_silenced;
                emit(nullptr, count);
                // The sync word of the next frame has just been consumed as the two extra bytes,
                // so the hunt is skipped. The silence emitted above keeps the timing of the
                // output.
                ac3.sync = 0x0B77;
                continue;
            }
            ac3.sync = 0xFFFF;
            // The size code cannot be relied on, so all bytes since the sync word, the two extra
            // ones included, are searched again.
            replay = need + 2;
            return i;
        }
        // The range includes the stored CRC words, so an intact frame leaves a remainder of zero.
        if (ac3_crc(ac3.frame, need) != 0) {
            info_set_text(INFO_STATUS, "A.E.!");
            ++ac3.frames_crc_failed;
            ac3.error = false;
            // The frame is not given up yet. The next turn of the loop collects the two bytes that
            // decide between silence and a new search.
            ac3.dropped = true;
            continue;
        }
        // mix_block raises this block by block, so it must start at zero for each frame.
        ac3.frame_peak = 0;
        if (!decode_frame()) {
            ac3.dropped = true;
            continue;
        }
        ac3.sync = 0xFFFF;
        ac3.collected = 0;
        ac3.call_peak = std::max(ac3.call_peak, ac3.frame_peak);
        emit(ac3.output, count);
    }
    return i;
}

void assemble(const std::uint8_t* data, int length, int& count) {
    int i = 0;
    for (;;) {
        int replay = 0;
        // Replayed bytes came before anything still in data, so they are used up first. The loop
        // ends because each replay returns fewer bytes than were consumed: the sync word itself is
        // not handed back.
        if (ac3.replay_at < ac3.replay_length) {
            ac3.replay_at += step(ac3.replay + ac3.replay_at, ac3.replay_length - ac3.replay_at, count, replay);
        } else if (i < length) {
            ac3.replay_at = ac3.replay_length = 0;
            i += step(data + i, length - i, count, replay);
        } else {
            break;
        }
        if (replay == 0) continue;
        // The frame's bytes go in front of what is left of the replay. The
        // frame began after the replay's start, so both fit together.
        const int rest = std::min(ac3.replay_length - ac3.replay_at, AC3_FRAME_BUFFER_BYTES - replay);
        // The remainder has to move before the frame's bytes are copied in, or they could
        // overwrite it, and the two ranges may overlap. With 3 bytes to replay and positions 10 to
        // 49 unread, those 40 go to offset 3 and the new length is 43.
        std::memmove(ac3.replay + replay, ac3.replay + ac3.replay_at, static_cast<std::size_t>(rest));
        std::memcpy(ac3.replay, ac3.frame, static_cast<std::size_t>(replay));
        ac3.replay_at = 0;
        ac3.replay_length = replay + rest;
    }
}

// from and to are byte offsets into ac3_pcm_buffer bounding what this call appended; with nothing
// appended the peak is left alone.
void measure_peak(int from, int to) {
    if (to <= from) return;
    if (!(run.prescale || (settings.SRC_Precision == 0 && audio_capture.normalization))) return;
    const int before = audio_capture.audio_peak;
    int peak = before;
    if (run.prescale) {
        // The mix before clipping: its gain then keeps the loudest part
        // unclipped.
        peak = std::max(peak, static_cast<int>(std::min(ac3.call_peak, 2147483647.0)));
    } else {
        for (int p = from; p < to; p += 2) {
            std::int16_t v;
            std::memcpy(&v, ac3_pcm_buffer + p, 2);
            // Held as int because -32768 has no positive counterpart in 16 bits.
            const int a = v < 0 ? -v : v;
            if (a > peak) peak = a;
        }
    }
    audio_capture.audio_peak = peak;
    if (run.prescale && peak > before && peak > settings.Norm_Ratio) {
        char text[32];
        // Norm_Ratio acts as a percentage of full scale here: with 100 and a peak of 40000 the
        // text is 32768 / 40000, shown as 0.82.
        std::snprintf(text, sizeof text, "%.2f", settings.Norm_Ratio * 327.68 / peak);
        info_set_text(INFO_STATUS, text);
    }
}

}  // namespace

// ---- Public ---------------------------------------------------------------------

int ac3_frame_words(int fscod, int frmsizecod) {
    // Returns 0 for codes outside the tables, which step takes as a sign that the sync word was
    // false.
    if (fscod < 0 || fscod > 2 || frmsizecod < 0 || frmsizecod > 37) return 0;
    const int i = frmsizecod >> 1;
    if (fscod == 0) return frame_words_48k[i];
    if (fscod == 2) return frame_words_32k[i];
    // Size codes come in pairs that share a table entry. At 44.1 kHz the odd code of a pair is one
    // word longer.
    return frame_words_44k[i] + (frmsizecod & 1);
}

std::uint16_t ac3_crc(const std::uint8_t* data, int length, std::uint16_t crc) {
    const auto& t = crc_table.t;
    int i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        // The remainder so far enters with the first two bytes.
        w = __builtin_bswap64(w) ^ (static_cast<std::uint64_t>(crc) << 48);
        // Each byte is looked up by how many bytes follow it in the step: the first has seven
        // after it and uses t[7], the last uses t[0].
        crc = static_cast<std::uint16_t>(t[7][w >> 56] ^ t[6][(w >> 48) & 0xFF] ^ t[5][(w >> 40) & 0xFF] ^
                                         t[4][(w >> 32) & 0xFF] ^ t[3][(w >> 24) & 0xFF] ^ t[2][(w >> 16) & 0xFF] ^
                                         t[1][(w >> 8) & 0xFF] ^ t[0][w & 0xFF]);
    }
    // The last one to seven bytes go one at a time, with the same result as the wide step.
    for (; i < length; ++i) crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

namespace {

// baptab over every address the pointer step can form, the clamp to 0..63
// built in: psd lies in 3072 - 255 * 128 .. 3072 for any exponent byte and
// the band's mask value m in floortab's -0x800 .. 0x1FE0 + 0x2F0, so
// (psd - m) >> 5 lies in -1203 .. 160.
struct BapByAddress {
    static constexpr int OFFSET = 1216;
    std::uint8_t bap[OFFSET + 192];
    BapByAddress() {
        for (int a = -OFFSET; a < 192; ++a) bap[a + OFFSET] = baptab[std::clamp(a, 0, 63)];
    }
};

const BapByAddress& bap_by_address() {
    // Built on the first call and shared by all later ones.
    static const BapByAddress table;
    return table;
}

}  // namespace

// Derives bap[start..end-1] from the exponents: power per bin, power per band, excitation, masking
// curve, then pointers. Bins outside the range are not written. The decoder must arrive at exactly
// the encoder's pointers, since they fix the width of every mantissa, so the integer shifts and
// clamps cannot be traded for near equivalents.
void ac3_bit_allocation(const std::uint8_t* exps, int start, int end, const Ac3BitAllocation& p, std::uint8_t* bap) {
    if (end <= start) return;
    const int sdecay = slowdec[p.sdcycod & 3];
    const int fdecay = fastdec[p.fdcycod & 3];
    const int sgain = slowgain[p.sgaincod & 3];
    const int dbknee = dbpbtab[p.dbpbcod & 3];
    const int floor = floortab[p.floorcod & 7];
    const int fgain = fastgain[p.fgaincod & 7];
    // The coarse offset counts from 15, so lower codes give a negative offset. For csnroffst 20
    // and fsnroffst 3 the result is (80 + 3) * 4 = 332.
    const int snroffset = (((p.csnroffst - 15) << 4) + p.fsnroffst) << 2;
    const int fscod = p.fscod < 3 ? p.fscod : 0;

    int psd[256];
    int bndpsd[50];
    int excite[50];
    int mask[50];
#pragma GCC unroll 4
    // A step of one exponent is 128 units: exponent 0 gives 3072 and exponent 24 gives 0.
    for (int bin = start; bin < end; ++bin) psd[bin] = 3072 - (exps[bin] << 7);

    // Integrate the power spectral density over the bands (log-addition).
    {
        int j = start;
        int k = masktab[start];
        int lastbin;
        do {
            // The last band may be cut by the channel's end.
            lastbin = std::min(bndtab[k] + bndsz[k], end);
            bndpsd[k] = psd[j++];
            for (; j < lastbin; ++j) {
                // Adds two powers in the log domain: the larger one plus a correction looked up by
                // half their difference. A difference of 100 uses entry 50, and large differences
                // share entry 255.
                const int c = bndpsd[k] - psd[j];
                const int address = std::min(std::abs(c) >> 1, 255);
                bndpsd[k] = (c >= 0 ? bndpsd[k] : psd[j]) + latab[address];
            }
            ++k;
        } while (end > lastbin);
    }

    // Excitation.
    const int bndstrt = masktab[start];
    const int bndend = masktab[end - 1] + 1;
    // Low-frequency compensation from a band's power b0 and the next one's b1. A rise of exactly
    // 256, two exponent steps, sets it to a fixed value; a fall lets it decay by 64. From band 20
    // on it only decays, by 128 a band.
    auto lowcomp_of = [](int a, int b0, int b1, int bin) {
        if (bin < 7) {
            if (b0 + 256 == b1) return 384;
            if (b0 > b1) return std::max(0, a - 64);
        } else if (bin < 20) {
            if (b0 + 256 == b1) return 320;
            if (b0 > b1) return std::max(0, a - 64);
        } else {
            return std::max(0, a - 128);
        }
        return a;
    };
    int begin;
    int fastleak = 0, slowleak = 0;
    if (bndstrt == 0) {
        int lowcomp = lowcomp_of(0, bndpsd[0], bndpsd[1], 0);
        excite[0] = bndpsd[0] - fgain - lowcomp;
        lowcomp = lowcomp_of(lowcomp, bndpsd[1], bndpsd[2], 1);
        excite[1] = bndpsd[1] - fgain - lowcomp;
        begin = 7;
        for (int bin = 2; bin < 7; ++bin) {
            // With 7 bands, as for the LFE channel, band 6 is the last. bndpsd[7] has not been
            // filled in then and must not be read.
            const bool not_lfe_edge = bndend != 7 || bin != 6;
            if (not_lfe_edge) lowcomp = lowcomp_of(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = bndpsd[bin] - fgain;
            slowleak = bndpsd[bin] - sgain;
            excite[bin] = fastleak - lowcomp;
            // As long as the power keeps falling, only the fast leak counts. The first band that
            // does not fall ends this phase, and the next loop takes over after it with both leaks
            // already set.
            if (not_lfe_edge && bndpsd[bin] <= bndpsd[bin + 1]) {
                begin = bin + 1;
                break;
            }
        }
        for (int bin = begin; bin < std::min(bndend, 22); ++bin) {
            if (bndend != 7 || bin != 6) lowcomp = lowcomp_of(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = std::max(fastleak - fdecay, bndpsd[bin] - fgain);
            slowleak = std::max(slowleak - sdecay, bndpsd[bin] - sgain);
            excite[bin] = std::max(fastleak - lowcomp, slowleak);
        }
        // From band 22 on there is no compensation, so the remaining bands share the plain loop
        // below with the coupling channel.
        begin = 22;
    } else {
        begin = bndstrt;
        // The coupling channel has no bands below its start to build the leaks up from, so they
        // begin at transmitted values: fleak 3 gives 768 + 768 = 1536.
        fastleak = (p.fleak << 8) + 768;
        slowleak = (p.sleak << 8) + 768;
    }
    for (int bin = begin; bin < bndend; ++bin) {
        fastleak = std::max(fastleak - fdecay, bndpsd[bin] - fgain);
        slowleak = std::max(slowleak - sdecay, bndpsd[bin] - sgain);
        excite[bin] = std::max(fastleak, slowleak);
    }

    // Masking curve.
    for (int bin = bndstrt; bin < bndend; ++bin) {
        // A band quieter than the knee has its excitation raised by a quarter of the distance: 400
        // below adds 100.
        if (bndpsd[bin] < dbknee) excite[bin] += (dbknee - bndpsd[bin]) >> 2;
        mask[bin] = std::max(excite[bin], static_cast<int>(hth[fscod][bin]));
    }

    // Delta bit allocation; segments that run past the last band are cut.
    if (p.delta) {
        int band = 0;
        for (int seg = 0; seg <= p.delta->deltnseg; ++seg) {
            band += p.delta->deltoffst[seg];
            const int ba = p.delta->deltba[seg];
            // There is no code for zero change: codes 0 to 3 lower the mask by 512 down to 128,
            // and codes 4 to 7 raise it by 128 up to 512.
            const int delta = (ba >= 4 ? ba - 3 : ba - 4) * 128;
            for (int n = 0; n < p.delta->deltlen[seg]; ++n, ++band)
                if (band >= bndstrt && band < bndend) mask[band] += delta;
        }
    }

    // Pointers.
    {
        const std::uint8_t* bap_of = bap_by_address().bap + BapByAddress::OFFSET;
        int i = start;
        int j = masktab[start];
        int lastbin;
        do {
            lastbin = std::min(bndtab[j] + bndsz[j], end);
            // The mask is lowered by the offset and the floor, held at zero or above, cut to a
            // multiple of 32 and given the floor back. A value of 1000 becomes 992 before the
            // floor is added again.
            int m = mask[j] - snroffset - floor;
            if (m < 0) m = 0;
            m = (m & 0x1FE0) + floor;
#pragma GCC unroll 4
            for (; i < lastbin; ++i) bap[i] = bap_of[(psd[i] - m) >> 5];
            ++j;
        } while (end > lastbin);
    }
}

// Puts the decoder in its starting state and must be called before the first ac3_decode.
// DR_Control is read only here, so a new strength takes effect at the next reset.
void ac3_reset() {
    build_ungroup_tables();
    ac3.sync = 0xFFFF;
    ac3.collected = 0;
    ac3.fscod = 0;
    ac3.frmsizecod = 0;
    // Zero means no size is known yet, so a first header with rate code 3 is refused as a false
    // sync.
    ac3.frame_words = 0;
    ac3.sample_rate = 48000;
    ac3.bsi = Ac3BitStreamInfo{};
    ac3.blk = Ac3AudioBlock{};
    std::memset(ac3.exps, 0, sizeof ac3.exps);
    std::memset(ac3.bap, 0, sizeof ac3.bap);
    std::memset(ac3.cplcoef, 0, sizeof ac3.cplcoef);
    std::memset(ac3.samples, 0, sizeof ac3.samples);
    std::memset(ac3.overlap, 0, sizeof ac3.overlap);
    std::memset(ac3.output, 0, sizeof ac3.output);
    ac3.error = false;
    ac3.dropped = false;
    ac3.replay_at = ac3.replay_length = 0;
    ac3.dither = 0;
    ac3.dr_control = std::clamp(int(settings.DR_Control), 0, 3);
    static constexpr double BASE[4] = {1.0, 1.5, 2.0, 4.0};
    // Strength 3 uses base 4 for compr words, but dynrng words fall back to base 2, the same as
    // strength 2.
    const double dynrng_base = BASE[ac3.dr_control == 3 ? 2 : ac3.dr_control];
    for (int v = 0; v < 256; ++v) {
        // The gain byte is signed, in steps of 1/32 of a power of the base. With base 2 the byte
        // 64 gives 4 and the byte 224, which is -32, gives 0.5. Base 1 turns every byte into a
        // gain of 1.
        const double steps = (v < 128 ? v : v - 256) / 32.0;
        ac3.range[v] = std::pow(BASE[ac3.dr_control], steps);
        ac3.dynrng_range[v] = std::pow(dynrng_base, steps);
    }
    ac3.x1 = ac3.x2 = ac3.y1 = ac3.y2 = 0.0;
    ac3.frames_decoded = ac3.frames_crc_failed = ac3.frames_rejected = 0;
    ac3.frames_no_room = ac3.false_syncs = ac3.frames_silenced = 0;
}

// count is the number of PCM bytes already in ac3_pcm_buffer; new frames are appended after them
// and the new total is returned. Null or empty input returns it unchanged. A call may complete no
// frame or several, since leftover bytes wait in ac3 for the next one.
int ac3_decode(const std::uint8_t* data, int length, int count) {
    if (!data || length <= 0) return count;
    const int first = count;
    ac3.call_peak = 0;
    assemble(data, length, count);
    measure_peak(std::max(first, 0), count);
    return count;
}
