// The AC-3 decoder: bytes of one track, packet by packet, become 16-bit stereo
// PCM, 1536 samples (6144 bytes) per frame. Every channel mode is mixed to two
// channels (optionally surround-compatible), with dynamic range control, the
// pre-scale gain and peak measurement. Syntax, tables and transform are those
// of ATSC A/52; all state lives in `ac3` and is rebuilt by ac3_reset.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

constexpr int AC3_BLOCK_SAMPLES = 256;
constexpr int AC3_FRAME_PCM_BYTES = 6 * AC3_BLOCK_SAMPLES * 2 * 2;
// The largest frame of the frame-size table is 3840 bytes.
constexpr int AC3_FRAME_BUFFER_BYTES = 4096;
// Enough for any packet a 2048-byte sector can carry: the smallest frame is
// 128 bytes, so 2048 payload bytes finish at most 16 frames plus the one
// begun in the previous packet.
constexpr int AC3_PCM_BUFFER_FRAMES = 17;
constexpr int AC3_PCM_BUFFER_BYTES = AC3_PCM_BUFFER_FRAMES * AC3_FRAME_PCM_BYTES;

// Rows of the coefficient and bit-allocation arrays: five full-bandwidth
// channels in A/52 order for the acmod, the LFE channel, the coupling channel.
constexpr int AC3_LFE = 5;
constexpr int AC3_CPL = 6;

struct Ac3BitStreamInfo {
    int bsid = 0, bsmod = 0, acmod = 0;
    int cmixlev = 0, surmixlev = 0, dsurmod = 0;
    int lfeon = 0;
    int dialnorm = 0, compre = 0, compr = 0, langcode = 0, langcod = 0;
    int audprodie = 0, mixlevel = 0, roomtyp = 0;
    int dialnorm2 = 0, compr2e = 0, compr2 = 0, langcod2e = 0, langcod2 = 0;
    int audprodi2e = 0, mixlevel2 = 0, roomtyp2 = 0;
    int copyrightb = 0, origbs = 0;
    int timecod1e = 0, timecod1 = 0, timecod2e = 0, timecod2 = 0;
    int addbsie = 0, addbsil = 0;
    int nfchans = 2;
};

// Delta bit allocation of one channel: deltbae 0 reuse, 1 new, 2 none.
struct Ac3Delta {
    int deltbae = 2;
    int deltnseg = 0;
    std::uint8_t deltoffst[8] = {};
    std::uint8_t deltlen[8] = {};
    std::uint8_t deltba[8] = {};
};

struct Ac3AudioBlock {
    int blksw[5] = {};
    int dithflag[5] = {};
    int dynrnge = 0, dynrng = 0, dynrng2e = 0, dynrng2 = 0;
    int cplstre = 0, cplinu = 0;
    int chincpl[5] = {};
    int phsflginu = 0;
    int cplbegf = 0, cplendf = 0, ncplsubnd = 0, ncplbnd = 0;
    int cplbndstrc[18] = {};
    int cplcoe[5] = {};
    int mstrcplco[5] = {};
    double cplco[5][18] = {};  // per coupling band, including the factor 8
    int phsflg[18] = {};
    int rematstr = 0, rematflg[4] = {};
    int cplexpstr = 0, chexpstr[5] = {}, lfeexpstr = 0;
    int chbwcod[5] = {};
    int cplabsexp = 0, gainrng[5] = {};
    int sdcycod = 0, fdcycod = 0, sgaincod = 0, dbpbcod = 0, floorcod = 0;
    int csnroffst = 0;
    int fsnroffst[7] = {};  // rows as the arrays: 0-4, LFE, coupling
    int fgaincod[7] = {};
    int cplfleak = 0, cplsleak = 0;
    Ac3Delta delta[7];  // rows 0-4 and coupling are used
    // Derived
    int cplstrtmant = 0, cplendmant = 0;
    int endmant[7] = {};
};

struct Ac3Decoder {
    // Frame assembly
    std::uint16_t sync = 0xFFFF;
    int collected = 0;
    // The frame after its sync word, with zero padding so that the bit
    // reader may look 8 bytes ahead of any position without a check.
    alignas(64) std::uint8_t frame[AC3_FRAME_BUFFER_BYTES + 16] = {};
    int fscod = 0, frmsizecod = 0, frame_words = 0, sample_rate = 48000;

    Ac3BitStreamInfo bsi;
    Ac3AudioBlock blk;

    alignas(64) std::uint8_t exps[7][256] = {};
    alignas(64) std::uint8_t bap[7][256] = {};
    alignas(64) double cplcoef[256] = {};     // coupling channel, scaled; 0 where bap is 0
    alignas(64) double samples[6][256] = {};  // coefficients, then time samples
    alignas(64) double overlap[6][256] = {};
    alignas(64) std::int16_t output[6 * AC3_BLOCK_SAMPLES * 2] = {};

