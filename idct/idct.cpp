#include "idct/idct.h"

IdctTable idct;

void select_idct(int algorithm) {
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
    default: break;
    }
    idct.algorithm = algorithm;
    idct.transform = f;
}
