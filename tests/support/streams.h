// Hand-made MPEG-2 streams for the tests: a bit writer with the pieces of the
// video layer (sequence, GOP and picture headers with their extensions,
// slices and macroblocks), and the byte pieces of a program stream (pack and
// system headers, PES packets, padding, navigation packets).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>

#include "input/file_set.h"

namespace test::streams {

using Bytes = std::string;

// Writes bit by bit, most significant bit first.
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

// ---------------------------------------------------------------------------
// Video layer

// The zig-zag scan: the order in which a loaded matrix is sent.
inline constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A matrix given in natural order, sent in scan order.
inline void put_matrix(BitWriter& w, const int* matrix) {
    for (int k = 0; k < 64; ++k) w.put(static_cast<std::uint32_t>(matrix[zigzag[k]]), 8);
}

// The low 12 bits of the sizes; the extension carries the upper two. A null
// matrix leaves the default in place.
inline void sequence_header(BitWriter& w, int width, int height, int aspect, int frame_rate_code, int vbv_buffer_size,
                            const int* intra = nullptr, const int* non_intra = nullptr) {
    w.start_code(0xB3);
    w.put(width & 0xFFF, 12);
    w.put(height & 0xFFF, 12);
    w.put(aspect, 4);
    w.put(frame_rate_code, 4);
    w.put(0x3FFFF, 18);  // bit rate
    w.put(1, 1);
    w.put(vbv_buffer_size, 10);
    w.put(0, 1);  // constrained_parameters_flag
    w.put(intra != nullptr, 1);
    if (intra) put_matrix(w, intra);
    w.put(non_intra != nullptr, 1);
    if (non_intra) put_matrix(w, non_intra);
}

// Main profile at main level; n and d extend the frame rate.
inline void sequence_extension(BitWriter& w, int progressive, int chroma_format, int horizontal_extension,
                               int vertical_extension, int n = 0, int d = 0) {
    w.start_code(0xB5);
    w.put(1, 4);
    w.put(0x48, 8);
    w.put(progressive, 1);
    w.put(chroma_format, 2);
    w.put(horizontal_extension, 2);
    w.put(vertical_extension, 2);
    w.put(0, 12);  // bit rate extension
    w.put(1, 1);
    w.put(0, 8);  // vbv buffer size extension
    w.put(0, 1);  // low_delay
    w.put(n, 2);
    w.put(d, 5);
}

// Both headers for sizes of up to 14 bits: aspect 1:1, vbv size 16.
inline void sequence(BitWriter& w, int width, int height, int progressive, int frame_rate_code = 3,
                     int chroma_format = 1) {
    sequence_header(w, width, height, 1, frame_rate_code, 16);
    sequence_extension(w, progressive, chroma_format, (width >> 12) & 3, (height >> 12) & 3);
}

// The 25 bits of a time code, drop_frame_flag clear and the marker set.
inline std::uint32_t time_code(int hours, int minutes, int seconds, int pictures) {
    return static_cast<std::uint32_t>(hours << 19 | minutes << 13 | 1 << 12 | seconds << 6 | pictures);
}

// `time_code` is written as it stands (0: all bits clear, the marker too).
inline void gop_header(BitWriter& w, int closed_gop, std::uint32_t time_code = 0) {
    w.start_code(0xB8);
    w.put(time_code, 25);
    w.put(closed_gop, 1);
    w.put(0, 1);  // broken_link
}

// P and B pictures carry the MPEG-1 vector fields as MPEG-2 sets them (full
// pel 0, f_code 7). A non-negative extra_information adds one byte of it.
inline void picture_header(BitWriter& w, int type, int temporal_reference = 0, int extra_information = -1) {
    w.start_code(0x00);
    w.put(temporal_reference, 10);
    w.put(type, 3);
    w.put(0xFFFF, 16);  // vbv_delay
    if (type == 2 || type == 3) w.put(0x7, 4);
    if (type == 3) w.put(0x7, 4);
    if (extra_information >= 0) {
        w.put(1, 1);
        w.put(extra_information, 8);
    }
    w.put(0, 1);
}

// By default: a progressive frame picture, 8-bit DC, f_codes 15.
struct CodingExtension {
    std::array<int, 4> f_code = {15, 15, 15, 15};  // [0][0], [0][1], [1][0], [1][1]
    int intra_dc_precision = 0;
    int picture_structure = 3;
    int top_field_first = 0;
    int frame_pred_frame_dct = 1;
    int concealment_motion_vectors = 0;
    int q_scale_type = 0;
    int intra_vlc_format = 0;
    int alternate_scan = 0;
    int repeat_first_field = 0;
    int chroma_420_type = 0;
    int progressive_frame = 1;
    int composite_display_flag = 0;
    // v_axis, field_sequence, sub_carrier, burst_amplitude and
    // sub_carrier_phase, written when the flag is set.
    std::uint32_t composite_display = 0xABCDE;
};

inline void picture_coding_extension(BitWriter& w, const CodingExtension& c) {
    w.start_code(0xB5);
    w.put(8, 4);
    for (int f : c.f_code) w.put(f, 4);
    w.put(c.intra_dc_precision, 2);
    w.put(c.picture_structure, 2);
    w.put(c.top_field_first, 1);
    w.put(c.frame_pred_frame_dct, 1);
    w.put(c.concealment_motion_vectors, 1);
    w.put(c.q_scale_type, 1);
    w.put(c.intra_vlc_format, 1);
    w.put(c.alternate_scan, 1);
    w.put(c.repeat_first_field, 1);
    w.put(c.chroma_420_type, 1);
    w.put(c.progressive_frame, 1);
    w.put(c.composite_display_flag, 1);
    if (c.composite_display_flag) w.put(c.composite_display, 20);
}

// Null matrices are not loaded.
inline void quant_matrix_extension(BitWriter& w, const int* intra, const int* non_intra,
                                   const int* chroma_intra = nullptr, const int* chroma_non_intra = nullptr) {
    w.start_code(0xB5);
    w.put(3, 4);
    for (const int* m : {intra, non_intra, chroma_intra, chroma_non_intra}) {
        w.put(m != nullptr, 1);
        if (m) put_matrix(w, m);
    }
}

// Colour description, when given, says 1 (ITU-R BT.709) for all three.
inline void sequence_display_extension(BitWriter& w, int video_format, bool colour_description, int display_width,
                                       int display_height) {
    w.start_code(0xB5);
    w.put(2, 4);
    w.put(video_format, 3);
    w.put(colour_description, 1);
    if (colour_description) w.put(0x010101, 24);
    w.put(display_width, 14);
    w.put(1, 1);
    w.put(display_height, 14);
}

// `count` frame centre offsets, all the same.
inline void picture_display_extension(BitWriter& w, int count, int horizontal_offset, int vertical_offset) {
    w.start_code(0xB5);
    w.put(7, 4);
    for (int i = 0; i < count; ++i) {
        w.put(horizontal_offset, 16);
        w.put(1, 1);
        w.put(vertical_offset, 16);
        w.put(1, 1);
    }
}

// The slice of macroblock row `row` (up to 174 rows: no vertical extension).
inline void slice_header(BitWriter& w, int row, int quantiser_scale_code = 8) {
    w.start_code(static_cast<std::uint32_t>(row + 1));
    w.put(quantiser_scale_code, 5);
    w.put(0, 1);  // extra_bit_slice
}

// An intra macroblock of 4:2:0 at address increment 1, without AC
// coefficients: its first luma block steps the DC predictor by dc (16 to 31;
// 0 for no step), the other blocks repeat the predictor.
inline void intra_macroblock(BitWriter& w, int dc) {
    w.put(1, 1);  // address increment 1
    w.put(1, 1);  // intra
    for (int b = 0; b < 4; ++b) {
        if (b == 0 && dc != 0) {
            w.put(0xE, 4);  // size 5, then the 5 bits
            w.put(static_cast<std::uint32_t>(dc), 5);
        } else {
            w.put(0x4, 3);  // size 0
        }
        w.put(0x2, 2);  // end of block
    }
    for (int b = 0; b < 2; ++b) {
        w.put(0x0, 2);  // chroma size 0
        w.put(0x2, 2);
    }
}

// A motion_code (-16 to 16) with its sign.
inline void motion_code(BitWriter& w, int code) {
    static const char* const codes[] = {"1",          "01",         "001",        "0001",       "000011",
                                        "0000101",    "0000100",    "0000011",    "000001011",  "000001010",
                                        "000001001",  "0000010001", "0000010000", "0000001111", "0000001110",
                                        "0000001101", "0000001100"};
    const int m = code < 0 ? -code : code;
    for (const char* c = codes[m]; *c; ++c) w.put(static_cast<std::uint32_t>(*c - '0'), 1);
    if (m) w.put(code < 0, 1);
}

// A forward-predicted frame macroblock at address increment 1 without coded
// blocks: a horizontal motion code (its residual when not 0), no vertical motion.
inline void forward_macroblock(BitWriter& w, int motion_code_h, int residual_bits, int residual) {
    w.put(1, 1);  // address increment 1
    w.put(1, 3);  // "001": motion compensated, not coded
    motion_code(w, motion_code_h);
    if (motion_code_h) w.put(static_cast<std::uint32_t>(residual), residual_bits);
    motion_code(w, 0);
}

// 0xFF up to the end of the sector and one sector more: a reader sees the end
// of the input only from the read of the sector after the one it ends in.
inline Bytes padded_past_end(Bytes b) {
    b.append(static_cast<std::size_t>(2 * SECTOR_SIZE) - b.size() % SECTOR_SIZE, '\xFF');
    return b;
}

// The stream written so far with a sequence end code, padded past its end.
inline Bytes finish_elementary_stream(BitWriter& w) {
    w.start_code(0xB7);
    return padded_past_end(w.data());
}

// ---------------------------------------------------------------------------
// Program stream

inline Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<char>(v));
    return b;
}

