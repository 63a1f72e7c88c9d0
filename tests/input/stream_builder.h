// Hand-made program-stream pieces for the input tests, and a fixture that puts
// bytes built here behind the bitstream reader without starting a worker run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "input/bitstream.h"
#include "input/demux.h"
#include "input/file_set.h"
#include "support/engine_test.h"

namespace input_test {

using Bytes = std::string;

inline Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<char>(v));
    return b;
}

inline Bytes be16(int v) { return bytes({(v >> 8) & 0xFF, v & 0xFF}); }

inline Bytes start_code(int code) { return bytes({0, 0, 1, code & 0xFF}); }

// MPEG-2 pack header with no stuffing (SCR 0, mux rate arbitrary).
inline Bytes pack_header() { return start_code(0xBA) + bytes({0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8}); }

inline Bytes system_header() {
    return start_code(0xBB) + be16(12) + bytes({0x80, 0xC4, 0xE1, 0x04, 0xE1, 0x7F, 0xE0, 0xE0, 0xE8, 0xBD, 0xE0, 0x3A});
}

// A packet of the given stream id whose body is `body`, PES_packet_length = body size.
inline Bytes raw_packet(int id, const Bytes& body) { return start_code(id) + be16(static_cast<int>(body.size())) + body; }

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

// Deterministic payload bytes free of start-code prefixes (no 00 00 pairs).
inline Bytes payload(std::size_t n, int seed) {
    Bytes b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(0x10 + (i * 7 + static_cast<std::size_t>(seed) * 31) % 0xE0);
    return b;
}

// Runs `scenario` on another thread and fails (ending the process, since the
// engine's globals are still in use) if it does not end in `seconds`.
template <class F>
void run_with_watchdog(F scenario, const char* what, int seconds = 10) {
    auto done = std::async(std::launch::async, scenario);
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not end within " << seconds << " s";
        std::fprintf(stderr, "%s hangs: stopping the test program\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    done.get();
}

class ReaderFixture : public test::EngineTest {
protected:
    // Puts the files behind the reader as one set, positioned at its start,
    // without starting the reader.
    void use_files(const std::vector<std::string>& paths, int program_stream) {
        file_set.count = 0;
        for (const auto& p : paths) {
            const int fd = open_stream_file(p);
            ASSERT_GE(fd, 0) << p;
            file_set.names[file_set.count] = p;
            file_set.fds[file_set.count++] = fd;
        }
        measure_file_set();
        file_set.current = 0;
        file_set.file_base = 0;
        file_set.end_of_data = 0;
        bits.program_stream = program_stream;
        bits.rd = bits.packet_end = SECTOR_SIZE;
        bits.video_payload_count = 0;
    }
    // Writes the data to a temporary file and uses it as a one-file set.
    void use_bytes(const Bytes& data, int program_stream, const std::string& name = "stream.bin") {
        const std::string path = test::temp_dir() + "/" + name;
        test::write_file(path, data);
        use_files({path}, program_stream);
    }
    // As use_bytes, then starts the reader.
    void start_reader(const Bytes& data, int program_stream) {
        use_bytes(data, program_stream);
        init_bitstream();
    }
    // Payload bytes read through read_bits(8).
    static Bytes read_bytes(std::size_t n) {
        Bytes out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(read_bits(8)));
        return out;
    }
};

}  // namespace input_test
