#include "video/slice_threads.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "engine/info.h"
#include "engine/worker.h"
#include "platform/thread.h"
#include "video/decode_status.h"
#include "video/headers.h"

SliceThreads slice_threads;
SideBySide side_by_side;
SliceStatistics slice_statistics;

std::uint8_t* KeptPixels::append(std::size_t n) {
    if (size + n > capacity) {
        const std::size_t grown = std::max<std::size_t>(2 * capacity, size + n + 65536);
        std::unique_ptr<std::uint8_t[]> more(new std::uint8_t[grown]);
        if (size) std::memcpy(more.get(), data.get(), size);
        data = std::move(more);
        capacity = grown;
    }
    std::uint8_t* p = data.get() + size;
    size += n;
    return p;
}

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until done() holds or `us` microseconds have passed; true when it
// holds.
template <class Done>
bool spin_until(Done done, int us) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    for (int spin = 1;; ++spin) {
        if (done()) return true;
        cpu_relax();
        if (spin % 64 == 0 && std::chrono::steady_clock::now() > give_up) return done();
    }
}

// Waits until done() holds. `word` is what another thread changes before
// done() can hold; `sleepers` counts the threads that want a wake-up. A spin
// first: a sleeping thread can take from tens of microseconds to
// milliseconds to wake (more under a hypervisor), and the wake-up costs the
// waker as long. The spin lasts up to two milliseconds, longer than a
// picture takes, while the waits there end within it, so that between the
// pictures of a stream decoded without pause nobody sleeps. Where waits
// outlast it (the worker held up by a slow reader of its output, or by its
// input) it shrinks to some tens of microseconds: spinning then only takes
// the time from the program beside the decoder.
template <class Done>
void wait_until(const std::atomic<std::uint32_t>& word, std::atomic<int>& sleepers, SpinBudget& budget, Done done) {
    if (spin_until(done, budget.us)) {
        budget.us = std::min(2 * budget.us, SpinBudget::MAX_US);
        return;
    }
    budget.us = std::max(budget.us / 2, SpinBudget::MIN_US);
    for (;;) {
        const std::uint32_t seen = word.load(std::memory_order_acquire);
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        const bool ready = done();
        if (!ready) word.wait(seen, std::memory_order_acquire);
        sleepers.fetch_sub(1, std::memory_order_seq_cst);
        if (ready || done()) return;
    }
}

// Wakes the threads that sleep on word after it changed. With both sides
// sequentially consistent, either a sleeper sees the new value before it
// sleeps or the changer sees it counted.
inline void wake(std::atomic<std::uint32_t>& word, std::atomic<int>& sleepers) {
    if (sleepers.load(std::memory_order_seq_cst)) word.notify_all();
}

// A band's word: the picture's number, the next piece and the end.
constexpr std::uint64_t band_word(std::uint32_t job, std::uint32_t front, std::uint32_t back) {
    return (std::uint64_t(job) << 32) | (std::uint64_t(front) << 16) | back;
}

// Decodes the slices of one piece of picture `job`'s work.
void run_piece(std::uint32_t piece, SliceContext& context) {
    SliceThreads& t = slice_threads;
    // Read before the count below: once it is full the worker goes on to
    // the next picture.
    const std::uint32_t pieces = t.pieces;
    const std::uint32_t begin = static_cast<std::uint32_t>(std::uint64_t(piece) * t.slices / pieces);
    const std::uint32_t end = static_cast<std::uint32_t>(std::uint64_t(piece + 1) * t.slices / pieces);
    for (std::uint32_t i = begin; i < end; ++i) t.task(t.task_data, i, context);
    const std::uint32_t done = t.done.fetch_add(1, std::memory_order_seq_cst) + 1;
    const std::uint32_t ready = t.ready.load(std::memory_order_seq_cst);
    if ((ready & SliceThreads::READY_ALL) && done == (ready & ~SliceThreads::READY_ALL))
        wake(t.done, t.worker_sleeping);
}

