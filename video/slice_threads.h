// The slices of a picture decoded side by side (private to the video
// subsystem): the helper threads, the territories each slice may write,
// the taking back and writing again, and the walk that finds what the
// decoding of one slice after the other would have done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "input/bitstream.h"
#include "video/slices.h"

// How long a thread spins before it sleeps at one of its waits, learnt from
// how its last waits there ended.
struct SpinBudget {
    static constexpr int MIN_US = 50, MAX_US = 2000;
    int us = MAX_US;
};

// Kept copies of territories, grown as needed and never cleared byte by byte.
struct KeptPixels {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0, capacity = 0;
    std::uint8_t* append(std::size_t n);
    void clear() { size = 0; }
};

// What one decoding thread keeps for itself, on cache lines of its own:
// the reader is written at every bit it takes.
struct alignas(64) SliceContext {
    SliceDecoding decoding;
    alignas(64) MemoryBits reader;
    KeptPixels kept;  // the pixels of territories before this thread wrote them
    SpinBudget next_picture, slices_ready, slices_done;
};

// The threads that decode slices beside the worker. Started when first
// needed and, until a reset, never joined: they wait for pictures. Nothing
// here has a destructor, so that threads still waiting at exit find it
// whole.
struct SliceThreads {
    static constexpr int MAX_THREADS = 8;
    // Beyond this many slices in a picture, a piece of work is a run of
    // consecutive slices (the claims below count pieces in 16 bits).
    static constexpr std::uint32_t MAX_PIECES = 0xFFFF;
    SliceContext* helper[MAX_THREADS - 1] = {};  // each helper's own
    int helper_count = 0;
    int cores = 0;  // the cores the process may use, once asked
    // The picture's task: the slice of an index, decoded with a thread's context.
    void (*task)(void* data, std::uint32_t index, SliceContext& context) = nullptr;
    void* task_data = nullptr;
    std::uint32_t slices = 0, pieces = 0;  // the picture's slices, in pieces of work
    std::atomic<int> sharing{0};           // the threads that take part, the worker included
    std::uint64_t job = 0;
    // Each thread's band of the picture's pieces, the worker's first: the
    // picture's number in the high 32 bits, then the next piece its owner
    // takes and the end of what is left, where the others take from once
    // their own band is done. The same thread decodes the same rows picture
    // after picture, so the pictures it predicts from are mostly in its own
    // cache.
    struct alignas(64) Band {
        std::atomic<std::uint64_t> word{0};
    };
    Band band[MAX_THREADS];
    // The pieces that may be taken: a picture's slices are handed out as
    // they are gathered, each once the bytes it reads are copied and its
    // territory is known. READY_ALL is set once no more come; the count is
    // then the picture's.
    static constexpr std::uint32_t READY_ALL = 0x80000000u;
    alignas(64) std::atomic<std::uint32_t> ready{0};
    std::atomic<int> ready_sleeping{0};
    alignas(64) std::atomic<std::uint32_t> published{0};  // the picture's number, what the helpers sleep on
    std::atomic<int> helpers_sleeping{0};
    alignas(64) std::atomic<std::uint32_t> done{0};  // pieces done
    std::atomic<int> worker_sleeping{0};
    std::atomic<bool> stopping{false};  // the helpers are to end (a reset)
    std::atomic<int> running{0};        // helpers not yet ended
};

// A slice decoded side by side, as the decoding one slice after the other
// would have left it.
struct SliceResult {
    std::uint64_t end = 0;    // bits into the gathered data where the slice's decoding left the reader
    bool stop = false;        // the picture's decoding ends with it
    bool error = false;       // it ended on the error path
    bool overflow = false;    // it has macroblocks outside its territory, not written
    int status = 0;           // at a stop
    int quantiser_scale = 0;  // at its end
    // The macroblocks it may write: from its first one to the next slice's
    // first; see assign_territories.
    int first = 0, last = -1;
    SliceContext* kept_by = nullptr;  // the thread that kept the territory's pixels, where
    std::size_t kept_begin = 0;
    // Where its start code is in the gathered data, and the bytes copied when
    // it was handed out (0: all of them); what its decoding looked at past
    // those is decided again once the gathering is done.
    std::size_t start = 0, copied = 0;
    bool undecided = false;
};

// The picture being decoded side by side, on the worker.
struct SideBySide {
    SliceGather gathered;
    std::vector<SliceResult> results;
    SliceContext worker;  // the worker's own context
    // The slices handed out while the gathering goes on: the first
    // macroblock of each slice whose header was read, how many were handed
    // out, and whether more may be.
    std::vector<int> firsts;
    std::uint32_t handed_out = 0;
    bool handing_out = false;
    bool open = false;  // the job is taking slices as they are handed out
    const std::uint8_t* bytes = nullptr;  // the copy's bytes while the slices read them
    int mba_max = 0;
    // The slices of the last picture of as many macroblocks: the bands are
    // laid out for as many in the next one.
    std::uint32_t last_count = 0;
    int last_mba_max = 0;
};

// What the side-by-side decoding had to do, for tests and benchmarks.
struct SliceStatistics {
    std::uint64_t pictures = 0;          // decoded side by side
    std::uint64_t taken_back = 0;        // slices whose writes were taken back
    std::uint64_t written_again = 0;     // pictures with slices written again in their order
    std::uint64_t gone_on_in_order = 0;  // of those, finished one slice after the other where the copy could not decide
    std::uint64_t past_the_end = 0;      // slices side by side that ran on past the start code ending the copy
    std::uint64_t in_order = 0;          // pictures decoded one slice after the other
    std::uint64_t gathered_on = 0;       // times a slice needed more of the input than the copy held
    std::uint64_t handed_out = 0;        // slices decoded while the gathering went on
    std::uint64_t decided_again = 0;     // of those, decoded again as they read past the bytes copied then
};

extern SliceThreads slice_threads;
extern SideBySide side_by_side;
extern SliceStatistics slice_statistics;

// The threads a picture of this many macroblocks has its slices shared
// among, the worker included: reconstruction.threads where it says, else
// the default for the picture's size and the cores.
int slice_thread_count(int macroblocks);
// The default: one thread where the picture is small or there is one core,
// up to eight.
int default_slice_threads(int macroblocks, int cores);
// Ends the helper threads (waiting until they have) and frees their
// contexts; the next picture decoded side by side starts them again. Only
// while no picture is being decoded.
void reset_slice_threads();
void reset_side_by_side();
void reset_slice_statistics();

// Decodes every slice of the picture into the target from a copy of its
// slice data: side by side where there are cores for it (or one thread is
// asked for), else one after the other. The decode status and the quantiser scale are left
// as the decoding of one slice after the other leaves them.
void decode_picture_slices(int mba_max, bool frame);
