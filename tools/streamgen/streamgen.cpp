// streamgen: writes random but valid MPEG-2 video elementary streams that
// use the coding tools the Debian encoders do not produce (field pictures,
// 16x8 and dual-prime prediction, 4:2:2, escapes, every macroblock type...),
// so the decoder can be compared against reference decoders on them.
//
// The generator never reconstructs pictures: validity comes from following
// the syntax and from keeping every prediction inside its reference, which
// needs only the geometry and the motion vector predictors the decoder
// tracks.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bitwriter.h"
#include "vlc_tables.h"

namespace streamgen {
namespace {

// Exit code 1 stands for failures while generating or writing; the command line checks pass 2.
// Since it does not return, callers need no path after it.
[[noreturn]] void die(const std::string& what, const std::string& why, int code = 1) {
    std::fprintf(stderr, "streamgen: %s: %s\n", what.c_str(), why.c_str());
    std::exit(code);
}

// splitmix64: tiny, deterministic, good enough for syntax choices.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        // The increment is odd, so the state runs through all 2^64 values before it repeats,
        // whatever the seed.
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }
    // One draw is used up even for 0 percent, which is never true, and 100 percent, which always
    // is.
    bool chance(int percent) { return range(0, 99) < percent; }

private:
    // The whole state. The stream for a seed is defined by the order of the draws, so adding,
    // dropping or moving one changes the choices after it.
    uint64_t s_;
};

// Steers plan_sequence (progressive or not), plan_frames (picture types, field coding) and some
// odds in write_frame. kAll and kDualPrime share most default branches, apart from the B frames
// and the progressive sequences that kDualPrime leaves out.
enum class Profile { kAll, kFrames, kFields, kDualPrime, kIntra };

// The values go into the picture header as they are, and type - 1 indexes the string "IPB";
// renumbering would break both.
enum PictureType { kI = 1, kP = 2, kB = 3 };
// Written directly as the two-bit picture_structure.
enum Structure { kTop = 1, kBottom = 2, kFrame = 3 };
// An internal order, not the transmitted code; write_macroblock translates it by picture
// structure. In a field picture kMtField means one vector for the whole 16x16 block, in a frame
// picture one vector for each field.
enum MotionType { kMtFrame, kMtField, kMtDual, kMt16x8 };

// Filled by main and copied into the Generator. The summary, stats and trace switches cause no
// random draws, so they leave the stream as it is; disputed changes it.
struct Options {
    uint64_t seed = 1;
    int frames = 8;
    int width = 176;
    int height = 144;
    int chroma = 0;  // 0: pick per seed, 1: 4:2:0, 2: 4:2:2
    Profile profile = Profile::kAll;
    std::string out;
    bool summary = false;
    bool stats = false;
    bool trace = false;
    bool disputed = false;
};

// What stays fixed for the whole stream, chosen once by plan_sequence and plan_frames. Repeated
// sequence headers write the same values again.
struct Sequence {
    int width = 0, height = 0;
    int chroma = 1;  // chroma_format: 1 = 4:2:0, 2 = 4:2:2
    bool progressive = false;
    // Counted in frame macroblocks even when fields are coded: a field picture has mb_h / 2 rows,
    // which is why interlaced sequences need an even mb_h.
    int mb_w = 0, mb_h = 0;  // frame macroblock grid
    // The largest intra DC precision a picture may draw: 0 means 8 bits, 2 means 10, 3 means 11.
    int max_dc_prec = 2;
    bool dual_prime_ok = false;  // no B pictures anywhere in the stream
    int profile_level = 0x48;
    int frame_rate_code = 3;
    int aspect = 1;
    int bit_rate = 37500;  // units of 400 bit/s
    int vbv_size = 112;    // units of 16 kbit
};

// One frame of the plan, in display order.
struct Frame {
    int display = 0;
    int type = kI;
    bool fields = false;    // coded as two field pictures
    bool top_first = true;  // first field / top_field_first
    int temporal_ref = 0;
    bool gop_start = false;  // a GOP header precedes it
    bool closed_gop = false;
    bool backward_only = false;    // leading B of a closed GOP
    bool prev_ref_usable = false;  // an earlier reference frame may be referenced
};

// One coded picture, either a frame or a single field. write_frame fills in structure, type and
// reference limits; write_picture draws the remaining coding choices.
struct Picture {
    int type = kI;
    int structure = kFrame;
    bool second_field = false;
    int temporal_ref = 0;
    // Indexed [s][t]: s is 0 forward, 1 backward; t is 0 horizontal, 1 vertical. The value 15
    // marks a direction the picture has no vectors for.
    int f_code[2][2] = {{15, 15}, {15, 15}};
    int dc_prec = 0;
    bool q_scale_type = false, intra_vlc = false, alt_scan = false;
    bool fpfd = false, cmv = false, tff = false, rff = false, progressive_frame = false;
    bool backward_only = false;
    // P field pictures: which reference field parities exist (index = parity,
    // 0 top, 1 bottom).
    bool ref_parity_ok[2] = {true, true};
    bool dual_prime_ok = false;
};

// A block in samples of the plane it predicts from. For a field reference, y and h count field
// lines.
struct Rect {
    int x, y, w, h;
};

// The prediction of a non-intra macroblock; a skipped B macroblock repeats
// the previous one, so it is kept per slice.
struct Prediction {
    // A P macroblock without motion compensation has both false; it predicts with a zero vector
    // and transmits none.
    bool fwd = false, bwd = false;
    int mt = kMtFrame;
    // r is the first or second vector, s the direction, t the component, in half samples. With one
    // vector per direction only r = 0 is used.
    int mv[2][2][2] = {};  // [r][s][t]
    // The reference field of a field vector: 0 top, 1 bottom. Frame motion ignores it.
    int sel[2][2] = {};    // [r][s]
    int dmv[2] = {};
};

// Natural (row-major) position of each zigzag / alternate scan index.
constexpr int kScan[2][64] = {{0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                               41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                               30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63},
                              {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
                               4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
                               52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63}};