// Takes pieces of picture `job` until none is left: from the front of its
// own band as they become ready, then, once all are known, from the back
// of the band with the most left.
void work(SliceContext& context, int slot, std::uint32_t job) {
    SliceThreads& t = slice_threads;
    constexpr std::uint32_t ALL = SliceThreads::READY_ALL;
    std::atomic<std::uint64_t>& own = t.band[slot].word;
    const auto over = [&] {
        return (own.load(std::memory_order_acquire) >> 32) != job || t.stopping.load(std::memory_order_acquire);
    };
    for (std::uint64_t w = own.load(std::memory_order_acquire);;) {
        const std::uint32_t front = static_cast<std::uint32_t>((w >> 16) & 0xFFFF);
        if ((w >> 32) != job || front >= (w & 0xFFFF)) break;
        const std::uint32_t ready = t.ready.load(std::memory_order_acquire);
        if (front >= (ready & ~ALL)) {
            // The band is cut to the picture's count before all are
            // ready: look at it again.
            if (!(ready & ALL))
                wait_until(t.ready, t.ready_sleeping, context.slices_ready, [&] {
                    const std::uint32_t r = t.ready.load(std::memory_order_acquire);
                    return (r & ~ALL) > front || (r & ALL) || over();
                });
            if (t.stopping.load(std::memory_order_acquire)) return;
            w = own.load(std::memory_order_acquire);
            continue;
        }
        if (own.compare_exchange_weak(w, w + (1u << 16), std::memory_order_acq_rel, std::memory_order_acquire)) {
            run_piece(front, context);
            w = own.load(std::memory_order_acquire);
        }
    }
    if (!(t.ready.load(std::memory_order_acquire) & ALL)) {
        wait_until(t.ready, t.ready_sleeping, context.slices_ready,
                   [&] { return (t.ready.load(std::memory_order_acquire) & ALL) || over(); });
        if ((t.ready.load(std::memory_order_acquire) & ALL) == 0 || over()) return;
    }
    for (;;) {
        int from = -1;
        std::uint64_t most = 0, w = 0;
        for (int s = 0; s < SliceThreads::MAX_THREADS; ++s) {
            const std::uint64_t v = t.band[s].word.load(std::memory_order_acquire);
            const std::uint64_t front = (v >> 16) & 0xFFFF, back = v & 0xFFFF;
            if ((v >> 32) == job && front < back && back - front > most) {
                most = back - front;
                from = s;
                w = v;
            }
        }
        if (from < 0) return;
        if (t.band[from].word.compare_exchange_strong(w, w - 1, std::memory_order_acq_rel, std::memory_order_acquire))
            run_piece(static_cast<std::uint32_t>((w & 0xFFFF) - 1), context);
    }
}

void serve(SliceContext& context, int slot, std::uint32_t seen) {
    SliceThreads& t = slice_threads;
    for (;;) {
        wait_until(t.published, t.helpers_sleeping, context.next_picture, [&] {
            return t.published.load(std::memory_order_acquire) != seen || t.stopping.load(std::memory_order_acquire);
        });
        if (t.stopping.load(std::memory_order_acquire)) break;
        seen = t.published.load(std::memory_order_acquire);
        // The worker wakes one helper (a wake-up costs it microseconds it
        // would rather decode in); the first awake wakes the rest.
        if (t.helpers_sleeping.load(std::memory_order_seq_cst) > 0) t.published.notify_all();
        // A helper beyond the threads asked for now stays out.
        if (slot >= t.sharing.load(std::memory_order_relaxed)) continue;
        work(context, slot, seen);
    }
    // The last this thread does.
    t.running.fetch_sub(1, std::memory_order_seq_cst);
}

