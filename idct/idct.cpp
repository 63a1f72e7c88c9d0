/*
 * Fills the global idct table from an algorithm number and the processor's features. select_idct
 * picks the in-place transform by number, then the six fused transform-and-write forms, which for
 * the packed algorithms depend on cpu alone. Block writers then call through the table without
 * testing either again.
 */
#include "idct/idct.h"

IdctTable idct;

namespace {

struct FusedForms {
    IdctWriteFunction transform_add, transform_store, dc_add, dc_store, corner_add, corner_store;
};

// The fastest fused packed forms the processor runs; all give the same bytes.
FusedForms packed_fused_forms(const platform::CpuFeatures& cpu) {
#if defined(__x86_64__) || defined(__i386__)
    // AVX2 only for the full transforms; the DC forms are a few byte
    // operations, which 256 bits would not speed up.
    if (cpu.avx2)
        return {packed_idct_add_avx2,         packed_idct_store_avx2,        packed_idct_dc_add_sse2,
                packed_idct_dc_store_sse2,    packed_idct_corner_add_avx2,   packed_idct_corner_store_avx2};
    // Tested after AVX2: the other way round, a processor reporting both would stop here.
    if (cpu.sse2)
        return {packed_idct_add_sse2,         packed_idct_store_sse2,        packed_idct_dc_add_sse2,
                packed_idct_dc_store_sse2,    packed_idct_corner_add_sse2,   packed_idct_corner_store_sse2};
#endif
    // Also reached on x86 when neither flag is set.
    return {packed_idct_add_c,      packed_idct_store_c,      packed_idct_dc_add_c,
            packed_idct_dc_store_c, packed_idct_corner_add_c, packed_idct_corner_store_c};
}

}  // namespace

void select_idct(int algorithm, const platform::CpuFeatures& cpu) {
    IdctFunction f = nullptr;
    switch (algorithm) {
#if defined(__x86_64__) || defined(__i386__)
        case 1: f = packed_idct_mmx; break;
        case 2: f = packed_idct_sse_mmx; break;
        case 5: f = packed_idct_sse2; break;
#else
        case 1:
        case 2:
        case 5: f = packed_idct_c; break;
#endif
        case 3: f = float_idct; break;
        case 4: f = reference_idct; break;
        // An unknown number keeps f null, yet is still recorded in idct.algorithm.
        default: break;
    }
    idct.algorithm = algorithm;
    idct.transform = f;
    // These defaults stay for 3, 4 and unknown numbers; they go through idct.transform, set just
    // above.
    FusedForms fused{idct_generic_add, idct_generic_store, idct_generic_add,
                     idct_generic_store, idct_generic_add, idct_generic_store};
    // The number no longer matters here: algorithm 1 with cpu.avx2 has packed_idct_mmx as
    // transform but packed_idct_add_avx2 as transform_add.
    if (algorithm == 1 || algorithm == 2 || algorithm == 5) fused = packed_fused_forms(cpu);
    idct.transform_add = fused.transform_add;
    idct.transform_store = fused.transform_store;
    idct.dc_add = fused.dc_add;
    idct.dc_store = fused.dc_store;
    idct.corner_add = fused.corner_add;
    idct.corner_store = fused.corner_store;
}