    // A frame that failed its CRC or its decoding waits for the two bytes
    // after its claimed end: a sync word there confirms the frame's length
    // and the frame becomes silence; anything else means its size was
    // wrong, and its bytes are searched again from after its sync word.
    bool dropped = false;
    // Bytes to search again before the caller's next ones. At most a frame
    // and two bytes: each replay starts after the sync word of a frame
    // that began inside the previous one.
    std::uint8_t replay[AC3_FRAME_BUFFER_BYTES] = {};
    int replay_at = 0, replay_length = 0;

    bool error = false;
    std::uint32_t dither = 0;
    int dr_control = 2;  // DR_Control as it was at reset
    // Gain by range-control word: `range` for the word in force (compr
    // under Heavy when the frame sends one), `dynrng_range` for dynrng when
    // Heavy has no compr word to go on (dynrng's own 6.02 dB per 32 steps).
    double range[256] = {};
    double dynrng_range[256] = {};
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;  // surround low-pass

    // During a Pre-Scale Decision run: the largest rounded magnitude of the
    // mix before clipping, in the frame being decoded and in the frames of
    // the current call that gave PCM (a mix that clips would otherwise
    // measure full scale and decide a gain of 1.00).
    double frame_peak = 0;
    double call_peak = 0;

    // Counters for tests and tools; not part of the decoding.
    int frames_decoded = 0;
    int frames_crc_failed = 0;
    int frames_rejected = 0;  // dropped by the error path
    int frames_silenced = 0;  // dropped frames replaced by 6144 bytes of silence
    int frames_no_room = 0;   // complete frames that did not fit the PCM buffer
    int false_syncs = 0;      // sync words with a frame-size or rate code outside the table
};

extern Ac3Decoder ac3;

// The ungrouping tables of exponents and mantissas and the dither levels,
// built by ac3_reset (not at start, which every program would pay).
struct Ac3Ungroup {
    std::int8_t exp[128][3];  // exponent deltas of a 7-bit group
    // Levels as 16-bit fractions of 32768, held as doubles (exactly).
    double q3[32][3];    // 3-level mantissas of a 5-bit group
    double q5[128][3];   // 5-level, 7-bit group
    double q11[128][2];  // 11-level, 7-bit group
    double q7[8];
    double q15[16];
    double scale[25];            // 2^-(15 + exponent)
    std::int16_t dither[32768];  // dither level of each 15-bit random value
};
extern Ac3Ungroup ac3_ungroup;
// The PCM output buffer: the capture hands its offset to ac3_decode.
extern std::uint8_t ac3_pcm_buffer[AC3_PCM_BUFFER_BYTES];

void ac3_reset();
// Feeds `length` AC-3 bytes through frame assembly; every complete, intact
// frame appends 6144 bytes of PCM to ac3_pcm_buffer at offset `count`, and
// so does every dropped frame that the next sync word confirms (as
// silence, which keeps the timing). Returns the new count.
int ac3_decode(const std::uint8_t* data, int length, int count);

// ---- Stages, exposed for tests and tools -------------------------------

// Frame size in 16-bit words for a sample-rate and frame-size code, 0 when
// the pair lies outside the table.
int ac3_frame_words(int fscod, int frmsizecod);
// CRC with the polynomial x^16 + x^15 + x^2 + 1, initial value 0.
std::uint16_t ac3_crc(const std::uint8_t* data, int length, std::uint16_t crc = 0);

struct Ac3BitAllocation {
    int fscod = 0;
    int sdcycod = 0, fdcycod = 0, sgaincod = 0, dbpbcod = 0, floorcod = 0;
    int csnroffst = 0, fsnroffst = 0, fgaincod = 0;
    bool coupling = false;  // start the leaks from fleak / sleak
    int fleak = 0, sleak = 0;
    const Ac3Delta* delta = nullptr;  // nullptr: no delta
};
// Bit-allocation pointers for bins start..end-1 from their exponents.
void ac3_bit_allocation(const std::uint8_t* exps, int start, int end, const Ac3BitAllocation& p, std::uint8_t* bap);

// In place: 256 coefficients become 256 output samples of the block, the
// second half of the windowed transform kept in `delay` for the next block.
// Scaled so that the output includes the overlap-add factor 2.
void ac3_imdct_512(double* data, double* delay);
void ac3_imdct_256(double* data, double* delay);

// Chooses the decoder's kernels (audio/ac3_kernels.h) from the processor's
// features: AVX2 where the processor and the system have it, else SSE2, else
// the twins.
void select_ac3_kernels(const platform::CpuFeatures& cpu);