void start_helpers(int threads) {
    SliceThreads& t = slice_threads;
    const int wanted = threads - 1;
    while (t.helper_count < wanted) {
        SliceContext* c = new SliceContext;
        c->decoding.blocks = static_cast<BlockStore*>(std::aligned_alloc(64, sizeof(BlockStore)));
        if (!c->decoding.blocks) {
            delete c;
            return;
        }
        std::memset(c->decoding.blocks, 0, sizeof(BlockStore));
        t.helper[t.helper_count++] = c;
        t.running.fetch_add(1, std::memory_order_seq_cst);
        const int slot = t.helper_count;
        const std::uint32_t seen = t.published.load(std::memory_order_relaxed);
        std::thread([c, slot, seen] { serve(*c, slot, seen); }).detach();
    }
}

// Hands picture work to the threads: task(index, context) for the pieces'
// indices, `laid_out` of them laid out in bands, the worker's first or,
// with `worker_last`, last; `ready` of them may be taken at once. Returns
// the job's number.
template <class Task>
std::uint32_t publish(Task& task, std::uint32_t slices, std::uint32_t pieces, std::uint32_t laid_out, int threads,
                      bool worker_last, std::uint32_t ready) {
    SliceThreads& t = slice_threads;
    start_helpers(threads);
    t.task = [](void* data, std::uint32_t index, SliceContext& context) {
        (*static_cast<Task*>(data))(index, context);
    };
    t.task_data = &task;
    t.slices = slices;
    t.pieces = pieces;
    const int sharing = std::min(threads, t.helper_count + 1);
    t.sharing.store(sharing, std::memory_order_relaxed);
    t.done.store(0, std::memory_order_relaxed);
    t.ready.store(ready, std::memory_order_relaxed);
    const std::uint32_t job = static_cast<std::uint32_t>(++t.job);
    for (int s = 0; s < SliceThreads::MAX_THREADS; ++s) {
        const int at = worker_last ? (s + sharing - 1) % sharing : s;
        const std::uint32_t front = s < sharing ? static_cast<std::uint32_t>(std::uint64_t(at) * laid_out / sharing) : 0;
        const std::uint32_t back =
            s < sharing ? static_cast<std::uint32_t>(std::uint64_t(at + 1) * laid_out / sharing) : 0;
        t.band[s].word.store(band_word(job, front, back), std::memory_order_release);
    }
    t.published.store(job, std::memory_order_seq_cst);
    if (t.helpers_sleeping.load(std::memory_order_seq_cst)) t.published.notify_one();
    return job;
}

// The worker's part of job `job` once all of its `count` pieces are known:
// its share, then the wait for the others'.
void finish_job(SliceContext& own, std::uint32_t job, std::uint32_t count) {
    SliceThreads& t = slice_threads;
    work(own, 0, job);
    wait_until(t.done, t.worker_sleeping, own.slices_done,
               [&] { return t.done.load(std::memory_order_acquire) == count; });
}

// Runs task(index, context) for every index below count, spread over the
// threads; returns when all are done.
template <class Task>
void share_slices(std::uint32_t count, int threads, SliceContext& own, Task& task) {
    const std::uint32_t pieces = std::min(count, SliceThreads::MAX_PIECES);
    const std::uint32_t job = publish(task, count, pieces, pieces, threads, false, pieces | SliceThreads::READY_ALL);
    finish_job(own, job, pieces);
}

// Makes more of the slices handed out while the gathering goes on ready.
void make_ready(std::uint32_t count) {
    SliceThreads& t = slice_threads;
    t.ready.store(count, std::memory_order_seq_cst);
    wake(t.ready, t.ready_sleeping);
}

// No more slices of job `job` come than the `count` ready: each band is cut
// to them (the worker's, the last, reaches to the end), and the worker
// takes its share and waits for the rest.
void finish_handing_out(SliceContext& own, std::uint32_t job, std::uint32_t count) {
    SliceThreads& t = slice_threads;
    for (int slot = 0; slot < SliceThreads::MAX_THREADS; ++slot) {
        std::atomic<std::uint64_t>& word = t.band[slot].word;
        std::uint64_t v = word.load(std::memory_order_acquire);
        while ((v >> 32) == job) {
            const std::uint32_t front = static_cast<std::uint32_t>((v >> 16) & 0xFFFF);
            const std::uint32_t back = static_cast<std::uint32_t>(v & 0xFFFF);
            const std::uint64_t cut =
                slot == 0 ? band_word(job, std::min(front, count), count) : band_word(job, front, std::min(back, count));
            if (word.compare_exchange_weak(v, cut, std::memory_order_acq_rel, std::memory_order_acquire)) break;
        }
    }
    make_ready(count | SliceThreads::READY_ALL);
    finish_job(own, job, count);
}

