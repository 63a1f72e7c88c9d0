// Picture decoding: the frame stores, the per-set allocation and the
// reconstruction of one coded picture, handed on in display order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cpu.h"

struct FrameStore {
    std::uint8_t* y = nullptr;
    std::uint8_t* cb = nullptr;
    std::uint8_t* cr = nullptr;
};

struct FrameStores {
    FrameStore forward;
    FrameStore backward;
    FrameStore auxiliary;
    FrameStore target;  // where the picture being decoded goes
    int exist = 0;
    // The format of the sequence header they were sized from: it holds for
    // the whole set (see keep_store_format in headers.cpp).
    int horizontal_size = 0, vertical_size = 0, chroma_format = 0;
    // Sizes derived once per input set.
    int mb_width = 0, mb_height = 0;
    int coded_width = 0, coded_height = 0;
    int chroma_width = 0, chroma_height = 0;
    int block_count = 0;
    // Buffers of the output stage, allocated with the stores.
    std::uint8_t* chroma422[2] = {};
    std::uint8_t* rgb = nullptr;
    std::uint8_t* yuy2 = nullptr;
    std::uint8_t* filtered_luma = nullptr;
};

struct DecoderState {
    int second_field = 0;
    int decoded_frame_count = 0;
};

// The block store: a macroblock's blocks of 64 coefficients; twelve, so that
// 4:4:4 streams fit as well as 4:2:0 (six) and 4:2:2 (eight). Allocated with
// the host window, and decoding needs it there; the threads that decode
// slices beside the worker have one each.
struct alignas(64) BlockStore {
    alignas(64) std::int16_t block[12][64];
};

// The slices of a picture are decoded side by side on the cores the process
// may use (up to eight), from a copy of the picture's slice data; off, one
// after the other from the input. The pictures, statuses and positions are
// the same either way.
struct ReconstructionSettings {
    bool threaded = true;
    // Threads to share the slices among, the worker included: 0 for as many
    // as the process has cores (up to eight; on one core the slices are
    // decoded from the input). 1 decodes side by side on the worker alone,
    // which tests and benchmarks use.
    int threads = 0;
    // Beyond this many bytes of a picture's slices the copy stops (damage
    // can leave megabytes without another start code), and the decoding goes
    // on one slice after the other from the input.
    std::size_t gather_cap = std::size_t(8) << 20;
};

// What the side-by-side decoding had to do, for tests and benchmarks.
struct SliceStatistics {
    std::uint64_t pictures = 0;            // decoded side by side
    std::uint64_t taken_back = 0;          // slices whose writes were taken back
    std::uint64_t written_again = 0;       // pictures with slices written again in their order
    std::uint64_t gone_on_from_input = 0;  // pictures finished one slice after the other from the input
};

extern FrameStores stores;
extern ReconstructionSettings reconstruction;
extern SliceStatistics slice_statistics;
extern DecoderState decoder;
extern BlockStore* block_store;

// The largest picture side the stores are made for: generous beside DVD's
// 720x576 and the 1920x1152 of MPEG-2's highest level, and far below the
// 16383 the size fields can say, which would ask for gigabytes of stores.
constexpr int MAX_PICTURE_SIDE = 4096;
// A sequence header's picture size the stores can be made for: 1 to
// MAX_PICTURE_SIDE each way.
bool picture_size_supported(int horizontal_size, int vertical_size);

// Sizes and allocates the stores from the video state; false when the memory
// could not be had (the stores then do not exist).
bool allocate_frame_stores();
void release_frame_stores();
void reconstruct_picture();

// Writing one decoded block of 8x8 values into a plane: added to the
// prediction (clamped to 0..255), or for intra blocks stored with 128 added.
using BlockWriteKernel = void (*)(std::uint8_t* dst, int stride, const std::int16_t* block);
struct BlockKernels {
    BlockWriteKernel add;
    BlockWriteKernel store;
    void (*clear)(std::int16_t* block);  // 64 coefficients, 64-byte aligned
};
extern BlockKernels block_kernels;
extern const BlockKernels block_kernels_scalar;
extern const BlockKernels block_kernels_sse2;  // null where not built
void select_block_kernels(const platform::CpuFeatures& cpu);
