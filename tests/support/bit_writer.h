// Builds bitstreams bit by bit, most significant bit first, for tests that
// hand-craft headers and packets.
#pragma once

#include <cstdint>
#include <string>

namespace test {

class BitWriter {
public:
    void put(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc_ = (acc_ << 1) | ((value >> i) & 1u);
            if (++count_ == 8) {
                out_.push_back(static_cast<char>(acc_));
                acc_ = 0;
                count_ = 0;
            }
        }
    }
    void align() {
        while (count_ != 0) put(0, 1);
    }
    void start_code(std::uint32_t code) {
        align();
        put(0x000001, 24);
        put(code & 0xFF, 8);
    }
    void bytes(const std::string& b) {
        align();
        out_ += b;
    }
    std::string data() const {
        BitWriter copy = *this;
        copy.align();
        return copy.out_;
    }

private:
    std::string out_;
    std::uint32_t acc_ = 0;
    int count_ = 0;
};

}  // namespace test