// The pixels of a slice's territory (macroblocks first to last), kept in
// one piece before a slice decoded side by side writes them, so that the
// writes of a slice the decoding turns out never to reach can be taken back.
// Row by row, each row's part of every line in one copy.
struct TerritoryPixels {
    template <bool KEEP>
    static std::uint8_t* copy(int first, int last, std::uint8_t* kept) {
        const int mbw = stores.mb_width;
        const int sx = placement.chroma_shift_x, sy = placement.chroma_shift_y;
        for (int row = first / mbw; row <= last / mbw; ++row) {
            const int c0 = row == first / mbw ? first % mbw : 0;
            const int c1 = row == last / mbw ? last % mbw : mbw - 1;
            const std::ptrdiff_t by = 16 * row, bx = 16 * c0;
            const std::size_t width = 16 * static_cast<std::size_t>(c1 - c0 + 1);
            auto lines = [&](std::uint8_t* at, std::ptrdiff_t step, int count, std::size_t n) {
                for (int k = 0; k < count; ++k, at += step, kept += n) {
                    if (KEEP) std::memcpy(kept, at, n);
                    else std::memcpy(at, kept, n);
                }
            };
            lines(stores.target.y + placement.luma_row * by + bx, placement.luma_row, 16, width);
            const std::ptrdiff_t c = placement.chroma_row * (by >> sy) + (bx >> sx);
            lines(stores.target.cb + c, placement.chroma_row, 16 >> sy, width >> sx);
            lines(stores.target.cr + c, placement.chroma_row, 16 >> sy, width >> sx);
        }
        return kept;
    }
    // The bytes a territory's copy takes.
    static std::size_t bytes(int first, int last) {
        const std::size_t macroblocks = static_cast<std::size_t>(last - first + 1);
        return macroblocks * (256 + 2 * (256 >> (placement.chroma_shift_x + placement.chroma_shift_y)));
    }
};

// How far the decoding of a slice from byte `start` may go reading the first
// `copied` bytes of the copy with every bit it looked at theirs: the reader
// takes whole words from the start on and delivers end codes past the last,
// and no peek (32 bits at most) from up to here reaches past it.
std::uint64_t decided_bits(std::size_t start, std::size_t copied) {
    const std::size_t whole = start + (copied - start) / 4 * 4;
    return whole >= start + 4 ? 8 * std::uint64_t(whole) - 32 : 0;
}

// Whether a reader over the bytes copied so far took only those: past
// them it delivers end codes, which the input may not hold (it then stands
// past its last whole word, where its position no longer counts).
bool read_inside(const MemoryBits& r) { return r.next <= r.last; }

// Reads the first macroblock of each slice gathered whose header lies
// whole in the first `copied` bytes of the copy (all: the whole copy), as
// its header gives it; -1 where its decoding stops before one.
void read_firsts(std::size_t copied, bool all) {
    SideBySide& s = side_by_side;
    const SliceGather& g = s.gathered;
    SliceContext& c = s.worker;
    const std::size_t size = all ? g.bytes.size() : copied;
    while (s.firsts.size() < g.starts.size()) {
        // While slices are handed out nothing grows that could fail.
        if (!all && s.firsts.size() == s.firsts.capacity()) return;
        const std::size_t start = g.starts[s.firsts.size()];
        c.reader.start(g.bytes.data(), size, start);
        const int first = first_slice_macroblock(c.reader, c.decoding, s.mba_max);
        if (!all && !read_inside(c.reader)) return;
        s.firsts.push_back(first);
    }
}

