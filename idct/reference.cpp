// The IEEE-1180 reference transform: a separable matrix product in double
// precision, rounded half up and clamped to -256 ... 255.
#include <cmath>

#include "idct/idct.h"

IdctTables idct_tables;

namespace {

// A lone coefficient 63 of +1 contributes at most 0.25 to a sample, so such a
// block, like an uncoded one, is all zeros after the transform.
bool empty_block(std::int16_t* block) {
    for (int k = 0; k < 63; ++k)
        if (block[k] != 0) return false;
    if (block[63] != 0 && block[63] != 1) return false;
    block[62] = 0;
    block[63] = 0;
    return true;
}

}  // namespace

void init_reference_idct() {
    const double pi_8 = 3.14159265358979323846 / 8.0;
    for (int i = 0; i < 8; ++i) {
        const double scale = i == 0 ? std::sqrt(0.125) : 0.5;
        for (int j = 0; j < 8; ++j) idct_tables.cosine[i][j] = scale * std::cos((j + 0.5) * i * pi_8);
    }
}

void reference_idct(std::int16_t* block) {
    if (empty_block(block)) return;

    double t[8][8];
    for (int r = 0; r < 8; ++r) {
        const std::int16_t* row = block + 8 * r;
        bool dc_only = true;
        for (int k = 1; k < 8; ++k) dc_only = dc_only && row[k] == 0;
        if (dc_only) {
            const double v = row[0] * idct_tables.cosine[0][0];
            for (int j = 0; j < 8; ++j) t[r][j] = v;
            continue;
        }
        for (int j = 0; j < 8; ++j) {
            double s = 0.0;
            for (int k = 0; k < 8; ++k) s += row[k] * idct_tables.cosine[k][j];
            t[r][j] = s;
        }
    }

    for (int x = 0; x < 8; ++x) {
        for (int i = 0; i < 8; ++i) {
            double s = 0.0;
            for (int k = 0; k < 8; ++k) s += t[k][x] * idct_tables.cosine[k][i];
            // floor(s + 0.5) is round half up; it needs no change of the
            // processor's rounding mode, so the caller's mode is never touched.
            double v = std::floor(s + 0.5);
            v = v < -256.0 ? -256.0 : (v > 255.0 ? 255.0 : v);
            block[8 * i + x] = static_cast<std::int16_t>(v);
        }
    }
}
