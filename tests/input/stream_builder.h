// The ground of the input tests: the stream pieces of support/streams.h, and a
// fixture that puts bytes behind the bitstream reader without starting a
// worker run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "input/bitstream.h"
#include "input/demux.h"
#include "input/file_set.h"
#include "support/engine_test.h"
#include "support/streams.h"

namespace input_test {

using namespace test::streams;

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