// Hands out the slices gathered so far that can be decoded from the first
// `copied` bytes of the copy (all: the gathering is done): in a row of
// slices whose first macroblocks rise, each with the territory up to the
// next one's first. Where they do not rise the handing out ends; the rest
// wait for the gathering's end.
void hand_out(std::size_t copied, bool all) {
    SideBySide& s = side_by_side;
    if (!s.handing_out || (!all && copied < 4)) return;
    read_firsts(copied, all);
    const std::uint32_t known = static_cast<std::uint32_t>(s.firsts.size());
    const std::uint32_t before = s.handed_out;
    for (std::uint32_t i = s.handed_out; i < known; ++i) {
        int next;
        if (i + 1 < known) next = s.firsts[i + 1];
        else if (all) next = s.mba_max;
        else break;
        const int first = s.firsts[i];
        if (first < 0 || next <= first || i >= s.results.size()) {
            s.handing_out = false;
            break;
        }
        SliceResult& res = s.results[i];
        res.first = first;
        res.last = next - 1;
        res.start = s.gathered.starts[i];
        res.copied = all ? 0 : copied;
        if (!all) ++slice_statistics.handed_out;
        s.handed_out = i + 1;
    }
    if (s.handed_out != before) make_ready(s.handed_out);
}

// Ends the handing out of job `job`: the worker takes its share of the
// slices handed out and waits for the rest.
void end_handing_out(std::uint32_t job) {
    SideBySide& s = side_by_side;
    if (!s.open) return;
    s.open = false;
    s.handing_out = false;
    finish_handing_out(s.worker, job, s.handed_out);
}

// The macroblocks each slice from `from` on may write while the slices are
// decoded side by side: from its first one up to the next first one of any
// slice, so that no two slices write the same macroblock at once. A slice
// whose first macroblock another one shares writes none, and so does one
// whose first macroblock lies in the territories of the slices handed out
// before it (they run from the first one's first macroblock to `from`'s).
// (In a sound picture the slices follow each other and each writes just its
// own.)
void assign_territories(std::uint32_t from) {
    SideBySide& s = side_by_side;
    std::vector<SliceResult>& results = s.results;
    const std::uint32_t n = static_cast<std::uint32_t>(results.size());
    const int handed_first = from > 0 ? s.firsts[0] : INT_MAX, handed_end = from > 0 ? s.firsts[from] : INT_MIN;
    std::vector<std::pair<int, std::uint32_t>> firsts;
    firsts.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
        if (s.firsts[i] >= 0) firsts.emplace_back(s.firsts[i], i);
    std::sort(firsts.begin(), firsts.end());
    for (std::size_t k = 0; k < firsts.size();) {
        std::size_t same = k + 1;
        while (same < firsts.size() && firsts[same].first == firsts[k].first) ++same;
        const int next = same < firsts.size() ? firsts[same].first : s.mba_max;
        const int first = firsts[k].first;
        const std::uint32_t i = firsts[k].second;
        if (same == k + 1 && i >= from && !(first >= handed_first && first < handed_end)) {
            results[i].first = first;
            results[i].last = next - 1;
        }
        k = same;
    }
}

// Decodes slice `index` of the gathered data on its own, as the decoding of
// one slice after the other would if it reached it. Side by side it writes
// only its territory, keeping the pixels first; else all it decodes. A slice
// handed out while the gathering went on reads only the bytes copied then,
// and what it decodes past what those decide is left undecided.
void decode_gathered_slice(std::uint32_t index, SliceContext& c, int mba_max, bool frame, bool territory_only) {
    const SideBySide& s = side_by_side;
    SliceResult& res = side_by_side.results[index];
    SliceSetup setup;
    if (territory_only && res.copied) {
        c.reader.start(s.bytes, res.copied, res.start);
        setup.decided_end = decided_bits(res.start, res.copied);
    } else {
        c.reader.start(s.gathered.bytes.data(), s.gathered.bytes.size(), res.start);
    }
    if (territory_only) {
        setup.last_written = res.last;
        res.kept_by = &c;
        res.kept_begin = c.kept.size;
        if (res.first <= res.last)
            TerritoryPixels::copy<true>(res.first, res.last,
                                        c.kept.append(TerritoryPixels::bytes(res.first, res.last)));
    }
    const SliceOutcome o = decode_slice_from_memory(c.reader, c.decoding, mba_max, frame, setup);
    res.stop = o.stop;
    res.end = o.end;
    res.error = o.error;
    res.status = o.status;
    res.quantiser_scale = o.quantiser_scale;
    res.undecided = territory_only && res.copied && (o.undecided || !read_inside(c.reader));
    if (territory_only) res.overflow = o.overflow;
}