inline Bytes be16(int v) { return bytes({(v >> 8) & 0xFF, v & 0xFF}); }

inline Bytes start_code(int code) { return bytes({0, 0, 1, code & 0xFF}); }

// MPEG-2 pack header with no stuffing (SCR 0, mux rate arbitrary).
inline Bytes pack_header() {
    return start_code(0xBA) + bytes({0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8});
}

inline Bytes system_header() {
    return start_code(0xBB) + be16(12) +
        bytes({0x80, 0xC4, 0xE1, 0x04, 0xE1, 0x7F, 0xE0, 0xE0, 0xE8, 0xBD, 0xE0, 0x3A});
}

// A packet of the given stream id whose body is `body`, PES_packet_length = body size.
inline Bytes raw_packet(int id, const Bytes& body) {
    return start_code(id) + be16(static_cast<int>(body.size())) + body;
}

// A PES packet with its fields as given, the lengths not derived from what follows.
inline Bytes pes_as_given(int id, int length, int flags, int pts_flags, int header_length, const Bytes& rest) {
    return start_code(id) + be16(length) + bytes({flags, pts_flags, header_length}) + rest;
}

inline Bytes padding(int body_length) { return raw_packet(0xBE, Bytes(static_cast<std::size_t>(body_length), '\xFF')); }

