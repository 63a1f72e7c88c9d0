// The floating-point transform: the Chen-Wang flow graph in double precision,
// nothing rounded before the end, then round to nearest (ties to even) and a
// clamp to -256 ... 255 through a table.
#include <cmath>

#include "idct/idct.h"

namespace {

const double eighth = 0.125;
const std::int16_t* const clamp = idct_tables.clamp_store + 1024;  // indices -1024 ... 1023

bool empty_block(std::int16_t* block) {
    for (int k = 0; k < 63; ++k)
        if (block[k] != 0) return false;
    if (block[63] != 0 && block[63] != 1) return false;
    block[62] = 0;
    block[63] = 0;
    return true;
}

// One pass of the flow graph: b[0], b[stride], ... b[7 * stride] in, out[0],
// out[out_stride], ... out. The row pass scales nothing; the column pass
// brings in its 1/8 through the constants and the two plain products.
template <bool column, typename In>
inline void flow_graph(const In* b, int stride, double* out, int out_stride, const FlowConstants& c) {
    const double b0 = b[0], b1 = b[stride], b2 = b[2 * stride], b3 = b[3 * stride];
    const double b4 = b[4 * stride], b5 = b[5 * stride], b6 = b[6 * stride], b7 = b[7 * stride];

    double p = c.w7 * (b1 + b7);
    double x4 = p + c.w1_minus_w7 * b1;
    double x5 = p - c.w1_plus_w7 * b7;
    p = c.w3 * (b5 + b3);
    double x6 = p - c.w3_minus_w5 * b5;
    double x7 = p - c.w3_plus_w5 * b3;

    double x8, x0;
    if constexpr (column) {
        x8 = eighth * b0 + eighth * b4;
        x0 = eighth * b0 - eighth * b4;
    } else {
        x8 = b0 + b4;
        x0 = b0 - b4;
    }
    p = c.w6 * (b2 + b6);
    double x2 = p - c.w2_plus_w6 * b6;
    double x3 = p + c.w2_minus_w6 * b2;

    double x1 = x4 + x6;
    x4 = x4 - x6;
    x6 = x5 + x7;
    x5 = x5 - x7;

    x7 = x8 + x3;
    x8 = x8 - x3;
    x3 = x0 + x2;
    x0 = x0 - x2;
    x2 = idct_tables.w0 * (x4 + x5);
    x4 = idct_tables.w0 * (x4 - x5);

    out[0 * out_stride] = x7 + x1;
    out[1 * out_stride] = x3 + x2;
    out[2 * out_stride] = x0 + x4;
    out[3 * out_stride] = x8 + x6;
    out[4 * out_stride] = x8 - x6;
    out[5 * out_stride] = x0 - x4;
    out[6 * out_stride] = x3 - x2;
    out[7 * out_stride] = x7 - x1;
}

FlowConstants flow_constants(double scale) {
    const double pi_16 = 3.14159265358979323846 / 16.0;
    const double r2 = std::sqrt(2.0);
    const double w1 = r2 * std::cos(1 * pi_16), w2 = r2 * std::cos(2 * pi_16), w3 = r2 * std::cos(3 * pi_16);
    const double w5 = r2 * std::cos(5 * pi_16), w6 = r2 * std::cos(6 * pi_16), w7 = r2 * std::cos(7 * pi_16);
    return {scale * w1,        scale * w2,        scale * w3,        scale * w5,
            scale * w6,        scale * w7,        scale * (w1 - w7), scale * (w1 + w7),
            scale * (w3 - w5), scale * (w3 + w5), scale * (w2 - w6), scale * (w2 + w6)};
}

}  // namespace

void init_float_idct() {
    idct_tables.row_constants = flow_constants(1.0);
    idct_tables.column_constants = flow_constants(eighth);
    idct_tables.w0 = std::sqrt(0.5);
    for (int n = -1024; n < 1024; ++n)
        idct_tables.clamp_store[n + 1024] = static_cast<std::int16_t>(n < -256 ? -256 : (n > 255 ? 255 : n));
}

void float_idct(std::int16_t* block) {
    if (empty_block(block)) return;

    alignas(16) double t[64];
    for (int r = 0; r < 8; ++r) {
        const std::int16_t* row = block + 8 * r;
        bool dc_only = true;
        for (int k = 1; k < 8; ++k) dc_only = dc_only && row[k] == 0;
        if (dc_only) {
            for (int j = 0; j < 8; ++j) t[8 * r + j] = row[0];
            continue;
        }
        flow_graph<false>(row, 1, t + 8 * r, 1, idct_tables.row_constants);
    }

    for (int x = 0; x < 8; ++x) {
        double o[8];
        flow_graph<true>(t + x, 8, o, 1, idct_tables.column_constants);
        for (int y = 0; y < 8; ++y) {
            // Limit before converting: a result beyond the table's range
            // clamps the same way and never indexes outside it.
            double v = o[y];
            v = v < -1024.0 ? -1024.0 : (v > 1023.0 ? 1023.0 : v);
            block[8 * y + x] = clamp[static_cast<int>(std::nearbyint(v))];
        }
    }
}