// The slices of a picture decoded side by side from a copy of them, with the
// result of decoding them one after the other: the slices the decoding
// reaches, in its order; the macroblocks several slices write, in slice
// order; the errors, statuses and the reader's position as it would leave
// them. Where that needs input beyond the copy (damage that runs a slice on
// past the picture's end, or more slice data than is gathered), the decoding
// goes on one slice after the other, from the first slice that the copy
// cannot decide, gathering on as it needs.
void decode_side_by_side(int mba_max, bool frame, int threads) {
    SideBySide& s = side_by_side;
    SliceThreads& t = slice_threads;
    SliceGather& gathered = s.gathered;
    std::vector<SliceResult>& results = s.results;
    SliceContext& own = s.worker;
    own.decoding.blocks = block_store;
    ++slice_statistics.pictures;

    // The slices are handed out as they are gathered, into room for twice
    // as many as the last such picture had; the copy's storage is made as
    // large as twice that one's, so that it mostly stays where it is.
    const std::uint32_t expected = s.last_mba_max == mba_max ? s.last_count : 0;
    const std::uint32_t room =
        std::min<std::uint32_t>(SliceThreads::MAX_PIECES, std::max<std::uint32_t>(64, 2 * expected));
    if (gathered.bytes.capacity() < 2 * gathered.valid + 4096) gathered.bytes.reserve(2 * gathered.valid + 4096);
    results.assign(room, SliceResult{});
    s.firsts.clear();
    s.firsts.reserve(room + 1);
    s.handed_out = 0;
    s.handing_out = true;
    s.open = true;
    s.mba_max = mba_max;
    s.bytes = gathered.bytes.data();
    auto task = [&](std::uint32_t k, SliceContext& c) { decode_gathered_slice(k, c, mba_max, frame, true); };
    const std::uint32_t job = publish(task, SliceThreads::MAX_PIECES, SliceThreads::MAX_PIECES,
                                      std::min(expected, room), threads, true, 0);
    own.kept.clear();
    for (int i = 0; i < t.helper_count; ++i) t.helper[i]->kept.clear();
    gathered.watch.progress = [](void*, std::size_t copied) { hand_out(copied, false); };
    gathered.watch.moving = [](void* data) { end_handing_out(*static_cast<std::uint32_t*>(data)); };
    std::uint32_t job_of_watch = job;
    gathered.watch.data = &job_of_watch;
    gather_slices(gathered, reconstruction.gather_cap);
    gathered.watch = SliceGather::Watch{};
    hand_out(0, true);
    end_handing_out(job);

    const std::uint32_t n = static_cast<std::uint32_t>(gathered.starts.size());
    const std::uint32_t handed = s.handed_out;
    s.last_count = n;
    s.last_mba_max = mba_max;
    results.resize(n);
    if (handed < n) {
        // The rest, once the gathering is done.
        read_firsts(0, true);
        for (std::uint32_t k = handed; k < n; ++k) {
            results[k] = SliceResult{};
            results[k].start = gathered.starts[k];
        }
        assign_territories(handed);
        auto rest = [&](std::uint32_t k, SliceContext& c) {
            decode_gathered_slice(handed + k, c, mba_max, frame, true);
        };
        share_slices(n - handed, threads, own, rest);
    }
    // What a slice handed out early read past the bytes copied then is
    // decided again from the whole copy, its territory taken back first.
    for (std::uint32_t k = 0; k < handed; ++k) {
        SliceResult& res = results[k];
        if (!res.undecided) continue;
        ++slice_statistics.decided_again;
        if (res.first <= res.last)
            TerritoryPixels::copy<false>(res.first, res.last, res.kept_by->kept.data.get() + res.kept_begin);
        res.copied = 0;
        decode_gathered_slice(k, own, mba_max, frame, true);
    }

    // Where the reader stands: at a start code that is not a slice's, or
    // after the last byte gathered.
    const std::size_t reader_at = gathered.terminated ? gathered.valid - 4 : gathered.valid;
    // How far a slice's decoding may go with every bit it looked at inside
    // the copy: no peek (32 bits at most) reaches past the valid bytes.
    const std::uint64_t exact_end =
        gathered.terminated ? 8 * std::uint64_t(reader_at) : 8 * std::uint64_t(reader_at) - 32;

    // The way the decoding of one slice after the other goes through them.
    std::vector<std::uint32_t> reached;
    int status = 0;
    bool end_code = false;  // it comes to the start code that ends the picture's slices
    bool stopped = false;
    std::size_t go_on_from = 0;  // else: one after the other from here in the copy
    std::uint32_t j = 0;         // the slice whose start code the decoding stands at; n: the one ending the gathering
    for (;;) {
        if (j >= n) {
            end_code = true;
            break;
        }
        const SliceResult& res = results[j];
        if (res.end > exact_end) {
            if (gathered.terminated) ++slice_statistics.past_the_end;
            go_on_from = gathered.starts[j];
            break;
        }
        reached.push_back(j);
        if (res.error) info_set_text(INFO_STATUS, "V.E.!");
        if (res.stop) {
            status = res.status;
            stopped = true;
            break;
        }
        // The next start code from the byte boundary after the slice's end.
        const std::size_t from = static_cast<std::size_t>((res.end + 7) / 8);
        const auto next = std::lower_bound(gathered.starts.begin() + j + 1, gathered.starts.end(), from);
        if (next != gathered.starts.end()) {
            j = static_cast<std::uint32_t>(next - gathered.starts.begin());
        } else if (gathered.terminated) {
            j = n;
        } else {
            go_on_from = from;
            break;
        }
    }

    // The writes of slices the decoding does not reach are taken back. So
    // are those of the reached slices from the first one with macroblocks
    // outside its territory on, and these are written again in their order:
    // where slices share macroblocks the later one's stand, and a macroblock
    // whose prediction averages with what the picture held (damage: a motion
    // type without a prediction) sees what it would.
    std::vector<bool> again(n, true);
    for (std::uint32_t k : reached) {
        if (results[k].overflow) break;
        again[k] = false;
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        const SliceResult& res = results[k];
        if (!again[k] || !res.kept_by || res.first > res.last) continue;
        ++slice_statistics.taken_back;
        TerritoryPixels::copy<false>(res.first, res.last, res.kept_by->kept.data.get() + res.kept_begin);
    }
    int quantiser_scale = video.quantiser_scale;
    bool written_again = false;
    for (std::uint32_t k : reached) {
        if (again[k]) {
            decode_gathered_slice(k, own, mba_max, frame, false);
            written_again = true;
        }
        quantiser_scale = results[k].quantiser_scale;
    }
    if (written_again) ++slice_statistics.written_again;
    video.quantiser_scale = quantiser_scale;

    if (end_code) {
        set_decode_status(STATUS_SLICES_ENDED_EARLY);
    } else if (stopped) {
        set_decode_status(status);
    } else {
        // On one slice after the other from where the copy could not decide.
        ++slice_statistics.gone_on_in_order;
        int status_on = 0;
        slice_statistics.gathered_on += static_cast<std::uint64_t>(decode_slices_from_copy(
            own.decoding, own.reader, gathered, go_on_from, mba_max, frame, status_on, quantiser_scale));
        set_decode_status(status_on);
        video.quantiser_scale = quantiser_scale;
    }
}

}  // namespace