// The five PTS bytes ('0010' prefix, marker bits set); bit 32 included.
inline Bytes pts_bytes(std::uint64_t pts) {
    return bytes({static_cast<int>(0x21 | ((pts >> 29) & 0x0E)), static_cast<int>((pts >> 22) & 0xFF),
                  static_cast<int>(((pts >> 14) & 0xFE) | 1), static_cast<int>((pts >> 7) & 0xFF),
                  static_cast<int>(((pts << 1) & 0xFE) | 1)});
}

// MPEG-2 PES packet: '10' flags byte, PTS_DTS_flags, header data (PTS when
// given, then `extra_header` stuffing bytes), payload.
inline Bytes pes(int id, const Bytes& payload, std::optional<std::uint64_t> pts = std::nullopt, int extra_header = 0) {
    Bytes header = pts ? pts_bytes(*pts) : Bytes();
    header += Bytes(static_cast<std::size_t>(extra_header), '\xFF');
    return raw_packet(id, bytes({0x81, pts ? 0x80 : 0x00, static_cast<int>(header.size())}) + header + payload);
}

inline Bytes video_pes(const Bytes& payload, std::optional<std::uint64_t> pts = std::nullopt, int extra_header = 0) {
    return pes(0xE0, payload, pts, extra_header);
}

// Private stream 1 with a substream number in front of the payload.
inline Bytes private1(int substream, const Bytes& payload, std::optional<std::uint64_t> pts = std::nullopt) {
    return pes(0xBD, Bytes(1, static_cast<char>(substream)) + payload, pts);
}

// Private stream 2 with the VOB number at payload offsets 25-26 and the cell
// number at 27-28.
inline Bytes nav_packet(int vob, int cell, int body_length = 1000) {
    Bytes body(static_cast<std::size_t>(body_length), '\0');
    body[25] = static_cast<char>(vob >> 8);
    body[26] = static_cast<char>(vob);
    body[27] = static_cast<char>(cell >> 8);
    body[28] = static_cast<char>(cell);
    return raw_packet(0xBF, body);
}

// Fills the last sector up with a padding packet.
inline Bytes pad_to_sector(Bytes s) {
    const int rest = static_cast<int>((SECTOR_SIZE - s.size() % SECTOR_SIZE) % SECTOR_SIZE);
    if (rest == 0) return s;
    if (rest < 6) return s + Bytes(static_cast<std::size_t>(rest), '\xFF');  // stuffing the search passes over
    return s + padding(rest - 6);
}

// ---------------------------------------------------------------------------
// Filling

// Deterministic payload bytes free of start-code prefixes (no 00 00 pairs).
inline Bytes payload(std::size_t n, int seed) {
    Bytes b(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<char>(0x10 + (i * 7 + static_cast<std::size_t>(seed) * 31) % 0xE0);
    return b;
}

// Bytes of every value, start-code prefixes among them by chance.
inline Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n, '\0');
    for (auto& c : b) c = static_cast<char>(rng() & 0xFF);
    return b;
}

}  // namespace test::streams
