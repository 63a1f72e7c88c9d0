// Micro-benchmarks of every kernel family next to its portable twin, called
// through the engine's own tables. Each benchmark is named family/variant;
// the variant marked as the twin is what the others are measured against in
// the summary printed at the end.
//   kestrel_kernels [Google Benchmark options, e.g. --benchmark_filter=idct]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "audio/resample.h"
#include "engine/reset.h"
#include "engine/open_set.h"
#include "engine/worker.h"
#include "frontend/host_window.h"
#include "engine/settings.h"
#include "idct/idct.h"
#include "input/bitstream.h"
#include "input/file_set.h"
#include "output/colour.h"
#include "platform/cpu.h"
#include "platform/window.h"
#include "video/headers.h"
#include "video/motion.h"
#include "video/picture.h"

namespace {

// Probed once as the program starts. The register functions test it before they add a vector
// variant, so a variant the processor cannot run never gets a name and cannot be chosen by a
// filter.
const platform::CpuFeatures cpu = platform::probe_cpu();

// One registered benchmark. print_summary pairs each entry that is not a twin with the twin of the
// same family, so a family needs one entry with twin set, or its variants drop out of the table.
struct Registered {
    std::string family, variant;
    bool twin;
};
std::vector<Registered>& registry() {
    static std::vector<Registered> r;
    return r;
}

template <class F>
void add(const std::string& family, const std::string& variant, bool twin, F&& f) {
    registry().push_back({family, variant, twin});
    benchmark::RegisterBenchmark((family + "/" + variant).c_str(), std::forward<F>(f));
}

// ---- Inverse DCT ----------------------------------------------------------

// Blocks shaped like decoded ones: a DC term and a handful of low-frequency
// AC terms, the rest zero.
const std::vector<std::array<std::int16_t, 64>>& idct_inputs() {
    // Built on first use and shared, so the variants transform the same 256 blocks; the fixed seed
    // makes them the same from run to run.
    static const auto blocks = [] {
        std::vector<std::array<std::int16_t, 64>> b(256);
        std::mt19937 rng(1180);
        for (auto& blk : b) {
            blk.fill(0);
            blk[0] = static_cast<std::int16_t>(static_cast<int>(rng() % 1601) - 800);
            const int terms = 2 + static_cast<int>(rng() % 12);
            for (int t = 0; t < terms; ++t) {
                // Positions stay in the top-left 4x4 corner, and values in -120..120. Between 2
                // and 13 are drawn, but draws may repeat a position or replace the DC term, so a
                // block can hold fewer.
                const int v = static_cast<int>(rng() % 4), u = static_cast<int>(rng() % 4);
                blk[8 * v + u] = static_cast<std::int16_t>(static_cast<int>(rng() % 241) - 120);
            }
        }
        return b;
    }();
    return blocks;
}

void register_idct() {
    init_reference_idct();
    init_float_idct();
    auto transform = [](IdctFunction f) {
        return [f](benchmark::State& st) {
            const auto& in = idct_inputs();
            alignas(64) std::int16_t work[64];
            std::size_t i = 0;
            for (auto _ : st) {
                // The transform overwrites its block, so each call needs a fresh copy. The copy is
                // timed too, equally for each variant, which pulls the ratios a little towards 1.
                // The mask 255 fits the 256 inputs.
                std::memcpy(work, in[i++ & 255].data(), sizeof work);
                f(work);
                benchmark::DoNotOptimize(work);
                benchmark::ClobberMemory();
            }
            st.SetItemsProcessed(st.iterations());
        };
    };
    add("idct", "packed_c", true, transform(packed_idct_c));
#if defined(__x86_64__) || defined(__i386__)
    if (cpu.mmx) add("idct", "packed_mmx", false, transform(packed_idct_mmx));
    if (cpu.sse_mmx) add("idct", "packed_sse_mmx", false, transform(packed_idct_sse_mmx));
    if (cpu.sse2) add("idct", "packed_sse2", false, transform(packed_idct_sse2));
#endif
    add("idct", "float", false, transform(float_idct));
    add("idct", "reference", false, transform(reference_idct));
}

// ---- Prediction and block writes -----------------------------------------

constexpr int PLANE_W = 720, PLANE_H = 480;

std::vector<std::uint8_t> noise_plane(unsigned seed, std::size_t bytes) {
    std::vector<std::uint8_t> p(bytes);
    std::mt19937 rng(seed);
    for (auto& v : p) v = static_cast<std::uint8_t>(rng());
    return p;
}

void register_prediction() {
    // The order must match the kernel tables, since the index of a name selects the kernel. By the
    // names, 1 stands for half_y, 2 for half_x and 4 for averaging: index 5 is avg_half_y.
    static const char* const names[8] = {"copy",     "half_y",     "half_x",     "half_xy",
                                         "avg_copy", "avg_half_y", "avg_half_x", "avg_half_xy"};
    for (int k = 0; k < 8; ++k) {
        auto kernel = [k](const PredictKernels* table) {
            return [k, table](benchmark::State& st) {
                static const auto src = noise_plane(1, PLANE_W * PLANE_H);
                // Each run gets its own destination with the same starting bytes, as the averaging
                // kernels read what they write over; the source is only read and can be shared.
                std::vector<std::uint8_t> dst = noise_plane(2, PLANE_W * PLANE_H);
                // One 16x16 luma macroblock per call, walking the plane so the
                // reads are not always the same cache lines.
                int x = 0, y = 0;
                for (auto _ : st) {
                    table->k[k](dst.data() + y * PLANE_W + x, PLANE_W, src.data() + (y + 3) * PLANE_W + x + 5,
                                PLANE_W, PLANE_W, 16, 16);
                    benchmark::ClobberMemory();
                    x += 16;
                    // x stops at 688. Reading 17 pixels for a half-pixel step from column 693 (x +
                    // 5) ends at 709, inside the 720.
                    if (x + 32 > PLANE_W) {
                        x = 0;
                        // Likewise y stops at 448, so the 17th source row is 448 + 3 + 16 = 467,
                        // below 480.
                        y = y + 16 + 32 > PLANE_H ? 0 : y + 16;
                    }
                }
                st.SetItemsProcessed(st.iterations());
            };
        };
        const std::string family = std::string("predict_16x16/") + names[k];
        add(family, "scalar", true, kernel(&predict_kernels_scalar));
        if (have_sse2_kernels && cpu.sse2) add(family, "sse2", false, kernel(&predict_kernels_sse2));
    }
}

void register_block_writes() {
    // Builds the benchmark for one write kernel. Stored blocks hold values of -150..149, added
    // ones the smaller -40..40 of a difference; within a run the 64 blocks are reused in turn.
    auto writer = [](BlockWriteKernel f, bool intra) {
        return [f, intra](benchmark::State& st) {
            std::vector<std::array<std::int16_t, 64>> blocks(64);
            std::mt19937 rng(7);
            for (auto& b : blocks)
                for (auto& v : b) v = static_cast<std::int16_t>(intra ? static_cast<int>(rng() % 300) - 150
                                                                      : static_cast<int>(rng() % 81) - 40);
            std::vector<std::uint8_t> dst = noise_plane(3, PLANE_W * 16);
            std::size_t i = 0;
            for (auto _ : st) {
                // 90 blocks of 8 pixels fill the 720-pixel row and then start over. As 90 and 64
                // differ, a block lands in another column on the next round.
                f(dst.data() + 8 * (i % 90), PLANE_W, blocks[i & 63].data());
                ++i;
                benchmark::ClobberMemory();
            }
            st.SetItemsProcessed(st.iterations());
        };
    };
    add("block/add", "scalar", true, writer(block_kernels_scalar.add, false));
    if (have_sse2_kernels && cpu.sse2) add("block/add", "sse2", false, writer(block_kernels_sse2.add, false));
    add("block/store", "scalar", true, writer(block_kernels_scalar.store, true));
    if (have_sse2_kernels && cpu.sse2) add("block/store", "sse2", false, writer(block_kernels_sse2.store, true));
    auto clearer = [](void (*f)(std::int16_t*)) {
        return [f](benchmark::State& st) {
            // The macroblock's six blocks in turn, as the decoder clears them.
            BlockStore& store = *new BlockStore{};
            std::size_t i = 0;
            for (auto _ : st) {
                f(store.block[i++ % 6]);
                benchmark::ClobberMemory();
            }
            delete &store;
            st.SetItemsProcessed(st.iterations());
        };
    };
    add("block/clear", "scalar", true, clearer(block_kernels_scalar.clear));
    if (have_sse2_kernels && cpu.sse2) add("block/clear", "sse2", false, clearer(block_kernels_sse2.clear));
}

// ---- Colour conversion and packing: one 720-pixel row per call ------------

void register_colour() {
    // Each benchmark builds its own rows, from fixed seeds, so all variants see the same pixels.
    // out is sized for BGR, the widest result at 3 bytes a pixel; YUY2 takes 2.
    struct Rows {
        std::vector<std::uint8_t> y = noise_plane(4, PLANE_W + 64), cb = noise_plane(5, PLANE_W + 64),
                                  cr = noise_plane(6, PLANE_W + 64), out = std::vector<std::uint8_t>(3 * PLANE_W + 64);
    };
    // A null pointer in the table is treated as a kernel that is not there, so it is tested along
    // with the processor before the table is used.
    const bool sse2 = cpu.sse2 && colour_kernels_sse2.yuv_to_bgr;
    for (const ColourKernels* table : {&colour_kernels_scalar, sse2 ? &colour_kernels_sse2 : nullptr}) {
        if (!table) continue;
        const bool twin = table == &colour_kernels_scalar;
        const char* variant = twin ? "scalar" : "sse2";
        add("colour/yuv_to_bgr", variant, twin, [table](benchmark::State& st) {
            Rows r;
            for (auto _ : st) {
                table->yuv_to_bgr(r.y.data(), r.cb.data(), r.cr.data(), r.out.data(), PLANE_W, PC_SCALE);
                benchmark::ClobberMemory();
            }
            st.SetItemsProcessed(st.iterations() * PLANE_W);
        });
        // Registered in the SSE2 round of the loop, so that it is added once; it therefore also
        // needs the SSE2 table to be usable. Only this conversion has an AVX2 variant here.
        if (!twin && cpu.avx2 && colour_kernels_avx2.yuv_to_bgr)
            add("colour/yuv_to_bgr", "avx2", false, [](benchmark::State& st) {
                Rows r;
                for (auto _ : st) {
                    colour_kernels_avx2.yuv_to_bgr(r.y.data(), r.cb.data(), r.cr.data(), r.out.data(), PLANE_W,
                                                   PC_SCALE);
                    benchmark::ClobberMemory();
                }
                st.SetItemsProcessed(st.iterations() * PLANE_W);
            });
        add("colour/pack_yuy2", variant, twin, [table](benchmark::State& st) {
            Rows r;
            for (auto _ : st) {
                table->pack_yuy2(r.y.data(), r.cb.data(), r.cr.data(), r.out.data(), PLANE_W / 2);
                benchmark::ClobberMemory();
            }
            st.SetItemsProcessed(st.iterations() * PLANE_W);
        });
        add("colour/double_row", variant, twin, [table](benchmark::State& st) {
            Rows r;
            for (auto _ : st) {
                table->double_row(r.cb.data(), r.out.data(), PLANE_W / 2);
                benchmark::ClobberMemory();
            }
            st.SetItemsProcessed(st.iterations() * PLANE_W);
        });
        add("colour/blend_rows", variant, twin, [table](benchmark::State& st) {
            Rows r;
            for (auto _ : st) {
                table->blend_rows(r.cb.data(), r.cr.data(), r.out.data(), PLANE_W / 2, 3, 1, 2);
                benchmark::ClobberMemory();
            }
            // One call blends 360 samples, so half a row is counted here, where the other colour
            // benchmarks count 720 pixels.
            st.SetItemsProcessed(st.iterations() * PLANE_W / 2);
        });
    }
}

// ---- The rate converter's inner loop --------------------------------------

void register_resample() {
    // runs is false when the processor or the table lacks the kernel; such an entry is passed
    // over, so its table is never called.
    struct Kernel {
        const char* name;
        const ResampleKernels* table;
        bool runs;
    } kernels[] = {{"scalar", &resample_kernels_scalar, true},
                   {"sse2", &resample_kernels_sse2, cpu.sse2 && resample_kernels_sse2.accumulate},
                   {"avx2", &resample_kernels_avx2, cpu.avx2 && resample_kernels_avx2.accumulate}};
    for (const Kernel& k : kernels) {
        if (!k.runs) continue;
        const ResampleKernels* table = k.table;
        // One block of outputs at "UltraHigh", the case the real-time goal is set for.
        add("resample/accumulate_ultrahigh", k.name, table == &resample_kernels_scalar, [table](benchmark::State& st) {
            // The setting and the converter are global, so they are prepared inside the benchmark:
            // another one could change them after registration. The ring is filled after src_init,
            // with values in -20000..20000.
            settings.SRC_Precision = 4;
            src_init(SrcWrites::always);
            std::mt19937 rng(48);
            for (auto& v : resampler.ring) v = static_cast<std::int16_t>(static_cast<int>(rng() % 40001) - 20000);
            const int N = resampler.filter.half_length;
            const std::int64_t centre = 160 * std::int64_t{100000};  // output 100000, far from the start
            // Positions are counted in 1/147 of an input sample, as 48000/44100 is 160/147. Adding
            // 146 rounds the division up to the first input sample not before centre - N, and rl
            // is the remaining distance, -146..0. With N at 1000, centre - N is 15999000, lo is
            // 108837 and rl is -39.
            const std::int64_t lo = (centre - N + 146) / 147;
            const int rl = static_cast<int>(centre - N - 147 * lo);
            std::vector<double> acc(2 * SRC_BLOCK_OUTPUTS);
            for (auto _ : st) {
                table->accumulate(resampler, lo, rl, SRC_BLOCK_OUTPUTS, acc.data());
                benchmark::DoNotOptimize(acc.data());
                benchmark::ClobberMemory();
            }
            st.SetItemsProcessed(st.iterations() * SRC_BLOCK_OUTPUTS);
        });
    }
}

// ---- A real picture: slices, macroblocks, coefficients, IDCT, block stores -

struct PictureStart {
    BitReader reader;
    std::int64_t file_offset = 0;
    VideoState state;
    bool ready = false;
};

// Opens the fixture as the programs do and stops the reader at the first I
// picture's header, so every iteration decodes exactly that picture.
const PictureStart& picture_start() {
    static PictureStart start = [] {
        PictureStart s;
        reset_engine_state();
        // A missing fixture must not leave the run waiting on a message box; it shows as a skipped
        // benchmark instead.
        platform::set_message_boxes_quiet(true);
        create_host_window();
        init_host_window(0);
        open_input_files(KESTREL_FIXTURES "/es_ntsc.m2v", 0);
        wait_for_worker();
        if (file_set.count == 0 || !stores.exist || bits.program_stream) return s;
        file_set.current = 0;
        file_set.file_base = 0;
        file_set.end_of_data = 0;
        seek_file(0, 0);
        init_bitstream();
        while (read_next_header(0))
            if (video.picture_coding_type == I_PICTURE) break;
        // The loop also ends when no header is left, so the type is tested again before the state
        // is kept.
        if (video.picture_coding_type != I_PICTURE) return s;
        s.reader = bits;
        s.file_offset = tell_file(0);
        s.state = video;
        s.ready = true;
        return s;
    }();
    return start;
}

void decode_picture_once(const PictureStart& s) {
    // Each pass starts from the saved snapshot; copying it back is part of the time measured, for
    // each variant alike.
    bits = s.reader;
    seek_file(0, s.file_offset);
    video = s.state;
    // A first picture of a range run: decoded, and nothing handed to output.
    decoder.decoded_frame_count = 0;
    decoder.second_field = 0;
    run.process_mode = MODE_RANGE;
    run.decode_status = STATUS_OK;
    reconstruct_picture();
}

// The block writes of a decoder that transforms nothing: the block is left
// clear, as the transforms leave it (a first-coefficient-only block needs
// only that coefficient cleared).
void clear_only(std::int16_t* block, std::uint8_t*, int) { std::memset(block, 0, 64 * sizeof(std::int16_t)); }
void clear_first(std::int16_t* block, std::uint8_t*, int) { block[0] = 0; }

void register_picture() {
    struct Variant {
        const char* name;
        IdctWriteFunction store, dc_store;
        bool twin;
    };
    std::vector<Variant> variants = {{"scalar", packed_idct_store_c, packed_idct_dc_store_c, true}};
#if defined(__x86_64__) || defined(__i386__)
    if (cpu.sse2) variants.push_back({"sse2", packed_idct_store_sse2, packed_idct_dc_store_sse2, false});
    // The AVX2 variant keeps the SSE2 write for blocks with only a first coefficient, so the two
    // differ in the full transform alone.
    if (cpu.avx2) variants.push_back({"avx2", packed_idct_store_avx2, packed_idct_dc_store_sse2, false});
#endif
    // No transform and no block writes: what the variable-length decoding
    // (with slice and macroblock parsing) costs by itself.
    variants.push_back({"vlc_only", clear_only, clear_first, false});
    for (const Variant& v : variants) {
        add("picture/es_ntsc_I_720x480", v.name, v.twin, [v](benchmark::State& st) {
            // Opened by the first benchmark that needs it, not at registration: a filter that
            // leaves out what needs the picture never opens the fixture. The call stands before
            // the timed loop.
            const PictureStart& s = picture_start();
            if (!s.ready) {
                st.SkipWithError("tests/fixtures/es_ntsc.m2v: no I picture found");
                return;
            }
            // The table and the threading flag are shared with the rest of the engine. Both go
            // back after the loop, also when an error breaks out of it, or later benchmarks would
            // run with this variant.
            const IdctTable saved_idct = idct;
            // One thread, so that the figure is the work itself.
            const bool saved_threaded = reconstruction.threaded;
            reconstruction.threaded = false;
            idct.transform_store = v.store;
            idct.dc_store = v.dc_store;
            for (auto _ : st) {
                decode_picture_once(s);
                // A picture that breaks off early would look fast, so the run is marked as failed
                // rather than timed.
                if (run.decode_status != STATUS_OK) {
                    st.SkipWithError("the picture did not decode cleanly");
                    break;
                }
                benchmark::ClobberMemory();
            }
            idct = saved_idct;
            reconstruction.threaded = saved_threaded;
            // For 720x480 this is 45 x 30 = 1350 macroblocks a picture.
            st.SetItemsProcessed(st.iterations() * stores.mb_width * stores.mb_height);
            st.SetLabel("items = macroblocks");
        });
    }
}

// ---- Transform and block write: separate steps against the fused forms ----

// A block as the coefficient decoder leaves it: its non-zero terms, which it
// writes one by one into a cleared block.
struct SparseBlock {
    std::vector<std::pair<std::uint8_t, std::int16_t>> terms;
};

// Lists the non-zero coefficients in index order, so writing them into a cleared block gives c
// back. An all-zero block gives an empty list.
SparseBlock sparse(const std::int16_t* c) {
    SparseBlock s;
    for (int k = 0; k < 64; ++k)
        if (c[k]) s.terms.push_back({static_cast<std::uint8_t>(k), c[k]});
    return s;
}

// Set only while picture_blocks decodes; capture_block uses it without a test, so it must not be
// installed at any other time.
std::vector<std::array<std::int16_t, 64>>* captured_blocks = nullptr;
void capture_block(std::int16_t* block) {
    std::array<std::int16_t, 64> b;
    std::memcpy(b.data(), block, sizeof b);
    captured_blocks->push_back(b);
    // The copy above had to come first, since this overwrites the coefficients. The transform is
    // still done so that the decoder gets the block it expects.
    packed_idct_c(block);
}

// The intra blocks of the fixture's first I picture, as decoded.
const std::vector<SparseBlock>& picture_blocks() {
    static const std::vector<SparseBlock> blocks = [] {
        std::vector<SparseBlock> out;
        const PictureStart& s = picture_start();
        // An empty list makes the runner skip the benchmark with "no blocks".
        if (!s.ready) return out;
        std::vector<std::array<std::int16_t, 64>> raw;
        captured_blocks = &raw;
        const IdctTable saved = idct;
        idct.transform = capture_block;
        decode_picture_once(s);
        idct = saved;
        captured_blocks = nullptr;
        for (const auto& b : raw) out.push_back(sparse(b.data()));
        return out;
    }();
    return blocks;
}

const std::vector<SparseBlock>& synthetic_blocks() {
    static const std::vector<SparseBlock> blocks = [] {
        std::vector<SparseBlock> out;
        for (const auto& b : idct_inputs()) out.push_back(sparse(b.data()));
        return out;
    }();
    return blocks;
}

// DC-only blocks: intra DC values of 8 and 9 bits' precision, and inter ones.
const std::vector<SparseBlock>& dc_blocks() {
    static const std::vector<SparseBlock> blocks = [] {
        std::vector<SparseBlock> out;
        std::mt19937 rng(8);
        for (int n = 0; n < 256; ++n) {
            // By turns: multiples of 8 in 0..2040, multiples of 4 in 0..2044, and any value in
            // -200..200.
            const int dc = n % 3 == 0 ? 8 * static_cast<int>(rng() % 256) : n % 3 == 1 ? 4 * static_cast<int>(rng() % 512)
                                                                                      : static_cast<int>(rng() % 401) - 200;
            // Built directly, not by sparse, so a DC value of 0 still counts as one term to write.
            out.push_back({{{0, static_cast<std::int16_t>(dc)}}});
        }
        return out;
    }();
    return blocks;
}

// One way of writing a block: the separate steps as the decoder took them
// (clear, decode, transform, write), or a fused form (decode, then one call).
struct BlockWay {
    // A non-null fused selects the one-call form, and the other three are ignored; with it null,
    // all three must be set, because the runner calls them untested.
    IdctWriteFunction fused;
    IdctFunction transform = nullptr;
    BlockWriteKernel write = nullptr;
    void (*clear)(std::int16_t*) = nullptr;
};

void register_block_transforms() {
    // blocks is passed as a function and called inside the benchmark, so the fixture is decoded
    // only if a benchmark that needs it runs.
    auto runner = [](const std::vector<SparseBlock>& (*blocks)(), BlockWay way) {
        return [blocks, way](benchmark::State& st) {
            const std::vector<SparseBlock>& in = blocks();
            if (in.empty()) {
                st.SkipWithError("no blocks");
                return;
            }
            std::vector<std::uint8_t> dst = noise_plane(3, PLANE_W * 16);
            // Zeroed once. The fused path never clears it, so it depends on each fused call
            // leaving the block clear for the next one's terms; the separate path clears it before
            // each block.
            alignas(64) std::int16_t work[64] = {};
            std::size_t i = 0, x = 0;
            for (auto _ : st) {
                const SparseBlock& b = in[i];
                std::uint8_t* d = dst.data() + x;
                if (way.fused) {
                    for (const auto& [k, v] : b.terms) work[k] = v;
                    // Forces the coefficient stores out to memory before the call, so the compiler
                    // cannot merge them with what follows and each variant pays for them.
                    benchmark::ClobberMemory();
                    way.fused(work, d, PLANE_W);
                } else {
                    way.clear(work);
                    for (const auto& [k, v] : b.terms) work[k] = v;
                    benchmark::ClobberMemory();
                    way.transform(work);
                    way.write(d, PLANE_W, work);
                }
                i = i + 1 == in.size() ? 0 : i + 1;
                x = x + 8 == PLANE_W ? 0 : x + 8;
                benchmark::ClobberMemory();
            }
            st.SetItemsProcessed(st.iterations());
        };
    };
    struct Family {
        const char* name;
        const std::vector<SparseBlock>& (*blocks)();
        // store chooses storing over adding; dc adds the first-coefficient-only variants, which
        // suit only families whose blocks have no other term.
        bool store, dc;
    } families[] = {{"idct_write/add_sparse", synthetic_blocks, false, false},
                    {"idct_write/store_picture", picture_blocks, true, false},
                    {"idct_write/dc_add", dc_blocks, false, true},
                    {"idct_write/dc_store", dc_blocks, true, true}};
    for (const Family& fam : families) {
        const auto blocks = fam.blocks;
        const bool st = fam.store;
        const BlockKernels& sc = block_kernels_scalar;
        add(fam.name, "separate_c", true, runner(blocks, {nullptr, packed_idct_c, st ? sc.store : sc.add, sc.clear}));
        add(fam.name, "fused_c", false, runner(blocks, {st ? packed_idct_store_c : packed_idct_add_c}));
        if (fam.dc) add(fam.name, "dc_c", false, runner(blocks, {st ? packed_idct_dc_store_c : packed_idct_dc_add_c}));
#if defined(__x86_64__) || defined(__i386__)
        if (cpu.sse2 && have_sse2_kernels) {
            const BlockKernels& k = block_kernels_sse2;
            add(fam.name, "separate_sse2", false, runner(blocks, {nullptr, packed_idct_sse2, st ? k.store : k.add, k.clear}));
            add(fam.name, "fused_sse2", false, runner(blocks, {st ? packed_idct_store_sse2 : packed_idct_add_sse2}));
            if (fam.dc)
                add(fam.name, "dc_sse2", false, runner(blocks, {st ? packed_idct_dc_store_sse2 : packed_idct_dc_add_sse2}));
        }
        if (cpu.avx2) add(fam.name, "fused_avx2", false, runner(blocks, {st ? packed_idct_store_avx2 : packed_idct_add_avx2}));
#endif
        // The coefficient writes and the call alone: what every variant above carries.
        add(fam.name, "coefficients_only", false, runner(blocks, {[](std::int16_t*, std::uint8_t*, int) {}}));
    }
}

// Keeps the per-iteration times of every run, to print the twin ratios.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;  // name -> real ns per iteration
    void ReportRuns(const std::vector<Run>& runs) override {
        // Failed runs and aggregates such as means are left out. Times come in the run's own unit
        // and are turned into nanoseconds; with repetitions the last one of a name stays.
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0 && r.run_type == Run::RT_Iteration)
                ns[r.benchmark_name()] = r.GetAdjustedRealTime() *
                                         (r.time_unit == benchmark::kNanosecond    ? 1.0
                                          : r.time_unit == benchmark::kMicrosecond ? 1e3
                                          : r.time_unit == benchmark::kMillisecond ? 1e6
                                                                                   : 1e9);
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_summary(const SummaryReporter& rep) {
    std::printf("\n| kernel | variant | time per call | twin | twin time | speedup over twin |\n");
    std::printf("| --- | --- | ---: | --- | ---: | ---: |\n");
    // 1500 prints as "1.50 us" and 999 as "999.0 ns".
    auto pretty = [](double ns) {
        char b[32];
        if (ns >= 1e6) std::snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
        else if (ns >= 1e3) std::snprintf(b, sizeof b, "%.2f us", ns / 1e3);
        else std::snprintf(b, sizeof b, "%.1f ns", ns);
        return std::string(b);
    };
    for (const Registered& r : registry()) {
        if (r.twin) continue;
        const auto me = rep.ns.find(r.family + "/" + r.variant);
        // A benchmark left out by a filter, or failed, has no time and no row; below, the same
        // goes for a missing twin.
        if (me == rep.ns.end()) continue;
        const Registered* twin = nullptr;
        for (const Registered& t : registry())
            if (t.twin && t.family == r.family) twin = &t;
        const auto tw = twin ? rep.ns.find(twin->family + "/" + twin->variant) : rep.ns.end();
        if (tw == rep.ns.end()) continue;
        // The ratio is twin time over own time: 300 ns against 100 ns prints 3.00x, and below 1
        // means slower than the twin.
        std::printf("| %s | %s | %s | %s | %s | %.2fx |\n", r.family.c_str(), r.variant.c_str(),
                    pretty(me->second).c_str(), twin->variant.c_str(), pretty(tw->second).c_str(),
                    tw->second / me->second);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_idct();
    register_prediction();
    register_block_writes();
    register_colour();
    register_resample();
    register_picture();
    register_block_transforms();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter);
    benchmark::Shutdown();
    // The engine is reset only once the benchmarks are done, since the snapshot kept by
    // picture_start belongs to the files it opened.
    reset_engine_state();
    return 0;
}
