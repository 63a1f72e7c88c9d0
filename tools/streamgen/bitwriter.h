// MSB-first bit writer for building an MPEG-2 video elementary stream.
#pragma once

#include <cstdint>
#include <vector>

#include "vlc_tables.h"

namespace streamgen {

class BitWriter {
public:
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) bit((value >> i) & 1u);
    }
    void put(const Vlc& v) { put(v.bits, v.len); }
    void bit(uint32_t b) {
        cur_ = static_cast<uint8_t>((cur_ << 1) | (b & 1u));
        if (++nbits_ == 8) {
            out_.push_back(cur_);
            cur_ = 0;
            nbits_ = 0;
        }
    }
    // next_start_code(): zero stuffing up to the byte boundary.
    void align() {
        while (nbits_ != 0) bit(0);
    }
    void start_code(uint8_t code) {
        align();
        out_.push_back(0);
        out_.push_back(0);
        out_.push_back(1);
        out_.push_back(code);
    }
    const std::vector<uint8_t>& bytes() const { return out_; }

private:
    std::vector<uint8_t> out_;
    uint8_t cur_ = 0;
    int nbits_ = 0;
};

}  // namespace streamgen