// Stored row by row like w_intra_, so write_sequence_header can copy it without going through a
// scan.
constexpr int kDefaultIntra[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                   19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                   22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                   26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// The scale for a five-bit code when q_scale_type is 1: code 8 gives 8, code 9 gives 10 and code
// 31 gives 112, where the linear scale would end at 62.
constexpr int kNonLinearQ[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
                                 24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

// Largest reconstructed coefficient magnitude the generator aims for. Real
// IDCTs agree only for inputs of moderate size (the accuracy tests use
// +-300); beyond that two conforming decoders may legitimately differ.
constexpr int kMaxCoef = 300;
// Limits the summed magnitudes of the coefficients in a block, the intra DC left out; write_block
// stops before the one that would exceed it.
constexpr int kMaxBlockSum = 2000;

// pw x ph is the coded plane, shown the first visible_h rows of it. Rows
// below the displayed height are decoded, but decoders differ in what they
// keep there (some extend the edge instead), so visible samples must not be
// predicted from them.
bool fits_plane(int pw, int ph, int visible_h, const Rect& b, int vx, int vy) {
    // The shift rounds down and the low bit asks for the next sample too. In a plane 176 wide, a
    // 16-wide block at x = 160 with vx = 1 would read column 160 + 15 + 1 = 176, one past the end,
    // and is refused.
    const int ix = vx >> 1, iy = vy >> 1, hx = vx & 1, hy = vy & 1;
    if (b.x + ix < 0 || b.y + iy < 0 || b.x + ix + b.w - 1 + hx > pw - 1 || b.y + iy + b.h - 1 + hy > ph - 1)
        return false;
    // Only the rows of the block that are shown matter here. A block wholly below the displayed
    // height gives last_visible < b.y and passes. With 144 visible rows, a block at y = 128 of
    // height 16 ends at row 143 and may not move down, not even by half a sample.
    const int last_visible = std::min(b.y + b.h, visible_h) - 1;
    return last_visible < b.y || last_visible + iy + hy <= visible_h - 1;
}

// Holds the plan, the bit writer and a mirror of the predictors a decoder would keep. run() plans
// first, then writes; choices and written bits are tied through pic_ and pmv_, so a vector must be
// chosen with the same predictors it is later coded with. The lists, bytes and summary are
// appended to, never cleared: use one object for one stream.
class Generator {
public:
    // The multiplier is odd, so different seeds still start from different states, and
    // neighbouring seeds start far apart.
    Generator(const Options& opt) : opt_(opt), rng_(opt.seed * 0x2545F4914F6CDD1Dull + 0x1234567u) {}

    void run();
    const std::vector<uint8_t>& bytes() const { return bw_.bytes(); }
    const std::string& summary() const { return summary_; }
    const std::map<std::string, long>& stats() const { return stats_; }

private:
    void plan_sequence();
    void plan_frames();
    void write_sequence_header(bool first);
    void write_gop(const Frame& f);
    void write_user_data(const char* what);
    void write_matrix(int nat[64]);
    int pick_qscale_code();
    // Depends on the picture's q_scale_type, so pic_ must be set before a code is picked or a
    // block is written.
    int qscale(int code) const { return pic_.q_scale_type ? kNonLinearQ[code] : 2 * code; }
    void write_frame(const Frame& f);
    void write_picture(Picture& p);
    void write_slice(int row, int c0, int c1);
    void write_macroblock(int col, int row, int increment);
    void write_mv_component(int target, int& pmv, int f_code, bool halve_pred);
    void write_motion_vectors(int s, const Prediction& pr, bool concealment, int conceal_sel, const int conceal_mv[2]);
    void write_block(int index, bool intra);
    void write_coefficient(const int table, int run, int level, bool first_nonintra, bool force_escape);

    bool choose_vector(bool field_ref, const Rect& b, int s, int r, bool halve, int out[2]);
    bool choose_dual_prime(int mbx, int mby, int out_mv[2], int out_dmv[2]);
    bool prediction_fits(const Prediction& pr, int mbx, int mby) const;
    bool fits(bool field_ref, const Rect& b, int vx, int vy) const;
    Rect block_rect(int mt, int r, int mbx, int mby) const;
    // Field pictures predict from fields whatever the motion type; frame pictures do so for
    // everything but frame motion.
    bool is_field_ref(int mt) const { return pic_.structure != kFrame || mt != kMtFrame; }
    int pick_component(int lo, int hi);
    void count(const std::string& k) {
        if (opt_.stats) ++stats_[k];
    }

    Options opt_;
    Rng rng_;
    BitWriter bw_;
    Sequence seq_;
    std::vector<Frame> frames_;  // display order
    std::vector<int> coded_;     // display indices in coded order
    // The picture being written; the slice, macroblock and block methods read their coding choices
    // from here.
    Picture pic_;
    std::string summary_;
    std::map<std::string, long> stats_;

    // slice state, as the decoder keeps it
    int pmv_[2][2][2] = {};
    int dc_pred_[3] = {};
    // Guards prev_pred_: while this is true there is no earlier prediction a skipped B macroblock
    // could repeat.
    bool prev_intra_ = false;
    Prediction prev_pred_;
    // The quantiser code in force: set at the slice start, replaced by macroblocks with the kQuant
    // flag, and kept until the next change.
    int qcode_ = 1;
    int cur_display_ = 0;
    // Quantiser weights in force (natural order), as upper bounds over luma and
    // chroma matrices; only used to keep coefficients moderate.
    int w_intra_[64] = {}, w_nonintra_[64] = {};
};

// Any code, as long as a non-intra block can still carry one coefficient of
// moderate size (its smallest reconstruction is 3*W*q/32).
int Generator::pick_qscale_code() {
    int wmax = 0;
    for (int w : w_nonintra_) wmax = std::max(wmax, w);
    // Ends because code 1 fits: matrix values stop at 255, and 3 * 255 * 2 = 1530 lies below 32 *
    // 300 = 9600. With that weight the linear scale allows codes up to 6; with a flat matrix of 16
    // any code passes.
    for (;;) {
        const int code = rng_.chance(25) ? rng_.range(1, 31) : rng_.range(1, 8);
        if (3 * wmax * qscale(code) <= 32 * kMaxCoef) return code;
    }
}

// Must run before plan_frames, which reads the progressive flag, and before the first header is
// written.
void Generator::plan_sequence() {
    Sequence& s = seq_;
    s.width = opt_.width;
    s.height = opt_.height;
    s.chroma = opt_.chroma ? opt_.chroma : (rng_.chance(35) ? 2 : 1);
    // Field and dual-prime streams fall to the default and stay interlaced, since a progressive
    // sequence gets frame pictures with frame prediction only.
    switch (opt_.profile) {
        case Profile::kFrames: s.progressive = rng_.chance(30); break;
        case Profile::kAll: s.progressive = rng_.chance(10); break;
        case Profile::kIntra: s.progressive = rng_.chance(30); break;
        default: s.progressive = false;
    }
    s.mb_w = (s.width + 15) / 16;
    // An interlaced frame is rounded up to whole pairs of macroblock rows, so that both fields
    // have whole rows. A height of 144 gives 9 rows when progressive, but 2 * (175 / 32) = 10 when
    // interlaced.
    s.mb_h = s.progressive ? (s.height + 15) / 16 : 2 * ((s.height + 31) / 32);
    const bool big = s.width > 720 || s.height > 576;
    // Profile, level, bit rate and buffer size are set together, so that the header claims a
    // combination allowing the chosen chroma format and DC precision. Rates are in units of 400
    // bit/s: 37500 is 15 Mbit/s.
    if (s.chroma == 2) {
        s.max_dc_prec = 3;
        s.profile_level = big ? 0x82 : 0x85;  // 4:2:2 profile at High / Main level
        s.bit_rate = big ? 750000 / 4 : 125000;
        s.vbv_size = big ? 1023 : 576;
    } else if (rng_.chance(30)) {
        s.max_dc_prec = 3;  // 11-bit DC needs High profile with 4:2:0
        s.profile_level = big ? 0x14 : 0x18;
        s.bit_rate = big ? 250000 : 50000;
        s.vbv_size = big ? 1023 : 300;
    } else {
        s.max_dc_prec = 2;
        s.profile_level = big ? 0x44 : 0x48;
        s.bit_rate = big ? 200000 : 37500;
        s.vbv_size = big ? 597 : 112;
    }
    // Codes 3, 4 and 5 are 25, 29.97 and 30 frames per second; write_gop counts the last two as 30
    // to the second.
    static const int rates[] = {3, 4, 5};
    s.frame_rate_code = rates[rng_.range(0, 2)];
    s.aspect = rng_.range(1, 3);
}

// Decides types and field coding in display order, then derives the coded order and the temporal
// references. Needs at least one frame, which the command line check ensures.
void Generator::plan_frames() {
    const int n = opt_.frames;
    frames_.assign(n, Frame{});
    int bcount = 0, gop_len = 1;
    if (opt_.profile == Profile::kIntra) {
        gop_len = rng_.range(1, 4);
    } else {
        bcount = opt_.profile == Profile::kDualPrime ? 0 : rng_.range(0, 2);
        gop_len = (bcount + 1) * rng_.range(1, 4);
        if (gop_len == 1 && rng_.chance(70)) gop_len = rng_.range(2, 6);
    }
    for (int d = 0; d < n; ++d) {
        Frame& f = frames_[d];
        f.display = d;
        if (opt_.profile == Profile::kIntra || d % gop_len == 0) f.type = kI;
        else f.type = (d % gop_len) % (bcount + 1) == 0 ? kP : kB;
    }
    if (frames_[n - 1].type == kB) frames_[n - 1].type = kP;  // every B needs a later reference
    // Dual prime is allowed only where no B pictures lie between a picture and its reference; here
    // one B frame anywhere switches it off for the whole stream.
    seq_.dual_prime_ok = true;
    for (const Frame& f : frames_)
        if (f.type == kB) seq_.dual_prime_ok = false;
    if (opt_.profile == Profile::kIntra) seq_.dual_prime_ok = false;

    for (Frame& f : frames_) {
        switch (opt_.profile) {
            case Profile::kFrames: f.fields = false; break;
            case Profile::kFields: f.fields = true; break;
            default: f.fields = !seq_.progressive && rng_.chance(50);
        }
        f.top_first = rng_.chance(50);
    }

    // Coded order: each reference, then the B frames displayed before it.
    std::vector<int> pending;
    int refs_coded = 0;
    for (int d = 0; d < n; ++d) {
        // A B frame waits until the reference displayed after it is coded. The last frame is never
        // B, so nothing is left waiting at the end.
        if (frames_[d].type == kB) {
            pending.push_back(d);
            continue;
        }
        Frame& r = frames_[d];
        if (r.type == kI) {
            r.gop_start = true;
            // A closed GOP's leading B frames use backward prediction only.
            r.closed_gop = refs_coded == 0 || rng_.chance(40);
            const int start = d - static_cast<int>(pending.size());
            r.prev_ref_usable = refs_coded > 0 && !r.closed_gop;
            r.temporal_ref = d - start;
            for (int b : pending) {
                frames_[b].temporal_ref = b - start;
                frames_[b].backward_only = r.closed_gop;
            }
            // The frames up to the next GOP count from the same start.
            int e = d + 1;
            while (e < n && frames_[e].type != kI) ++e;
            // B frames right before the next I belong to that GOP.
            int stop = e;
            // Leaves those B frames to the next I, which numbers them from its own start.
            if (e < n)
                while (stop - 1 > d && frames_[stop - 1].type == kB) --stop;
            for (int k = d + 1; k < stop; ++k) frames_[k].temporal_ref = k - start;
        }
        // The reference goes before the B frames displayed ahead of it: display order 0 1 2 3 with
        // types I B B P is coded 0 3 1 2.
        coded_.push_back(d);
        for (int b : pending) coded_.push_back(b);
        pending.clear();
        ++refs_coded;
    }
}

void Generator::write_matrix(int nat[64]) {
    // Zigzag order; 0 is forbidden. The first intra value is unused (the DC
    // has its own multiplier) but is kept at 8 as encoders do.
    const int mode = rng_.range(0, 3);
    for (int i = 0; i < 64; ++i) {
        int v;
        if (mode == 0) v = 16;
        else if (mode == 1) v = rng_.range(8, 40) + i / 2;
        else if (mode == 2) v = rng_.range(1, 255);
        else v = rng_.range(10, 24);
        if (i == 0) v = 8;
        v = std::min(v, 255);
        bw_.put(static_cast<uint32_t>(v), 8);
        // Matrices travel in zigzag order even in pictures with the alternate scan, so kScan[0] is
        // right here whatever alt_scan says. The caller gets the values row by row.
        nat[kScan[0][i]] = v;
    }
}

// The text is plain ASCII without zero bytes, so it cannot imitate a start code. snprintf cuts it
// to the buffer if it is too long.
void Generator::write_user_data(const char* what) {
    bw_.start_code(0xB2);
    char text[96];
    std::snprintf(text, sizeof text, "streamgen %s seed %llu", what, static_cast<unsigned long long>(opt_.seed));
    for (const char* p = text; *p; ++p) bw_.put(static_cast<uint8_t>(*p), 8);
    count("user_data");
}

// A repeated header keeps the sequence parameters but draws its matrices and display extension
// anew, so quantiser weights can change in mid-stream.
void Generator::write_sequence_header(bool first) {
    const Sequence& s = seq_;
    bw_.start_code(0xB3);
    // The low 12 bits of each size; the extension carries the two above them. Bit rate and buffer
    // size are split the same way below.
    bw_.put(s.width & 0xFFF, 12);
    bw_.put(s.height & 0xFFF, 12);
    bw_.put(s.aspect, 4);
    bw_.put(s.frame_rate_code, 4);
    bw_.put(s.bit_rate & 0x3FFFF, 18);
    bw_.bit(1);  // marker
    bw_.put(s.vbv_size & 0x3FF, 10);
    bw_.bit(0);  // constrained_parameters_flag
    // A sequence header sets all matrices: loaded or default.
    for (int i = 0; i < 64; ++i) {
        w_intra_[i] = kDefaultIntra[i];
        w_nonintra_[i] = 16;
    }
    for (int m = 0; m < 2; ++m) {
        const bool load = rng_.chance(35);
        // The load flag comes before the 64 values. Without a load the defaults just set stay in
        // force, also dropping what an earlier picture had loaded.
        bw_.bit(load);
        if (load) {
            write_matrix(m == 0 ? w_intra_ : w_nonintra_);
            count(m == 0 ? "seq_intra_matrix" : "seq_nonintra_matrix");
        }
    }
    // sequence_extension
    bw_.start_code(0xB5);
    bw_.put(1, 4);
    bw_.put(s.profile_level, 8);
    bw_.bit(s.progressive);
    bw_.put(s.chroma, 2);
    bw_.put(s.width >> 12, 2);
    bw_.put(s.height >> 12, 2);
    bw_.put((s.bit_rate >> 18) & 0xFFF, 12);
    bw_.bit(1);  // marker
    bw_.put(s.vbv_size >> 10, 8);
    bw_.bit(0);  // low_delay
    bw_.put(0, 2);
    bw_.put(0, 5);
    if (rng_.chance(40)) {  // sequence_display_extension
        bw_.start_code(0xB5);
        bw_.put(2, 4);
        bw_.put(rng_.range(0, 5), 3);
        const bool colour = rng_.chance(50);
        bw_.bit(colour);
        if (colour) {
            // These ranges start at 1, as the value 0 is forbidden in the three colour fields.
            bw_.put(rng_.range(1, 7), 8);
            bw_.put(rng_.range(1, 8), 8);
            bw_.put(rng_.range(1, 7), 8);
        }
        bw_.put(s.width, 14);
        bw_.bit(1);
        bw_.put(s.height, 14);
        count("seq_display_ext");
    }
    if (rng_.chance(30)) write_user_data(first ? "sequence" : "repeated sequence");
    if (!first) count("seq_header_repeat");
}

void Generator::write_gop(const Frame& f) {
    bw_.start_code(0xB8);
    const int fps = seq_.frame_rate_code == 3 ? 25 : 30;
    const int t = f.display - f.temporal_ref;
    const int pictures = t % fps, secs = t / fps;
    bw_.bit(0);  // drop_frame_flag
    bw_.put((secs / 3600) % 24, 5);
    bw_.put((secs / 60) % 60, 6);
    bw_.bit(1);
    bw_.put(secs % 60, 6);
    bw_.put(pictures, 6);
    bw_.bit(f.closed_gop);
    bw_.bit(0);  // broken_link
    if (rng_.chance(20)) write_user_data("gop");
    count(f.closed_gop ? "gop_closed" : "gop_open");
}

void Generator::run() {
    plan_sequence();
    plan_frames();
    write_sequence_header(true);
    bool first = true;
    for (int d : coded_) {
        const Frame& f = frames_[d];
        if (f.gop_start) {
            if (!first && rng_.chance(35)) write_sequence_header(false);
            write_gop(f);
            first = false;
        }
        write_frame(f);
    }
    bw_.start_code(0xB7);  // sequence_end_code

    for (const Frame& f : frames_) {
        summary_ += "IPB"[f.type - 1];
        summary_ += f.fields ? (f.top_first ? 't' : 'b') : 'f';
        summary_ += ' ';
    }
    if (!summary_.empty()) summary_.pop_back();
}

void Generator::write_frame(const Frame& f) {
    Picture p;
    p.temporal_ref = f.temporal_ref;
    p.backward_only = f.backward_only;
    p.dual_prime_ok = seq_.dual_prime_ok;
    const int nfields = f.fields ? 2 : 1;
    // Per-frame flags shared by both fields.
    bool progressive_frame = false, tff = false, rff = false;
    // Field pictures leave all three flags false, as the syntax demands of them.
    if (!f.fields) {
        if (seq_.progressive) {
            progressive_frame = true;
            // In a progressive sequence the two flags together say how often a frame is shown:
            // once, twice with rff alone, three times with both. So tff may be set only with rff.
            rff = rng_.chance(20);
            tff = rff && rng_.chance(50);
        } else {
            progressive_frame = rng_.chance(opt_.profile == Profile::kDualPrime ? 10 : 25);
            tff = f.top_first;
            // Repeating a field needs a progressive frame in an interlaced sequence.
            rff = progressive_frame && rng_.chance(30);
        }
    }
    for (int k = 0; k < nfields; ++k) {
        Picture q = p;
        q.second_field = k == 1;
        if (f.fields) {
            // With top_first the first field is top and the second bottom; without it the
            // comparison turns both round.
            const bool top = (k == 0) == f.top_first;
            q.structure = top ? kTop : kBottom;
        } else {
            q.structure = kFrame;
        }
        q.type = f.type;
        if (f.type == kI && k == 1 && rng_.chance(50)) q.type = kP;
        q.progressive_frame = progressive_frame;
        q.tff = tff;
        q.rff = rff;
        // A progressive frame requires frame prediction and frame DCT; for other frame pictures it
        // is a free choice.
        if (q.structure == kFrame)
            q.fpfd = progressive_frame || rng_.chance(opt_.profile == Profile::kDualPrime ? 15 : 35);
        // Which reference fields a P field picture may use: the second field of
        // an I frame sees its first field, and the previous reference frame only
        // when there is one it may refer to.
        if (q.structure != kFrame && q.type == kP) {
            const int parity = q.structure == kTop ? 0 : 1;
            if (f.type == kI) {
                q.ref_parity_ok[1 - parity] = true;
                q.ref_parity_ok[parity] = f.prev_ref_usable;
            }
        }
        cur_display_ = f.display;
        write_picture(q);
    }
}

void Generator::write_picture(Picture& p) {
    // Works on the member copy, since the slice code reads pic_; the caller's picture keeps its
    // values.
    pic_ = p;
    Picture& q = pic_;
    q.dc_prec = rng_.range(0, seq_.max_dc_prec);
    q.q_scale_type = rng_.chance(50);
    q.intra_vlc = rng_.chance(50);
    q.alt_scan = rng_.chance(50);
    q.cmv = rng_.chance(25);
    // f_code 4 spans -128 to 127 half samples, about 64 samples either way. Larger pictures may
    // use 5, which doubles that.
    const int max_f = (seq_.mb_w > 20 || seq_.mb_h > 20) ? 5 : 4;
    if (q.type != kI || q.cmv) {
        q.f_code[0][0] = rng_.range(1, max_f);
        q.f_code[0][1] = rng_.range(1, max_f);
    }
    if (q.type == kB) {
        q.f_code[1][0] = rng_.range(1, max_f);
        q.f_code[1][1] = rng_.range(1, max_f);
    }

    bw_.start_code(0x00);
    bw_.put(q.temporal_ref, 10);
    bw_.put(q.type, 3);
    bw_.put(0xFFFF, 16);  // vbv_delay: variable rate
    // The MPEG-1 style vector fields remain in the header, but must hold 0 and 7; the real f_codes
    // are in the extension below.
    if (q.type == kP || q.type == kB) {
        bw_.bit(0);
        bw_.put(7, 3);
    }
    if (q.type == kB) {
        bw_.bit(0);
        bw_.put(7, 3);
    }
    bw_.bit(0);  // extra_bit_picture

    // picture_coding_extension
    bw_.start_code(0xB5);
    bw_.put(8, 4);
    bw_.put(q.f_code[0][0], 4);
    bw_.put(q.f_code[0][1], 4);
    bw_.put(q.f_code[1][0], 4);
    bw_.put(q.f_code[1][1], 4);
    bw_.put(q.dc_prec, 2);
    bw_.put(q.structure, 2);
    bw_.bit(q.tff);
    bw_.bit(q.fpfd);
    bw_.bit(q.cmv);
    bw_.bit(q.q_scale_type);
    bw_.bit(q.intra_vlc);
    bw_.bit(q.alt_scan);
    bw_.bit(q.rff);
    // Has to equal progressive_frame for 4:2:0 and be 0 for 4:2:2.
    bw_.bit(seq_.chroma == 1 ? q.progressive_frame : 0);  // chroma_420_type
    bw_.bit(q.progressive_frame);
    bw_.bit(0);  // composite_display_flag

    count(std::string("pic_") + "IPB"[q.type - 1] +
          (q.structure == kFrame     ? "_frame"
               : q.structure == kTop ? "_top"
                                     : "_bottom"));
    if (q.second_field && q.type == kP) count("pic_P_second_field");
    count("dc_prec_" + std::to_string(8 + q.dc_prec));
    if (q.q_scale_type) count("q_scale_type_1");
    if (q.intra_vlc) count("intra_vlc_format_1");
    if (q.alt_scan) count("alternate_scan_1");
    if (q.cmv) count("concealment_mv");
    if (q.rff) count("repeat_first_field");
    if (q.progressive_frame) count("progressive_frame");
    if (q.structure == kFrame && !q.fpfd) count("frame_pred_frame_dct_0");

    if (opt_.trace)
        std::fprintf(stderr, "d%d picture type %d structure %d fcode %d %d %d %d fpfd %d pf %d cmv %d\n", cur_display_,
                     q.type, q.structure, q.f_code[0][0], q.f_code[0][1], q.f_code[1][0], q.f_code[1][1], q.fpfd,
                     q.progressive_frame, q.cmv);
    if (rng_.chance(25)) {  // quant_matrix_extension
        bw_.start_code(0xB5);
        bw_.put(3, 4);
        // 4:2:2 has two more matrices, for chroma. For 4:2:0 their load flags are still written,
        // as 0.
        const int nmat = seq_.chroma == 1 ? 2 : 4;
        for (int m = 0; m < 4; ++m) {
            const bool load = m < nmat && rng_.chance(50);
            bw_.bit(load);
            if (load) {
                // Loaded values replace one matrix; keep the bound over both
                // luma and chroma.
                int nat[64];
                write_matrix(nat);
                int* dst = (m % 2 == 0) ? w_intra_ : w_nonintra_;
                const bool luma = m < 2;
                // For 4:2:0 the loaded matrix is the one in use, so the weights are exact. For
                // 4:2:2 luma and chroma may differ, so the larger weight is kept; it can only grow
                // until the next sequence header resets it. A weight too high merely makes levels
                // smaller.
                for (int i = 0; i < 64; ++i) dst[i] = luma && seq_.chroma == 1 ? nat[i] : std::max(dst[i], nat[i]);
                count("quant_matrix_ext_" + std::to_string(m));
            }
        }
    }
    if (rng_.chance(15)) write_user_data("picture");

    const int rows = q.structure == kFrame ? seq_.mb_h : seq_.mb_h / 2;
    for (int row = 0; row < rows; ++row) {
        // Sometimes several slices per row.
        std::vector<int> cuts = {0};
        if (seq_.mb_w > 1 && rng_.chance(30)) {
            const int extra = rng_.range(1, std::min(3, seq_.mb_w - 1));
            for (int k = 0; k < extra; ++k) cuts.push_back(rng_.range(1, seq_.mb_w - 1));
        }
        // Sorted and without duplicates, neighbouring cuts give slices that cover the row without
        // gaps or empty ones. Width 11 with draws 4, 7, 4 leaves 0, 4, 7, 11: three slices.
        cuts.push_back(seq_.mb_w);
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        for (size_t k = 0; k + 1 < cuts.size(); ++k) write_slice(row, cuts[k], cuts[k + 1]);
    }
}

// Writes columns c0 up to but not including c1. Resets the predictors, then decides for each
// column between skipping and coding; skipped ones leave no bits and show up only in the next
// address increment.
void Generator::write_slice(int row, int c0, int c1) {
    bw_.start_code(static_cast<uint8_t>(row + 1));  // slice_vertical_position
    qcode_ = pick_qscale_code();
    bw_.put(qcode_, 5);
    if (rng_.chance(10)) {
        bw_.bit(1);  // intra_slice_flag
        bw_.bit(0);  // intra_slice: not promised
        bw_.put(0, 7);
        count("intra_slice_flag");
    }
    bw_.bit(0);  // extra_bit_slice
    count("slice");
    std::memset(pmv_, 0, sizeof pmv_);
    // The middle of the DC range: 128 for 8 bits, 512 for 10 bits.
    for (int& d : dc_pred_) d = 1 << (7 + pic_.dc_prec);
    prev_intra_ = true;  // nothing to repeat at the slice start
    int skipped = 0;
    for (int c = c0; c < c1; ++c) {
        const bool first = c == c0, last = c == c1 - 1;
        if (!first && !last && pic_.type != kI) {
            bool can = false;
            if (pic_.type == kP) {
                // A skipped P macroblock predicts from the same-parity field.
                const int parity = pic_.structure == kBottom ? 1 : 0;
                can = pic_.structure == kFrame || pic_.ref_parity_ok[parity];
            } else {
                // The reference decoders disagree on skips after field / 16x8
                // prediction, so those stay behind --disputed.
                can = !prev_intra_ && prediction_fits(prev_pred_, c, row) &&
                    (opt_.disputed || prev_pred_.mt == (pic_.structure == kFrame ? kMtFrame : kMtField));
            }
            if (can && rng_.chance(pic_.type == kP ? 22 : 28)) {
                ++skipped;
                count(pic_.type == kP ? "mb_skipped_P" : "mb_skipped_B");
                if (opt_.trace)
                    std::fprintf(stderr, "d%d %s mb %d,%d skipped\n", cur_display_,
                                 pic_.structure == kFrame     ? "frm"
                                     : pic_.structure == kTop ? "top"
                                                              : "bot",
                                 c, row);
                // The decoder resets the DC predictors on a skip. A skipped P macroblock also
                // zeroes the vector predictors, while a skipped B one goes on with the vectors it
                // repeats. Leaving either out would make the following differences decode wrongly.
                for (int& d : dc_pred_) d = 1 << (7 + pic_.dc_prec);
                if (pic_.type == kP) std::memset(pmv_, 0, sizeof pmv_);
                continue;
            }
        }
        // The first macroblock counts from the left edge of the row, later ones from the last
        // coded macroblock. A slice starting in column 5 sends 6; after two skips the increment is
        // 3.
        const int increment = first ? c + 1 : skipped + 1;
        write_macroblock(c, row, increment);
        skipped = 0;
    }
}

// In a frame picture a field block has half the y and half the height: macroblock (2, 3) is at
// 32,48 with size 16x16 for frame motion, but at 32,24 with size 16x8 for field motion. In a field
// picture mby already counts field rows, and 16x8 motion puts the second half 8 lines lower.
Rect Generator::block_rect(int mt, int r, int mbx, int mby) const {
    if (pic_.structure == kFrame) {
        if (mt == kMtFrame) return {16 * mbx, 16 * mby, 16, 16};
        return {16 * mbx, 8 * mby, 16, 8};  // one field of the macroblock, field lines
    }
    if (mt == kMt16x8) return {16 * mbx, 16 * mby + 8 * r, 16, 8};
    return {16 * mbx, 16 * mby, 16, 16};
}

// Luma and chroma must both pass, since halving and rounding can ask for another half-sample
// neighbour in chroma than in luma.
bool Generator::fits(bool field_ref, const Rect& b, int vx, int vy) const {
    const int w = seq_.mb_w * 16;
    const int h = field_ref ? seq_.mb_h * 8 : seq_.mb_h * 16;
    const int vis = field_ref ? seq_.height / 2 : seq_.height;
    if (!fits_plane(w, h, vis, b, vx, vy)) return false;
    // Chroma vectors are the luma ones halved towards zero where the plane is
    // subsampled.
    const bool sub_v = seq_.chroma == 1;
    // 4:2:2 halves only the horizontal direction, 4:2:0 both. Dividing rounds towards zero: a luma
    // component of -3 is -1 in chroma, not -2.
    const Rect c{b.x / 2, sub_v ? b.y / 2 : b.y, b.w / 2, sub_v ? b.h / 2 : b.h};
    return fits_plane(w / 2, sub_v ? h / 2 : h, sub_v ? vis / 2 : vis, c, vx / 2, sub_v ? vy / 2 : vy);
}

// Asks whether a prediction chosen for one macroblock would also stay inside at another position.
// A skipped B macroblock repeats the vectors further right, where they may leave the plane, so
// each skip is checked again.
bool Generator::prediction_fits(const Prediction& pr, int mbx, int mby) const {
    // Two vectors per direction for field motion in frame pictures and 16x8 motion in field
    // pictures, otherwise one.
    const int nvec = (pic_.structure == kFrame ? pr.mt == kMtField : pr.mt == kMt16x8) ? 2 : 1;
    for (int s = 0; s < 2; ++s) {
        if (!(s == 0 ? pr.fwd : pr.bwd)) continue;
        for (int r = 0; r < nvec; ++r)
            if (!fits(is_field_ref(pr.mt), block_rect(pr.mt, r, mbx, mby), pr.mv[r][s][0], pr.mv[r][s][1]))
                return false;
    }
    return true;
}

// Needs lo <= hi. In 8 of 100 cases each it returns an end of the range, so that predictions
// touching the plane edge and the longest vectors turn up often; 39 are near zero and clamped, the
// other 45 uniform.
int Generator::pick_component(int lo, int hi) {
    const int r = rng_.range(0, 99);
    if (r < 8) return lo;
    if (r < 16) return hi;
    if (r < 55) return std::max(lo, std::min(hi, rng_.range(-6, 6)));
    return rng_.range(lo, hi);
}

// A vector for direction s whose whole prediction (luma and chroma, with the
// half-sample neighbour) lies inside the reference. The vector is predicted
// from PMV[r][s], its vertical part halved when `halve` (field vectors of
// frame pictures).
//
// Unless --disputed is given, two legal wrap cases are avoided because the
// reference decoders disagree on them and the comparison would flag them:
// libmpeg2 omits the range wrap of halved vertical components, and ffmpeg
// omits it when motion_code is 0 and the predictor lies outside the range
// (it can, after a field vector was doubled into PMV).
bool Generator::choose_vector(bool field_ref, const Rect& b, int s, int r, bool halve, int out[2]) {
    const int w = seq_.mb_w * 16;
    const int h = field_ref ? seq_.mb_h * 8 : seq_.mb_h * 16;
    const int fh = 1 << (pic_.f_code[s][0] - 1), fv = 1 << (pic_.f_code[s][1] - 1);
    // Bounds are in half samples, hence the factor 2, and are cut to what the f_code can express.
    // For width 176, a 16-wide block at x = 160 and f_code 4, this gives -128 to 0.
    const int xlo = std::max(-2 * b.x, -16 * fh), xhi = std::min(2 * (w - b.w - b.x), 16 * fh - 1);
    const int vis = field_ref ? seq_.height / 2 : seq_.height;
    int ylo = std::max(-2 * b.y, -16 * fv);
    int yhi = std::min(2 * (h - b.h - b.y), 16 * fv - 1);
    // The shown part of the block may move down only to the last shown line; a block that starts
    // below it has no such limit.
    if (b.y < vis) yhi = std::min(yhi, 2 * (vis - std::min(b.y + b.h, vis)));
    const int px = pmv_[r][s][0], py = halve ? pmv_[r][s][1] >> 1 : pmv_[r][s][1];
    // Keeps the difference to the halved predictor inside the codable range, so write_mv_component
    // never has to wrap it.
    if (halve && !opt_.disputed) {
        ylo = std::max(ylo, py - 16 * fv);
        yhi = std::min(yhi, py + 16 * fv - 1);
    }
    if (xlo > xhi || ylo > yhi) return false;
    // The value a zero motion_code decodes to when the predictor is out of
    // range, or an impossible value when it is not.
    auto zero_code_wrap = [](int pred, int f) {
        // With f = 1 the range is -16 to 15. A predictor of 20 and a zero code decode to 20 - 32 =
        // -12, so -12 is the value to avoid. 1 << 20 lies far beyond any vector and matches
        // nothing.
        return (pred < -16 * f || pred > 16 * f - 1) ? (pred < 0 ? pred + 32 * f : pred - 32 * f) : 1 << 20;
    };
    const int avoid_x = opt_.disputed ? 1 << 20 : zero_code_wrap(px, fh);
    const int avoid_y = opt_.disputed ? 1 << 20 : zero_code_wrap(py, fv);
    auto ok = [&]() { return out[0] != avoid_x && out[1] != avoid_y && fits(field_ref, b, out[0], out[1]); };
    for (int tries = 0; tries < 16; ++tries) {
        out[0] = pick_component(xlo, xhi);
        out[1] = pick_component(ylo, yhi);
        if (ok()) return true;
    }
    // When the random tries fail, four vectors near zero are tried. At most one value per
    // component is to be avoided, so 0 or 1 often gets through. On failure out holds the last
    // rejected vector and must not be used.
    for (int dx = 0; dx <= 1; ++dx)
        for (int dy = 0; dy <= 1; ++dy) {
            out[0] = std::max(xlo, std::min(xhi, dx));
            out[1] = std::max(ylo, std::min(yhi, dy));
            if (ok()) return true;
        }
    return false;
}

// Dual prime: the transmitted vector and the vectors derived from it for the
// opposite parity must all stay inside the reference fields. The derived
// ones are bounded over every scale (1 or 3), rounding direction and parity
// correction, so no knowledge of the field distance is needed here.
bool Generator::choose_dual_prime(int mbx, int mby, int mv[2], int dmv[2]) {
    const Rect b = block_rect(kMtDual, 0, mbx, mby);
    for (int tries = 0; tries < 24; ++tries) {
        // Coded like a first forward vector, so it is predicted from PMV[0][0]. If no vector fits
        // at all, further tries would not help.
        if (!choose_vector(true, b, 0, 0, pic_.structure == kFrame, mv)) return false;
        dmv[0] = rng_.range(-1, 1);
        dmv[1] = rng_.range(-1, 1);
        bool ok = fits(true, b, mv[0], mv[1]);
        for (int m = 1; ok && m <= 3; m += 2)
            for (int rx = 0; ok && rx < 2; ++rx)
                for (int ry = 0; ok && ry < 2; ++ry)
                    for (int e = -1; ok && e <= 1; ++e) {
                        // Each try tests 24 derived vectors: scale 1 or 3, both roundings in each
                        // direction, and a parity correction of -1, 0 or 1. A component of 5 at
                        // scale 3 is 15, halved to 7 or 8, before the differential is added.
                        const int px = mv[0] * m, py = mv[1] * m;
                        const int dx = (rx ? (px + 1) >> 1 : px >> 1) + dmv[0];
                        const int dy = (ry ? (py + 1) >> 1 : py >> 1) + e + dmv[1];
                        ok = fits(true, b, dx, dy);
                    }
        if (ok) return true;
    }
    return false;
}

// Codes one component as a difference to its predictor and moves pmv on as the decoder would. The
// target must lie within -16f to 16f - 1, where f is 1 << (f_code - 1).
void Generator::write_mv_component(int target, int& pmv, int f_code, bool halve_pred) {
    const int r_size = f_code - 1, f = 1 << r_size;
    const int high = 16 * f - 1, low = -16 * f, range = 32 * f;
    const int pred = halve_pred ? (pmv >> 1) : pmv;
    int delta = target - pred;
    while (delta < low) delta += range;
    while (delta > high) delta -= range;
    if (delta == 0) {
        bw_.put(kMotionCode[0]);
    } else {
        // Splits the size of the difference into a code from 1 to 16 and r_size further bits. With
        // f = 4 and delta -10, a is 9, so code is 3 and residual 1; the decoder gets back (3 - 1)
        // * 4 + 1 + 1 = 10.
        const int a = (delta < 0 ? -delta : delta) - 1;
        const int code = a / f + 1, residual = a % f;
        bw_.put(kMotionCode[code]);
        bw_.bit(delta < 0);
        if (f > 1) bw_.put(residual, r_size);
        count("motion_code_" + std::to_string(code));
    }
    // Decode it back as the decoder will; the result must be the target.
    int v = pred + delta;
    if (v < low) v += range;
    if (v > high) v -= range;
    if (v != target) die("internal", "motion vector does not decode back");
    // Predictors of frame pictures are kept in frame lines, so a field vector of 5 is stored as 10
    // and halved again when it next serves as a field predictor.
    pmv = halve_pred ? v * 2 : v;
}

// The order of the bits is fixed: field select, horizontal part, vertical part, with a dual-prime
// differential right after each component. It reads and updates pmv_, so forward vectors must be
// written before backward ones.
void Generator::write_motion_vectors(int s, const Prediction& pr, bool concealment, int conceal_sel,
                                     const int conceal_mv[2]) {
    const bool frame_pic = pic_.structure == kFrame;
    const int fh = pic_.f_code[s][0], fv = pic_.f_code[s][1];
    if (concealment) {
        // One vector: frame format in frame pictures, field format otherwise.
        if (!frame_pic) bw_.bit(conceal_sel);
        write_mv_component(conceal_mv[0], pmv_[0][s][0], fh, false);
        write_mv_component(conceal_mv[1], pmv_[0][s][1], fv, false);
        pmv_[1][s][0] = pmv_[0][s][0];
        pmv_[1][s][1] = pmv_[0][s][1];
        return;
    }
    const bool two = frame_pic ? pr.mt == kMtField : pr.mt == kMt16x8;
    const bool field_fmt = !frame_pic || pr.mt != kMtFrame;
    const bool halve = frame_pic && field_fmt;  // field vectors in frame pictures
    if (!two) {
        // Dual prime uses both reference fields, so it sends no field select.
        if (field_fmt && pr.mt != kMtDual) bw_.bit(pr.sel[0][s]);
        write_mv_component(pr.mv[0][s][0], pmv_[0][s][0], fh, false);
        // The differential is a short code: 0 is "0", +1 is "10", -1 is "11".
        if (pr.mt == kMtDual) bw_.put(pr.dmv[0] == 0 ? 0 : pr.dmv[0] > 0 ? 2 : 3, pr.dmv[0] == 0 ? 1 : 2);
        write_mv_component(pr.mv[0][s][1], pmv_[0][s][1], fv, halve);
        if (pr.mt == kMtDual) bw_.put(pr.dmv[1] == 0 ? 0 : pr.dmv[1] > 0 ? 2 : 3, pr.dmv[1] == 0 ? 1 : 2);
        // A single vector sets both predictors of its direction, since the next macroblock may use
        // two vectors and predict the second from here.
        pmv_[1][s][0] = pmv_[0][s][0];
        pmv_[1][s][1] = pmv_[0][s][1];
    } else {
        // Each vector has its own predictor. Writing the first leaves the second's untouched, so
        // the predictors seen by choose_vector still hold.
        for (int r = 0; r < 2; ++r) {
            bw_.bit(pr.sel[r][s]);
            write_mv_component(pr.mv[r][s][0], pmv_[r][s][0], fh, false);
            write_mv_component(pr.mv[r][s][1], pmv_[r][s][1], fv, halve);
        }
    }
}

// Macroblock type flags.
enum : int { kQuant = 1, kFwd = 2, kBwd = 4, kPattern = 8, kIntra = 16 };

// Pairs the flags with the code that announces them, given as value and length; the name serves
// stats and trace.
struct MbTypeCode {
    int flags;
    Vlc vlc;
    const char* name;
};

constexpr MbTypeCode kMbTypesI[] = {{kIntra, {1, 1}, "I_intra"}, {kIntra | kQuant, {1, 2}, "I_intra_q"}};
// write_macroblock falls back on index 3 here and index 6 in the B table as plain intra, and has
// the table lengths written out; keep them in step when changing an entry.
constexpr MbTypeCode kMbTypesP[] = {{kFwd | kPattern, {1, 1}, "P_mc_coded"},
                                    {kPattern, {1, 2}, "P_nomc_coded"},
                                    {kFwd, {1, 3}, "P_mc_notcoded"},
                                    {kIntra, {3, 5}, "P_intra"},
                                    {kFwd | kPattern | kQuant, {2, 5}, "P_mc_coded_q"},
                                    {kPattern | kQuant, {1, 5}, "P_nomc_coded_q"},
                                    {kIntra | kQuant, {1, 6}, "P_intra_q"}};
constexpr MbTypeCode kMbTypesB[] = {{kFwd | kBwd, {2, 2}, "B_interp_notcoded"},
                                    {kFwd | kBwd | kPattern, {3, 2}, "B_interp_coded"},
                                    {kBwd, {2, 3}, "B_bwd_notcoded"},
                                    {kBwd | kPattern, {3, 3}, "B_bwd_coded"},
                                    {kFwd, {2, 4}, "B_fwd_notcoded"},
                                    {kFwd | kPattern, {3, 4}, "B_fwd_coded"},
                                    {kIntra, {3, 5}, "B_intra"},
                                    {kFwd | kBwd | kPattern | kQuant, {2, 5}, "B_interp_coded_q"},
                                    {kFwd | kPattern | kQuant, {3, 6}, "B_fwd_coded_q"},
                                    {kBwd | kPattern | kQuant, {2, 6}, "B_bwd_coded_q"},
                                    {kIntra | kQuant, {1, 6}, "B_intra_q"}};

// Writes the address increment, searches for a type and vectors that fit, then sends them in
// syntax order and updates the predictors. Nothing after the increment is written until the search
// is done, so rejected attempts leave no trace but their random draws.
void Generator::write_macroblock(int col, int row, int increment) {
    int inc = increment;
    // One code reaches 33 at most. An increment of 70 becomes two escapes and then 4.
    while (inc > 33) {
        bw_.put(kMbaEscape);
        inc -= 33;
        count("mb_escape");
    }
    bw_.put(kMbaInc[inc]);

    const bool frame_pic = pic_.structure == kFrame;
    const int parity = pic_.structure == kBottom ? 1 : 0;
    const MbTypeCode* table;
    int n;
    if (pic_.type == kI) {
        table = kMbTypesI;
        n = 2;
    } else if (pic_.type == kP) {
        table = kMbTypesP;
        n = 7;
    } else {
        table = kMbTypesB;
        n = 11;
    }

    Prediction pr;
    const MbTypeCode* type = nullptr;
    // Sixty random attempts, then up to four forced to plain intra, which needs no reference and
    // so cannot be refused.
    for (int attempt = 0; attempt < 64 && !type; ++attempt) {
        const MbTypeCode* t = &table[rng_.range(0, n - 1)];
        if ((t->flags & kIntra) && attempt < 60 && rng_.chance(pic_.type == kI ? 0 : 60)) continue;  // keep intra rarer
        if (attempt >= 60) t = &table[pic_.type == kI ? 0 : pic_.type == kP ? 3 : 6];  // intra always works
        // Clears vectors and selects that a refused attempt left behind.
        pr = Prediction{};
        pr.fwd = t->flags & kFwd;
        pr.bwd = t->flags & kBwd;
        if (pic_.backward_only && pr.fwd) continue;
        if (pic_.type == kP && !frame_pic && !(t->flags & (kIntra | kFwd)) && !pic_.ref_parity_ok[parity])
            continue;  // no-MC predicts from the same parity
        if (t->flags & kIntra) {
            type = t;
            break;
        }
        if (!pr.fwd && !pr.bwd) {  // P "No MC": zero vector, frame or same-parity field
            type = t;
            break;
        }
        // Motion type.
        if (frame_pic) {
            // Frame prediction leaves no choice of motion type, and then no type bits are sent
            // below.
            if (pic_.fpfd) pr.mt = kMtFrame;
            else {
                const int r = rng_.range(0, 99);
                const bool dual = pic_.type == kP && pic_.dual_prime_ok;
                pr.mt = r < 40 ? kMtFrame : (r < 70 || !dual) ? kMtField : kMtDual;
            }
        } else {
            const int r = rng_.range(0, 99);
            const bool dual = pic_.type == kP && pic_.dual_prime_ok && pic_.ref_parity_ok[0] && pic_.ref_parity_ok[1];
            pr.mt = r < 45 ? kMtField : (r < 75 || !dual) ? kMt16x8 : kMtDual;
        }
        bool ok = true;
        if (pr.mt == kMtDual) {
            ok = choose_dual_prime(col, row, pr.mv[0][0], pr.dmv);
        } else {
            const int nvec = (frame_pic ? pr.mt == kMtField : pr.mt == kMt16x8) ? 2 : 1;
            for (int s = 0; s < 2 && ok; ++s) {
                if (!(s == 0 ? pr.fwd : pr.bwd)) continue;
                for (int r = 0; r < nvec && ok; ++r) {
                    ok = choose_vector(is_field_ref(pr.mt), block_rect(pr.mt, r, col, row), s, r,
                                       frame_pic && pr.mt == kMtField, pr.mv[r][s]);
                    int sel = rng_.range(0, 1);
                    // The opposite parity exists for each P field here, so when the drawn one is
                    // missing the other is there.
                    if (pic_.type == kP && !frame_pic && !pic_.ref_parity_ok[sel]) sel = 1 - sel;
                    pr.sel[r][s] = sel;
                }
            }
        }
        if (ok) type = t;
    }
    if (!type) die("internal", "no macroblock type fits");
    const int flags = type->flags;
    const bool intra = flags & kIntra;
    count(type->name);
    if (opt_.trace) {
        std::fprintf(stderr, "d%d %s mb %d,%d %s mt%d", cur_display_,
                     pic_.structure == kFrame     ? "frm"
                         : pic_.structure == kTop ? "top"
                                                  : "bot",
                     col, row, type->name, pr.mt);
        for (int s = 0; s < 2; ++s)
            for (int r = 0; r < 2; ++r)
                std::fprintf(stderr, " [%d%d sel%d %d,%d]", r, s, pr.sel[r][s], pr.mv[r][s][0], pr.mv[r][s][1]);
        std::fprintf(stderr, " dmv %d,%d\n", pr.dmv[0], pr.dmv[1]);
    }
    bw_.put(type->vlc);

    if ((flags & (kFwd | kBwd)) && (!frame_pic || !pic_.fpfd)) {
        // frame_motion_type: 01 field, 10 frame, 11 dual; field_motion_type: 01 field, 10 16x8, 11 dual.
        int code;
        if (frame_pic) code = pr.mt == kMtField ? 1 : pr.mt == kMtFrame ? 2 : 3;
        else code = pr.mt == kMtField ? 1 : pr.mt == kMt16x8 ? 2 : 3;
        bw_.put(code, 2);
    }
    if (flags & (kFwd | kBwd))
        count(std::string("motion_") + (frame_pic ? "frame_pic_" : "field_pic_") +
              (pr.mt == kMtFrame       ? "frame"
                   : pr.mt == kMtField ? "field"
                   : pr.mt == kMtDual  ? "dual_prime"
                                       : "16x8"));
    // Tells whether the luma blocks hold field or frame lines. It is sent only when there are
    // coefficients to arrange and the picture leaves the choice open.
    if (frame_pic && !pic_.fpfd && (intra || (flags & kPattern))) {
        const bool dct_type = rng_.chance(50);
        bw_.bit(dct_type);
        if (dct_type) count("dct_type_field");
    }
    // The new code must be in place before the blocks are written, as write_block limits its
    // levels by it.
    if (flags & kQuant) {
        qcode_ = pick_qscale_code();
        bw_.put(qcode_, 5);
    }

    if (intra && pic_.cmv) {
        const Rect b = block_rect(frame_pic ? kMtFrame : kMtField, 0, col, row);
        int mv[2];
        // A concealment vector must be sent whenever the picture has them, so a failed choice
        // becomes zero instead of being left out.
        if (!choose_vector(!frame_pic, b, 0, 0, false, mv)) mv[0] = mv[1] = 0;
        write_motion_vectors(0, pr, true, rng_.range(0, 1), mv);
        bw_.bit(1);  // marker after concealment vectors
        count("concealment_vectors");
    } else {
        if (flags & kFwd) write_motion_vectors(0, pr, false, 0, nullptr);
        if (flags & kBwd) write_motion_vectors(1, pr, false, 0, nullptr);
    }

    const int nblocks = seq_.chroma == 1 ? 6 : 8;
    bool coded[8] = {};
    if (intra) {
        for (int i = 0; i < nblocks; ++i) coded[i] = true;
    } else if (flags & kPattern) {
        int cbp, cbp1 = 0;
        do {
            // A pattern type must have at least one coded block. In 4:2:0 cbp itself must
            // therefore be non-zero; in 4:2:2 it may be 0 if the two extra chroma bits are not,
            // which the loop ensures.
            cbp = rng_.chance(20) ? 63 : rng_.range(seq_.chroma == 1 ? 1 : 0, 63);
            if (seq_.chroma == 2) cbp1 = rng_.range(0, 3);
        } while (cbp == 0 && cbp1 == 0);
        bw_.put(kCbp[cbp]);
        if (seq_.chroma == 2) bw_.put(cbp1, 2);
        // The highest bit stands for block 0: cbp 33, binary 100001, codes block 0 and block 5.
        for (int i = 0; i < 6; ++i) coded[i] = cbp & (1 << (5 - i));
        if (seq_.chroma == 2) {
            coded[6] = cbp1 & 2;
            coded[7] = cbp1 & 1;
        }
        if (cbp == 0) count("cbp_zero_422");
    }

    if (!intra) {
        // Any non-intra macroblock puts the DC predictors back to the middle, so the next intra
        // one starts its differences from there.
        for (int& d : dc_pred_) d = 1 << (7 + pic_.dc_prec);
    }
    for (int i = 0; i < nblocks; ++i)
        if (coded[i]) write_block(i, intra);

    // Predictor resets the decoder performs after this macroblock.
    if (intra && !pic_.cmv) std::memset(pmv_, 0, sizeof pmv_);
    // A macroblock without motion compensation counts as a zero vector, and the decoder clears its
    // predictors to match.
    if (pic_.type == kP && !intra && !(flags & kFwd)) std::memset(pmv_, 0, sizeof pmv_);
    prev_intra_ = intra;
    if (!intra) {
        if (!(flags & (kFwd | kBwd))) pr.fwd = false;
        prev_pred_ = pr;
    }
}

// Coefficient tables are indexed by (run, level) at first use.
struct DctIndex {
    // Indexed by run 0 to 31 and level 0 to 40; null means the pair has no code and needs an
    // escape. The pointers lead into the constant tables, so no entry is copied.
    const DctCode* code[32][41] = {};
    DctIndex(const DctCode* t, size_t n) {
        for (size_t i = 0; i < n; ++i) code[t[i].run][t[i].level] = &t[i];
    }
};

const DctIndex& dct_index(int table) {
    static const DctIndex t0(kDctTable0, sizeof kDctTable0 / sizeof kDctTable0[0]);
    static const DctIndex t1(kDctTable1, sizeof kDctTable1 / sizeof kDctTable1[0]);
    return table ? t1 : t0;
}

void Generator::write_coefficient(const int table, int run, int level, bool first_nonintra, bool force_escape) {
    const int mag = level < 0 ? -level : level;
    // A coded non-intra block cannot begin with the end-of-block code, so a shorter code for run
    // 0, level 1 is free in that one place. Later coefficients take the table's code.
    if (first_nonintra && run == 0 && mag == 1 && !force_escape) {
        bw_.bit(1);  // the short form only the first coefficient has
        bw_.bit(level < 0);
        count("dct_first_1s");
        return;
    }
    // The limits are checked before the lookup, as runs up to 63 and levels up to 2047 would read
    // outside the array.
    const DctCode* c = (mag <= 40 && run <= 31) ? dct_index(table).code[run][mag] : nullptr;
    if (c && !force_escape) {
        bw_.put(c->bits, c->len);
        bw_.bit(level < 0);
        count(table ? "dct_table1_code" : "dct_table0_code");
        return;
    }
    bw_.put(kDctEscape);
    bw_.put(run, 6);
    // Twelve bits in two's complement, sign included: -5 is sent as 0xFFB.
    bw_.put(static_cast<uint32_t>(level) & 0xFFF, 12);
    count(c ? "dct_escape_forced" : "dct_escape_needed");
}

void Generator::write_block(int index, bool intra) {
    int pos = 0;
    if (intra) {
        // DC: differential against the predictor of this colour component,
        // kept inside the range the precision allows.
        const int comp = index < 4 ? 0 : (index % 2 == 0 ? 1 : 2);
        const int maxv = (1 << (8 + pic_.dc_prec)) - 1;
        int target;
        if (rng_.chance(20)) target = rng_.range(0, maxv);
        else target = dc_pred_[comp] + rng_.range(-24, 24) * (1 << pic_.dc_prec) / 2;
        target = std::max(0, std::min(maxv, target));
        const int diff = target - dc_pred_[comp];
        int size = 0;
        for (int a = diff < 0 ? -diff : diff; a; a >>= 1) ++size;
        bw_.put(comp == 0 ? kDcSizeLuma[size] : kDcSizeChroma[size]);
        // A positive difference is sent as it is, a negative one with 2^size - 1 added, so the top
        // bit tells the sign. With size 3, 5 is 101 and -5 is 2, or 010.
        if (size) bw_.put(static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1), size);
        count("dc_size_" + std::to_string(size));
        dc_pred_[comp] = target;
        // The DC has taken scan position 0, so the coefficients start behind it.
        pos = 1;
    }
    const int table = intra && pic_.intra_vlc ? 1 : 0;
    const int q = qscale(qcode_);
    const int* w = intra ? w_intra_ : w_nonintra_;
    // Largest level at scan index n that reconstructs to at most kMaxCoef.
    auto max_level = [&](int n) {
        const int wq = w[kScan[pic_.alt_scan][n]] * q;
        // The inverse of the formulas in recon. For a weight times scale of 32, intra allows level
        // 150, which reconstructs to 300; non-intra allows 149, which gives 299.
        return intra ? 16 * kMaxCoef / wq : (32 * kMaxCoef / wq - 1) / 2;
    };
    auto recon = [&](int n, int mag) {
        const int wq = w[kScan[pic_.alt_scan][n]] * q;
        return intra ? 2 * mag * wq / 32 : (2 * mag + 1) * wq / 32;
    };
    int ncoef = rng_.chance(10) ? rng_.range(8, 30) : rng_.range(0, 5);
    // A block marked as coded must hold a coefficient; an intra block has its DC and may end right
    // after it.
    if (!intra && ncoef == 0) ncoef = 1;
    int sum = 0;
    for (int k = 0; k < ncoef && pos <= 63; ++k) {
        const int room = 63 - pos;  // largest run that still fits
        int run, level;
        const int r = rng_.range(0, 99);
        bool force_escape = false;
        // Four kinds of coefficient: short runs with small levels, a random table entry so that
        // rare codes turn up too, free pairs that may be forced into an escape, and large levels.
        // The limits below may still shrink them.
        if (r < 55) {
            run = std::min(room, rng_.range(0, 3));
            level = rng_.range(1, 2);
        } else if (r < 85) {
            const DctCode* t = table ? kDctTable1 : kDctTable0;
            const int n = static_cast<int>(table ? sizeof kDctTable1 / sizeof kDctTable1[0]
                                                 : sizeof kDctTable0 / sizeof kDctTable0[0]);
            const DctCode& c = t[rng_.range(0, n - 1)];
            run = std::min(room, c.run);
            level = c.level;
        } else if (r < 95) {
            run = rng_.range(0, room);
            level = rng_.range(1, 12);
            force_escape = rng_.chance(40);
        } else {
            run = rng_.range(0, std::min(room, 8));
            level = rng_.chance(80) ? rng_.range(41, 300) : rng_.range(301, 2047);
        }
        // Move to a position whose weight allows a coefficient at all.
        while (run > 0 && max_level(pos + run) < 1) --run;
        // For non-intra blocks pick_qscale_code makes sure that level 1 fits at any position, so
        // the failure would mean a broken rule. An intra block with a coarse quantiser can get
        // here and simply ends.
        if (max_level(pos + run) < 1) {
            if (!intra && k == 0) die("internal", "quantiser too coarse for a non-intra block");
            break;
        }
        level = std::min(level, max_level(pos + run));
        // The first coefficient is exempt, so a non-intra block cannot end up empty.
        if (k > 0 && sum + recon(pos + run, level) > kMaxBlockSum) break;
        sum += recon(pos + run, level);
        if (rng_.chance(50)) level = -level;
        write_coefficient(table, run, level, !intra && k == 0, force_escape);
        // The run counts the zeros skipped and the coefficient takes one place more: from position
        // 1 with run 2 it lands on 3, and the next starts at 4.
        pos += run + 1;
    }
    bw_.put(table ? kEob1 : kEob0);
}

// The code tables must be prefix-free; checked once so a typo in a table
// shows up as a clear failure instead of as a decoder complaint.
bool prefix_free(std::vector<Vlc> codes) {
    for (size_t i = 0; i < codes.size(); ++i)
        for (size_t j = 0; j < codes.size(); ++j) {
            if (i == j) continue;
            const Vlc& a = codes[i];
            const Vlc& b = codes[j];
            // Cuts the longer code down to the length of the shorter and compares: 01 against 010
            // clashes, as 010 shifted by one is 01. Two equal codes clash too.
            if (a.len <= b.len && (b.bits >> (b.len - a.len)) == a.bits) return false;
        }
    return true;
}

void self_check() {
    // Increments start at 1, so entry 0 is left out; the escape shares the same code space and is
    // checked with them.
    std::vector<Vlc> v(kMbaInc + 1, kMbaInc + 34);
    v.push_back(kMbaEscape);
    if (!prefix_free(v)) die("internal", "macroblock_address_increment table is not prefix-free");
    v.assign(kCbp, kCbp + 64);
    if (!prefix_free(v)) die("internal", "coded_block_pattern table is not prefix-free");
    v.assign(kMotionCode, kMotionCode + 17);
    if (!prefix_free(v)) die("internal", "motion_code table is not prefix-free");
    v.assign(kDcSizeLuma, kDcSizeLuma + 12);
    if (!prefix_free(v)) die("internal", "dct_dc_size_luminance table is not prefix-free");
    v.assign(kDcSizeChroma, kDcSizeChroma + 12);
    if (!prefix_free(v)) die("internal", "dct_dc_size_chrominance table is not prefix-free");
    for (int t = 0; t < 2; ++t) {
        v.clear();
        const DctCode* tab = t ? kDctTable1 : kDctTable0;
        const size_t n = t ? sizeof kDctTable1 / sizeof kDctTable1[0] : sizeof kDctTable0 / sizeof kDctTable0[0];
        for (size_t i = 0; i < n; ++i) v.push_back({tab[i].bits, tab[i].len});
        // End of block and escape are read where a coefficient code could stand, so they belong in
        // the check. The short first-coefficient form depends on its place and is not part of it.
        v.push_back(t ? kEob1 : kEob0);
        v.push_back(kDctEscape);
        if (!prefix_free(v)) die("internal", "DCT coefficient table is not prefix-free");
    }
}

void usage(FILE* f) {
    std::fprintf(f,
                 "usage: streamgen [options] -o OUT.m2v\n"
                 "Writes a random but valid MPEG-2 video elementary stream.\n"
                 "  --seed N         random seed (default 1); same seed, same stream\n"
                 "  --frames N       frames to code, 1..1000 (default 8)\n"
                 "  --width W        luma width, multiple of 16, 16..4080 (default 176)\n"
                 "  --height H       luma height, multiple of 16, 16..2800 (default 144)\n"
                 "  --chroma 420|422 chroma format (default: chosen by the seed)\n"
                 "  --profile P      all: frame and field pictures mixed (default)\n"
                 "                   frames: frame pictures only (progressive sequences too)\n"
                 "                   fields: field pictures only\n"
                 "                   dualprime: I/P only, dual-prime prediction used\n"
                 "                   intra: I pictures only\n"
                 "  --fields         same as --profile fields\n"
                 "  --summary        print the frames in display order: type and\n"
                 "                   f (frame picture), t/b (fields, top/bottom first)\n"
                 "  --stats          print how often each coding tool was used\n"
                 "  --trace          print every macroblock's choices to stderr\n"
                 "  --disputed       also use the legal constructs ffmpeg and libmpeg2\n"
                 "                   decode differently (see README)\n"
                 "  -o FILE          output file (required)\n");
}

// Returns only for a whole decimal number within lo..hi; otherwise prints the usage and exits with
// 2. Overflow shows in errno and trailing text in *end. An empty argument parses as 0, which the
// callers' lower limits refuse.
int parse_int(const char* opt, const char* v, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    const long x = v ? std::strtol(v, &end, 10) : 0;
    if (!v || errno || !end || *end || x < lo || x > hi) {
        char why[96];
        std::snprintf(why, sizeof why, "expects an integer in %ld..%ld", lo, hi);
        usage(stderr);
        die(opt, why, 2);
    }
    return static_cast<int>(x);
}

}  // namespace
}  // namespace streamgen

