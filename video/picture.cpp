#include "video/picture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <chrono>

#if defined(__linux__)
#include <sched.h>
#endif

#include "engine/info.h"
#include "engine/worker.h"
#include "idct/idct.h"
#include "input/bitstream.h"
#include "video/coefficients.h"
#include "video/motion.h"
#include "video/vlc.h"
#include "output/display.h"
#include "output/frame_output.h"
#include "platform/memory.h"
#include "video/headers.h"

FrameStores stores;
DecoderState decoder;
ReconstructionSettings reconstruction;
BlockStore* block_store = nullptr;

namespace {

std::uint8_t* aligned_plane(std::size_t bytes) {
    // Rounded up to the alignment, and never empty, so every plane is a real
    // allocation even for a zero-sized picture.
    std::size_t size = (bytes + 63) / 64 * 64;
    if (size == 0) size = 64;
    return static_cast<std::uint8_t*>(std::aligned_alloc(64, size));
}

void free_store(FrameStore& s) {
    std::free(s.y);
    std::free(s.cb);
    std::free(s.cr);
    s = FrameStore{};
}

}  // namespace

bool picture_size_supported(int horizontal_size, int vertical_size) {
    return horizontal_size >= 1 && horizontal_size <= MAX_PICTURE_SIDE && vertical_size >= 1 &&
           vertical_size <= MAX_PICTURE_SIDE;
}

bool allocate_frame_stores() {
    stores.horizontal_size = video.horizontal_size;
    stores.vertical_size = video.vertical_size;
    stores.chroma_format = video.chroma_format;
    stores.mb_width = (video.horizontal_size + 15) / 16;
    stores.mb_height = video.progressive_sequence ? (video.vertical_size + 15) / 16 : 2 * ((video.vertical_size + 31) / 32);
    stores.coded_width = 16 * stores.mb_width;
    stores.coded_height = 16 * stores.mb_height;
    stores.chroma_width = video.chroma_format == 3 ? stores.coded_width : stores.coded_width / 2;
    stores.chroma_height = video.chroma_format == 1 ? stores.coded_height / 2 : stores.coded_height;
    static const int block_counts[4] = {0, 6, 8, 12};
    stores.block_count = block_counts[video.chroma_format & 3];

    const std::size_t w = static_cast<std::size_t>(stores.coded_width);
    const std::size_t h = static_cast<std::size_t>(stores.coded_height);
    const std::size_t luma = w * h;
    const std::size_t chroma = static_cast<std::size_t>(stores.chroma_width) * static_cast<std::size_t>(stores.chroma_height);
    FrameStore* order[3] = {&stores.backward, &stores.forward, &stores.auxiliary};
    for (FrameStore* s : order) s->y = aligned_plane(luma);
    for (FrameStore* s : order) s->cb = aligned_plane(chroma);
    for (FrameStore* s : order) s->cr = aligned_plane(chroma);
    stores.chroma422[0] = aligned_plane(luma / 2);
    stores.chroma422[1] = aligned_plane(luma / 2);
    stores.rgb = aligned_plane(3 * luma);
    stores.yuy2 = aligned_plane(2 * luma);
    stores.filtered_luma = aligned_plane(luma);

    bool ok = stores.chroma422[0] && stores.chroma422[1] && stores.rgb && stores.yuy2 && stores.filtered_luma;
    for (FrameStore* s : order) ok = ok && s->y && s->cb && s->cr;
    if (!ok) {
        release_frame_stores();
        return false;
    }
    // Fresh stores read as black rather than as whatever the heap held. The
    // stores and the RGB picture are written whole by every run that shows
    // one; their pages come in one call each rather than a fault per page.
    for (FrameStore* s : order) {
        platform::prefault(s->y, luma);
        platform::prefault(s->cb, chroma);
        platform::prefault(s->cr, chroma);
    }
    platform::prefault(stores.rgb, 3 * luma);
    for (FrameStore* s : order) {
        std::memset(s->y, 16, luma);
        std::memset(s->cb, 128, chroma);
        std::memset(s->cr, 128, chroma);
    }
    stores.target = stores.backward;
    stores.exist = 1;
    setup_overlay();
    return true;
}