int default_slice_threads(int macroblocks, int cores) {
    // A helper for every 540 macroblocks of the picture (two for a DVD
    // picture's 1350): each spins through the part of a picture it does not
    // decode (the worker's gathering and its work between pictures, the last
    // slices), so that three threads took 1.31 times one thread's CPU time
    // on the DVD stream and four about 1.39, too near 1.5 where the host is
    // busy.
    constexpr int MACROBLOCKS_PER_HELPER = 540;
    const int wanted = 1 + std::max(macroblocks, 0) / MACROBLOCKS_PER_HELPER;
    return std::clamp(std::min(wanted, cores), 1, SliceThreads::MAX_THREADS);
}

int slice_thread_count(int macroblocks) {
    SliceThreads& t = slice_threads;
    if (reconstruction.threads > 0) return std::min(reconstruction.threads, SliceThreads::MAX_THREADS);
    if (t.cores == 0) t.cores = platform::usable_cores();
    return default_slice_threads(macroblocks, t.cores);
}

void reset_slice_threads() {
    SliceThreads& t = slice_threads;
    if (t.helper_count > 0) {
        t.stopping.store(true, std::memory_order_seq_cst);
        t.published.fetch_add(1, std::memory_order_seq_cst);
        t.published.notify_all();
        // A helper waits for slices only while a picture's are handed out,
        // and sees them all handed out before that picture ends; should one
        // still sleep there, the stop wakes it too.
        t.ready.store(SliceThreads::READY_ALL, std::memory_order_seq_cst);
        t.ready.notify_all();
        while (t.running.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        for (int i = 0; i < t.helper_count; ++i) {
            std::free(t.helper[i]->decoding.blocks);
            delete t.helper[i];
            t.helper[i] = nullptr;
        }
    }
    t.helper_count = 0;
    t.cores = 0;
    t.task = nullptr;
    t.task_data = nullptr;
    t.job = 0;
    for (SliceThreads::Band& b : t.band) b.word.store(0);
    t.slices = t.pieces = 0;
    t.ready.store(0);
    t.sharing.store(0);
    t.published.store(0);
    t.done.store(0);
    t.stopping.store(false);
}

void reset_side_by_side() {
    SideBySide& s = side_by_side;
    s.gathered = SliceGather{};
    std::vector<SliceResult>().swap(s.results);
    s.worker.kept = KeptPixels{};
    s.worker.reader = MemoryBits{};
    s.worker.decoding = SliceDecoding{};
    s.worker.next_picture = s.worker.slices_ready = s.worker.slices_done = SpinBudget{};
    std::vector<int>().swap(s.firsts);
    s.handed_out = 0;
    s.handing_out = s.open = false;
    s.bytes = nullptr;
    s.mba_max = 0;
    s.last_count = 0;
    s.last_mba_max = 0;
}

void reset_slice_statistics() { slice_statistics = SliceStatistics{}; }

void decode_picture_slices(int mba_max, bool frame) {
    // Side by side where there are threads for it; on one thread one slice
    // after the other, which copies no slice's pixels aside. A status left
    // from before ends the decoding at the first slice: nothing to share.
    const int threads = slice_thread_count(mba_max);
    if (reconstruction.threaded && threads > 1 && decode_status() == STATUS_OK) {
        decode_side_by_side(mba_max, frame, threads);
        return;
    }
    SliceContext& own = side_by_side.worker;
    own.decoding.blocks = block_store;
    int status = decode_status();
    int quantiser_scale = video.quantiser_scale;
    ++slice_statistics.in_order;
    gather_slices(side_by_side.gathered, reconstruction.gather_cap);
    slice_statistics.gathered_on += static_cast<std::uint64_t>(decode_slices_from_copy(
        own.decoding, own.reader, side_by_side.gathered, 0, mba_max, frame, status, quantiser_scale));
    set_decode_status(status);
    video.quantiser_scale = quantiser_scale;
}