// Reads the options, checks the code tables, builds the whole stream in memory and writes it in
// one go. Exit codes are 0 for success, 1 for a failure while generating or writing and 2 for a
// bad command line.
int main(int argc, char** argv) {
    using namespace streamgen;
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Null when the option comes last; branches that take a value check for that and then step
        // over it with ++i.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--seed") {
            char* end = nullptr;
            errno = 0;
            if (!v) die(a, "needs a value", 2);
            opt.seed = std::strtoull(v, &end, 10);
            if (errno || !end || *end) die(a, "expects a non-negative integer", 2);
            ++i;
        } else if (a == "--frames") {
            opt.frames = parse_int("--frames", v, 1, 1000), ++i;
        } else if (a == "--width") {
            opt.width = parse_int("--width", v, 16, 4080), ++i;
            if (opt.width % 16) die(a, "must be a multiple of 16", 2);
        } else if (a == "--height") {
            opt.height = parse_int("--height", v, 16, 2800), ++i;
            if (opt.height % 16) die(a, "must be a multiple of 16", 2);
        } else if (a == "--chroma") {
            if (!v) die(a, "needs 420 or 422", 2);
            if (std::strcmp(v, "420") == 0) opt.chroma = 1;
            else if (std::strcmp(v, "422") == 0) opt.chroma = 2;
            else die(a, "expects 420 or 422", 2);
            ++i;
        } else if (a == "--profile") {
            if (!v) die(a, "needs a value", 2);
            const std::string p = v;
            if (p == "all") opt.profile = Profile::kAll;
            else if (p == "frames") opt.profile = Profile::kFrames;
            else if (p == "fields") opt.profile = Profile::kFields;
            else if (p == "dualprime") opt.profile = Profile::kDualPrime;
            else if (p == "intra") opt.profile = Profile::kIntra;
            else die(a, "expects all, frames, fields, dualprime or intra", 2);
            ++i;
        } else if (a == "--fields") {
            opt.profile = Profile::kFields;
        } else if (a == "--summary") {
            opt.summary = true;
        } else if (a == "--disputed") {
            opt.disputed = true;
        } else if (a == "--trace") {
            opt.trace = true;
        } else if (a == "--stats") {
            opt.stats = true;
        } else if (a == "-o") {
            if (!v) die(a, "needs a file name", 2);
            opt.out = v;
            ++i;
        } else {
            usage(stderr);
            die(a, "unknown option", 2);
        }
    }
    if (opt.out.empty()) {
        usage(stderr);
        die("-o", "an output file is required", 2);
    }
    // Runs before the generator, so a broken table stops the program before it writes a stream no
    // decoder could read.
    self_check();
    Generator g(opt);
    g.run();
    // Opened only once the stream is complete, so an internal failure leaves an existing file
    // untouched.
    FILE* f = std::fopen(opt.out.c_str(), "wb");
    if (!f) die(opt.out, std::strerror(errno));
    const auto& b = g.bytes();
    // fclose is checked as well, because buffered bytes may not reach the disk until then.
    if (std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) die(opt.out, "write failed");
    if (opt.summary) std::printf("%s\n", g.summary().c_str());
    // Statistics go to stderr and the summary to stdout, so a script can read the summary alone.
    if (opt.stats)
        for (const auto& [k, n] : g.stats()) std::fprintf(stderr, "%-28s %ld\n", k.c_str(), n);
    return 0;
}