void release_frame_stores() {
    free_store(stores.forward);
    free_store(stores.backward);
    free_store(stores.auxiliary);
    stores.target = FrameStore{};
    for (auto*& p : stores.chroma422) { std::free(p); p = nullptr; }
    std::free(stores.rgb);
    stores.rgb = nullptr;
    std::free(stores.yuy2);
    stores.yuy2 = nullptr;
    std::free(stores.filtered_luma);
    stores.filtered_luma = nullptr;
    stores.exist = 0;
}

namespace {

constexpr int MB_INTRA = 1, MB_PATTERN = 2, MB_BACKWARD = 4, MB_FORWARD = 8, MB_QUANT = 16;

const std::uint8_t non_linear_quantiser_scale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
                                                    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

inline void set_quantiser_scale(int code) {
    video.quantiser_scale = video.q_scale_type ? non_linear_quantiser_scale[code] : 2 * code;
}

void add_block_scalar(std::uint8_t* dst, int stride, const std::int16_t* block) {
    for (int r = 0; r < 8; ++r, dst += stride, block += 8)
        for (int i = 0; i < 8; ++i) {
            const int v = dst[i] + block[i];
            dst[i] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
}

void store_block_scalar(std::uint8_t* dst, int stride, const std::int16_t* block) {
    for (int r = 0; r < 8; ++r, dst += stride, block += 8)
        for (int i = 0; i < 8; ++i) {
            const int v = block[i] + 128;
            dst[i] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
}

void clear_block_scalar(std::int16_t* block) {
    for (int i = 0; i < 64; ++i) block[i] = 0;
}

// Decodes macroblock_address_increment; status 4 on an invalid code.
int decode_address_increment() {
    int increment = 0;
    for (;;) {
        const std::uint32_t v = peek_bits(11);
        if (v >= 1024) {
            skip_bits(1);
            return increment + 1;
        }
        if (v < 24) {
            if (v == 8) {  // macroblock_escape
                skip_bits(11);
                increment += 33;
                continue;
            }
            if (v == 15) {  // macroblock_stuffing
                skip_bits(11);
                continue;
            }
            run.decode_status = 4;
            return 1;
        }
        const VlcEntry& e = vlc.mb_address_increment[v];
        skip_bits(e.length);
        return increment + e.value;
    }
}

// One macroblock handed from the bitstream decoding to the reconstruction:
// everything the prediction and the block writes need, the coefficients
// included. The picture-wide state (stores, picture structure and type,
// field order) stays where it is: it changes only between pictures, when
// the reconstruction has caught up.
struct alignas(64) MacroblockJob {
    int bx = 0, by = 0;
    int macroblock_type = 0, motion_type = 0, dct_type = 0, pattern = 0;
    int block_count = 6;
    bool frame = true;
    bool direct = false;  // the coefficients are in the block store, not listed
    int quantiser_scale = 0;
    MotionState m;
    MacroblockCoefficients coefficients;
};

// A block of 64 coefficients for the transforms; they leave it clear. One
// for each thread that reconstructs, so that it stays in that core's cache.
struct alignas(64) ScratchBlock {
    std::int16_t c[64] = {};
};

void reconstruct_macroblock(const MacroblockJob& job, ScratchBlock& scratch);

// The cores this process may run on: two threads on one core would only
// take turns.
int usable_cores() {
    static const int cores = [] {
#if defined(__linux__)
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
#endif
        return static_cast<int>(std::thread::hardware_concurrency());
    }();
    return cores;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until done() holds. `word` is what the other side changes before
// done() can hold; `sleeping` tells it that a wake-up is wanted. A short
// spin first: in a running decode the other side is rarely far behind.
template <class Done>
void wait_until(const std::atomic<std::uint64_t>& word, std::atomic<bool>& sleeping, Done done) {
    for (int spin = 0; spin < 2000; ++spin) {
        if (done()) return;
        cpu_relax();
    }
    for (;;) {
        const std::uint64_t seen = word.load(std::memory_order_acquire);
        sleeping.store(true, std::memory_order_seq_cst);
        if (done()) break;
        word.wait(seen, std::memory_order_acquire);
        if (done()) break;
    }
    sleeping.store(false, std::memory_order_relaxed);
}

// Changes word and wakes the other side if it sleeps on it. With both sides
// sequentially consistent, either the sleeper sees the new value before it
// sleeps or the changer sees the sleeper's flag.
inline void advance(std::atomic<std::uint64_t>& word, std::uint64_t value, std::atomic<bool>& sleeping) {
    word.store(value, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst)) word.notify_all();
}

// The macroblocks of a picture pass through a ring of jobs: the worker fills
// them, a reconstruction thread of its own predicts and writes them, so that
// the two halves of the decoding run side by side on two cores. The results
// are those of doing each job at once, which is what happens without the
// thread; the worker waits for the ring to empty at the end of every
// picture, before anything reads the stores or changes the picture state.
class ReconstructionRing {
public:
    static constexpr std::uint64_t SLOTS = 64;
    // Jobs are handed over in batches: every change of the count moves its
    // cache line between the cores.
    static constexpr std::uint64_t BATCH = 8;

    void begin_picture() {
        threaded_ = reconstruction.threaded && usable_cores() > 1 && trial_.wants_thread();
        if (threaded_ && !thread_started_) {
            thread_started_ = true;
            // Never joined: it waits for jobs for the life of the process.
            std::thread([this] { serve(); }).detach();
        }
        picture_start_ = std::chrono::steady_clock::now();
    }
    bool threaded() const { return threaded_; }
    void end_picture() {
        drain();
        trial_.count(threaded_, video.picture_coding_type, std::chrono::steady_clock::now() - picture_start_);
    }
    // The job to fill next. Macroblocks of one picture can be reconstructed
    // in any order and by either thread (each writes its own area and reads
    // only the reference stores), so while the ring is full the worker
    // reconstructs the next one itself instead of waiting.
    MacroblockJob& next() {
        inline_ = false;
        if (threaded_ && produced_local_ - completed_seen_ >= SLOTS) {
            // Only the thread takes jobs while the worker fills them, one
            // after the other: the completed count tells which slots are free.
            completed_seen_ = completed_.load(std::memory_order_acquire);
            if (produced_local_ - completed_seen_ >= SLOTS) {
                hand_over();
                inline_ = true;
                return own_;
            }
        }
        return slots_[produced_local_ % SLOTS];
    }
    void publish() {
        if (!threaded_) {
            reconstruct_macroblock(slots_[produced_local_ % SLOTS], worker_scratch_);
            return;
        }
        if (inline_) {
            reconstruct_macroblock(own_, worker_scratch_);
            return;
        }
        ++produced_local_;
        if (produced_local_ - handed_over_ >= BATCH) hand_over();
    }
    // Every job published has been reconstructed. The worker takes the jobs
    // still waiting itself: a thread slowed or descheduled by the system
    // then holds up the picture by one macroblock at most.
    void drain() {
        if (!threaded_) return;
        hand_over();
        for (;;) {
            const std::uint64_t job = claim(produced_local_);
            if (job == NO_JOB) break;
            reconstruct_macroblock(slots_[job % SLOTS], worker_scratch_);
            complete();
        }
        wait_until(completed_, producer_sleeping_, [this] {
            completed_seen_ = completed_.load(std::memory_order_acquire);
            return completed_seen_ == produced_local_;
        });
    }

private:
    static constexpr std::uint64_t NO_JOB = ~std::uint64_t(0);

    void hand_over() {
        if (handed_over_ == produced_local_) return;
        handed_over_ = produced_local_;
        advance(produced_, handed_over_, consumer_sleeping_);
    }
    // The next job not yet taken, below `available`; NO_JOB if none.
    std::uint64_t claim(std::uint64_t available) {
        std::uint64_t job = claimed_.load(std::memory_order_relaxed);
        while (job < available)
            if (claimed_.compare_exchange_weak(job, job + 1, std::memory_order_acq_rel)) return job;
        return NO_JOB;
    }
    void complete() {
        completed_.fetch_add(1, std::memory_order_seq_cst);
        if (producer_sleeping_.load(std::memory_order_seq_cst)) completed_.notify_all();
    }
    void serve() {
        for (;;) {
            wait_until(produced_, consumer_sleeping_, [&] {
                return produced_.load(std::memory_order_acquire) > claimed_.load(std::memory_order_relaxed);
            });
            for (;;) {
                const std::uint64_t available = produced_.load(std::memory_order_acquire);
                const std::uint64_t job = claim(available);
                if (job == NO_JOB) break;
                // The next job's first lines, which the worker's core holds,
                // on their way while this one is reconstructed.
                if (job + 1 < available) {
                    const char* next_job = reinterpret_cast<const char*>(&slots_[(job + 1) % SLOTS]);
                    for (int line = 0; line < 6; ++line) __builtin_prefetch(next_job + 64 * line);
                }
                reconstruct_macroblock(slots_[job % SLOTS], thread_scratch_);
                complete();
            }
        }
    }

    // Whether the second core pays is measured rather than assumed: where
    // the two cores are far apart (other dies of a processor, or a virtual
    // machine's cores spread over them) handing the macroblocks over can cost
    // more than it saves. A few pictures each way now and then, and the
    // faster way for the pictures after them.
    struct Trial {
        static constexpr int TRIAL = 12, RUN = 240;
        int picture = 0;  // within the cycle: TRIAL with, TRIAL without, then RUN the faster way
        // Time and pictures of each way by picture type (I, P, B cost very
        // differently, and a dozen pictures hold them in no fixed mix).
        std::chrono::steady_clock::duration spent[2][4] = {};
        int pictures[2][4] = {};
        bool faster_threaded = true;

        bool wants_thread() const {
            if (picture < TRIAL) return true;
            if (picture < 2 * TRIAL) return false;
            return faster_threaded;
        }
        void count(bool threaded, int type, std::chrono::steady_clock::duration t) {
            if (picture < 2 * TRIAL) {
                spent[threaded][type & 3] += t;
                ++pictures[threaded][type & 3];
            }
            if (++picture == 2 * TRIAL) decide();
            if (picture == 2 * TRIAL + RUN) {
                picture = 0;
                for (int way = 0; way < 2; ++way)
                    for (int k = 0; k < 4; ++k) {
                        spent[way][k] = {};
                        pictures[way][k] = 0;
                    }
            }
        }
        // Each way's mean time per picture type, weighed by how often the
        // type came in both trials together; a type only one way saw is left
        // out.
        void decide() {
            double cost[2] = {0, 0};
            for (int k = 0; k < 4; ++k) {
                if (!pictures[0][k] || !pictures[1][k]) continue;
                const int n = pictures[0][k] + pictures[1][k];
                for (int way = 0; way < 2; ++way)
                    cost[way] += n * std::chrono::duration<double>(spent[way][k]).count() / pictures[way][k];
            }
            faster_threaded = cost[1] <= cost[0];
        }
    };

    MacroblockJob slots_[SLOTS];
    MacroblockJob own_;  // reconstructed by the worker itself
    Trial trial_;
    std::chrono::steady_clock::time_point picture_start_;
    ScratchBlock worker_scratch_;
    alignas(64) ScratchBlock thread_scratch_;
    bool inline_ = false;
    // The worker's own counts: jobs filled, handed over, and the completed
    // count it last read.
    std::uint64_t produced_local_ = 0, handed_over_ = 0, completed_seen_ = 0;
    alignas(64) std::atomic<std::uint64_t> produced_{0};
    std::atomic<bool> consumer_sleeping_{false};
    alignas(64) std::atomic<std::uint64_t> claimed_{0};
    alignas(64) std::atomic<std::uint64_t> completed_{0};
    std::atomic<bool> producer_sleeping_{false};
    alignas(64) bool threaded_ = false;
    bool thread_started_ = false;
};

// Where each block of a macroblock goes, made once per picture: the plane,
// the offset from the macroblock's corner in it and the line step, for
// frame and for field DCT.
struct BlockPlacement {
    std::uint8_t* const* plane[12];  // &stores.target.y, .cb or .cr
    std::ptrdiff_t offset[2][12];
    int stride[2][12];
    // The macroblock's corner: luminance and chrominance lines per macroblock
    // row of 16 lines, and the chrominance's horizontal and vertical scale.
    std::ptrdiff_t luma_row, chroma_row;
    int chroma_shift_x, chroma_shift_y;
};
BlockPlacement placement;

void place_blocks(bool frame) {
    BlockPlacement& p = placement;
    const std::ptrdiff_t W = stores.coded_width, CW = stores.chroma_width;
    const int cf = video.chroma_format;
    const std::ptrdiff_t lines = frame ? 1 : 2;  // a field's lines lie every other line of the store
    p.chroma_shift_x = cf == 3 ? 0 : 1;
    p.chroma_shift_y = cf == 1 ? 1 : 0;
    p.luma_row = lines * W;
    p.chroma_row = lines * CW;
    for (int dct = 0; dct < 2; ++dct)
        for (int comp = 0; comp < 12; ++comp) {
            const int b0 = comp & 1, b1 = (comp >> 1) & 1;
            if (comp < 4) {
                p.plane[comp] = &stores.target.y;
                if (!frame) {
                    p.offset[dct][comp] = 2 * W * 8 * b1 + 8 * b0;
                    p.stride[dct][comp] = static_cast<int>(2 * W);
                } else if (dct) {
                    p.offset[dct][comp] = W * b1 + 8 * b0;
                    p.stride[dct][comp] = static_cast<int>(2 * W);
                } else {
                    p.offset[dct][comp] = W * 8 * b1 + 8 * b0;
                    p.stride[dct][comp] = static_cast<int>(W);
                }
            } else {
                p.plane[comp] = (comp & 1) ? &stores.target.cr : &stores.target.cb;
                const int h8 = comp & 8;
                if (!frame) {
                    p.offset[dct][comp] = 2 * CW * 8 * b1 + h8;
                    p.stride[dct][comp] = static_cast<int>(2 * CW);
                } else if (dct && cf != 1) {
                    p.offset[dct][comp] = CW * b1 + h8;
                    p.stride[dct][comp] = static_cast<int>(2 * CW);
                } else {
                    p.offset[dct][comp] = CW * 8 * b1 + h8;
                    p.stride[dct][comp] = static_cast<int>(CW);
                }
            }
        }
}

void write_blocks(const MacroblockJob& job, ScratchBlock& scratch) {
    const BlockPlacement& p = placement;
    const MacroblockCoefficients& k = job.coefficients;
    const int dct = job.dct_type ? 1 : 0;
    const bool intra = job.macroblock_type & MB_INTRA;
    const std::ptrdiff_t luma = p.luma_row * job.by + job.bx;
    const std::ptrdiff_t chroma = p.chroma_row * (job.by >> p.chroma_shift_y) + (job.bx >> p.chroma_shift_x);
    // Blocks with only the first coefficient have a flat (or nearly flat)
    // transform, written without the transform proper.
    const IdctWriteFunction write = intra ? idct.transform_store : idct.transform_add;
    const IdctWriteFunction write_dc = intra ? idct.dc_store : idct.dc_add;
    const int* luma_matrix = intra ? video.intra_quantiser_matrix : video.non_intra_quantiser_matrix;
    const int* chroma_matrix = intra ? video.chroma_intra_quantiser_matrix : video.chroma_non_intra_quantiser_matrix;
    // Only the coded blocks: uncoded blocks of a predicted macroblock add
    // nothing.
    int listed = 0;
    for (std::uint32_t bits = static_cast<std::uint32_t>(job.pattern) << (32 - job.block_count), comp = 0; bits;
         bits <<= 1, ++comp) {
        const int skipped = __builtin_clz(bits);
        bits <<= skipped;
        comp += static_cast<std::uint32_t>(skipped);
        std::int16_t* block = scratch.c;
        if (job.direct) {
            block = block_store->block[comp];
        } else {
            const int n = k.count[comp];
            const int* matrix = comp < 4 || video.chroma_format == 1 ? luma_matrix : chroma_matrix;
            place_listed_coefficients(scratch.c, k.entry + listed, n, intra, matrix, job.quantiser_scale);
            listed += n;
        }
        std::uint8_t* dst = *p.plane[comp] + (comp < 4 ? luma : chroma) + p.offset[dct][comp];
        (k.end[comp] == 1 ? write_dc : write)(block, dst, p.stride[dct][comp]);
    }
}

void reconstruct_macroblock(const MacroblockJob& job, ScratchBlock& scratch) {
    if (!(job.macroblock_type & MB_INTRA)) predict_macroblock(job.bx, job.by, job.macroblock_type, job.motion_type, job.m);
    write_blocks(job, scratch);
}

// Left alive at exit: its thread may still wait on it.
ReconstructionRing& ring() {
    static ReconstructionRing* r = new ReconstructionRing;
    return *r;
}

// Drains the ring however the picture's decoding is left, the worker's exit
// included.
struct PictureReconstruction {
    PictureReconstruction() { ring().begin_picture(); }
    ~PictureReconstruction() { ring().end_picture(); }
};

struct MacroblockDecoder {
    int MBA = 0, MBAmax = 0, pending = 0;
    int dc_dct_pred[3] = {};
    MotionState m;
    int macroblock_type = 0, motion_type = 0, dct_type = 0, pattern = 0;
    int block_count = 6;
    bool frame = true;
    MacroblockJob* job = nullptr;  // being filled
    bool direct = false;           // its coefficients are in the block store

    void reset_slice_state() {
        dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
        reset_vectors();
    }
    void reset_vectors() {
        for (auto& r : m.PMV)
            for (auto& s : r) s[0] = s[1] = 0;
    }
    void reset_forward_vectors() { m.PMV[0][0][0] = m.PMV[0][0][1] = m.PMV[1][0][0] = m.PMV[1][0][1] = 0; }

    // One coded macroblock; false when an error was found (status set).
    bool decode_macroblock() {
        const int type = video.picture_coding_type;
        if (type == I_PICTURE) {
            if (read_bits(1)) macroblock_type = MB_INTRA;
            else if (read_bits(1)) macroblock_type = MB_INTRA | MB_QUANT;
            else run.decode_status = 2;
        } else {
            const std::uint32_t v = peek_bits(6);
            const VlcEntry& e = type == P_PICTURE ? vlc.mb_type_p[v] : vlc.mb_type_b[v];
            if (v == 0 || e.length == 0) {
                run.decode_status = 2;
            } else {
                skip_bits(e.length);
                macroblock_type = e.value;
            }
        }
        if (run.decode_status) return false;

        const bool intra = macroblock_type & MB_INTRA;
        const bool concealment = intra && video.concealment_motion_vectors;
        if (macroblock_type & (MB_FORWARD | MB_BACKWARD)) {
            motion_type = frame && video.frame_pred_frame_dct ? 2 : static_cast<int>(read_bits(2));
        } else if (concealment) {
            motion_type = frame ? 2 : 1;
        } else {
            motion_type = 2;
        }
        int motion_vector_count, mv_format;
        if (frame) {
            motion_vector_count = motion_type == 1 ? 2 : 1;
            mv_format = motion_type == 2 ? 1 : 0;
        } else {
            motion_vector_count = motion_type == 2 ? 2 : 1;
            mv_format = 0;
        }
        const int dmv = motion_type == 3;
        const int mvscale = mv_format == 0 && frame;
        dct_type = frame && !video.frame_pred_frame_dct && (macroblock_type & (MB_INTRA | MB_PATTERN))
                       ? static_cast<int>(read_bits(1))
                       : 0;
        if (macroblock_type & MB_QUANT) set_quantiser_scale(static_cast<int>(read_bits(5)));

        if ((macroblock_type & MB_FORWARD) || concealment) {
            // f_code 0 is forbidden and has no vector range: a damaged picture.
            if (video.f_code[0][0] == 0 || video.f_code[0][1] == 0) {
                run.decode_status = 10;
                return false;
            }
            decode_motion_vectors(m, 0, motion_vector_count, mv_format, video.f_code[0][0] - 1, video.f_code[0][1] - 1,
                                  dmv, mvscale);
            if (run.decode_status == 10) return false;
        }
        if (macroblock_type & MB_BACKWARD) {
            if (video.f_code[1][0] == 0 || video.f_code[1][1] == 0) {
                run.decode_status = 10;
                return false;
            }
            decode_motion_vectors(m, 1, motion_vector_count, mv_format, video.f_code[1][0] - 1, video.f_code[1][1] - 1,
                                  0, mvscale);
            if (run.decode_status == 10) return false;
        }
        if (concealment) skip_bits(1);

        if (macroblock_type & MB_PATTERN) {
            const std::uint32_t v = peek_bits(9);
            if (v == 0) {
                run.decode_status = 3;
                pattern = 0;
                return false;
            }
            const VlcEntry& e = vlc.coded_block_pattern[v];
            skip_bits(e.length);
            pattern = e.value;
            if (video.chroma_format == 2) pattern = (pattern << 2) | static_cast<int>(read_bits(2));
            else if (video.chroma_format == 3) pattern = (pattern << 6) | static_cast<int>(read_bits(6));
        } else {
            pattern = intra ? (1 << block_count) - 1 : 0;
        }

        // Only coded blocks are decoded, transformed and written. The blocks
        // are clear: the writes leave them so.
        // Reconstructed here at once: the coefficients can go straight into
        // the block store.
        direct = !ring().threaded();
        if (pattern && !decode_macroblock_blocks(job->coefficients, pattern, block_count, intra, dc_dct_pred,
                                                 direct ? block_store->block : nullptr)) {
            // The blocks decoded so far are not written: clear them here.
            if (direct) std::memset(block_store, 0, sizeof(BlockStore));
            return false;
        }

        if (!intra) dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
        if (intra && !video.concealment_motion_vectors) reset_vectors();
        if (type == P_PICTURE && !(macroblock_type & (MB_FORWARD | MB_INTRA))) {
            reset_forward_vectors();
            if (frame) {
                motion_type = 2;
            } else {
                motion_type = 1;
                m.motion_vertical_field_select[0][0] = video.picture_structure == BOTTOM_FIELD;
            }
        }
        return true;
    }

    void skipped_macroblock() {
        pattern = 0;
        dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
        if (video.picture_coding_type == P_PICTURE) reset_forward_vectors();
        if (frame) {
            motion_type = 2;
        } else {
            motion_type = 1;
            const int bottom = video.picture_structure == BOTTOM_FIELD;
            m.motion_vertical_field_select[0][0] = m.motion_vertical_field_select[0][1] = bottom;
        }
        macroblock_type &= ~MB_INTRA;
    }

    // The error path: the macroblock is dropped, the slice abandoned.
    void error_path() {
        info_set_text(INFO_STATUS, "V.E.!");
        run.decode_status = 0;
    }

    // Decodes every slice of the picture.
    void decode_slices() {
        // Clear, as the transforms leave the blocks they write.
        std::memset(block_store, 0, sizeof(BlockStore));
        invalidate_scaled_matrices();
        for (;;) {
            next_start_code();
            const std::uint32_t code = read_bits(32);
            if (code < 0x101 || code > 0x1AF) {
                run.decode_status = 10;
                return;
            }
            const int extension = parse_slice_header();
            const int increment = decode_address_increment();
            if (run.decode_status == 4) return;
            MBA = ((extension << 7) + static_cast<int>(code & 0xFF) - 1) * stores.mb_width + increment - 1;
            reset_slice_state();
            pending = 1;
            if (run.decode_status) return;
            if (MBA >= MBAmax || MBA < 0) return;
            for (;;) {
                if (pending == 0) {
                    if (peek_bits(23) == 0) {
                        if (run.decode_status) error_path();
                        break;
                    }
                    if (run.decode_status) {
                        error_path();
                        break;
                    }
                    pending = decode_address_increment();
                    if (run.decode_status) {
                        error_path();
                        break;
                    }
                }
                job = &ring().next();
                if (pending == 1) {
                    if (!decode_macroblock()) {
                        error_path();
                        break;
                    }
                } else {
                    skipped_macroblock();
                }
                job->bx = 16 * (MBA % stores.mb_width);
                job->by = 16 * (MBA / stores.mb_width);
                job->macroblock_type = macroblock_type;
                job->motion_type = motion_type;
                job->dct_type = dct_type;
                job->pattern = pattern;
                job->block_count = block_count;
                job->frame = frame;
                job->quantiser_scale = video.quantiser_scale;
                job->direct = pending == 1 && direct;
                job->m = m;
                ring().publish();
                if (!(macroblock_type & MB_INTRA) && !prediction_possible(macroblock_type, motion_type))
                    run.decode_status = 5;
                ++MBA;
                --pending;
                if (MBA >= MBAmax) return;
            }
        }
    }
};

}  // namespace

const BlockKernels block_kernels_scalar = {add_block_scalar, store_block_scalar, clear_block_scalar};
BlockKernels block_kernels = block_kernels_scalar;

void select_block_kernels(bool sse2) { block_kernels = sse2 && have_sse2_kernels ? block_kernels_sse2 : block_kernels_scalar; }

int parse_slice_header() {
    const int extension = video.vertical_size > 2800 ? static_cast<int>(read_bits(3)) : 0;
    set_quantiser_scale(static_cast<int>(read_bits(5)));
    if (read_bits(1)) {
        skip_bits(8);  // intra_slice, slice_picture_id_enable, slice_picture_id
        skip_extra_information();
    }
    return extension;
}

void reconstruct_picture() {
    const bool frame_picture = video.picture_structure == FRAME_PICTURE;
    if (frame_picture && decoder.second_field) decoder.second_field = 0;
    picture_bookkeeping();
    const int type = video.picture_coding_type;
    // Picture types other than I, P and B have no decoding process: such a
    // picture is passed over and leaves the stores and the counts alone.
    if (type < I_PICTURE || type > B_PICTURE) return;
    if (!run.project_saving && !run.prescale) {
        if (type == B_PICTURE) {
            stores.target = stores.auxiliary;
        } else {
            if (!decoder.second_field) std::swap(stores.forward, stores.backward);
            stores.target = stores.backward;
        }
        if (video.picture_structure == BOTTOM_FIELD) {
            stores.target.y += stores.coded_width;
            stores.target.cb += stores.chroma_width;
            stores.target.cr += stores.chroma_width;
        }
        static MacroblockDecoder mb;
        mb.frame = frame_picture;
        mb.block_count = stores.block_count;
        // A field has half the frame's macroblock rows. The stores of a
        // progressive sequence can have an odd count, and a field picture
        // there (damage: progressive sequences have none) must not decode a
        // half row past the last frame line.
        mb.MBAmax = stores.mb_width * (frame_picture ? stores.mb_height : stores.mb_height / 2);
        mb.macroblock_type = 0;
        if (stores.block_count > 0 && block_store) {
            place_blocks(frame_picture);
            PictureReconstruction reconstruction_of_this_picture;
            mb.decode_slices();
        }

        const bool complete = frame_picture || decoder.second_field;
        if (decoder.decoded_frame_count != 0 && complete) {
            if (type == B_PICTURE)
                output_frame(&stores.auxiliary, records.current, decoder.decoded_frame_count - 1);
            else
                output_frame(&stores.forward, records.previous_reference, decoder.decoded_frame_count - 1);
        } else if (decoder.decoded_frame_count == 0 && run.process_mode != MODE_RANGE && complete) {
            output_frame(&stores.backward, records.latest_reference, 0);
            end_run();
        }
    }
    if (!frame_picture) decoder.second_field ^= 1;
    if (!decoder.second_field) ++decoder.decoded_frame_count;
}
