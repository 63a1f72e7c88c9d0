// A Save Project run without the project file: opens INPUT as the front end
// does, indexes the whole set (every header read, every picture recorded,
// nothing decoded) and prints the run's decode status and the pictures it
// counted, and how long the open run and the indexing run took. bench/run
// times it where `kestrel project` is not built yet.
//   index_speed INPUT
#include <chrono>
#include <cstdio>

#include "engine/open_set.h"
#include "engine/worker.h"
#include "frontend/host_window.h"
#include "input/file_set.h"
#include "video/picture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: index_speed INPUT\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const auto t0 = Clock::now();
    create_host_window();
    init_host_window(0);
    open_input_files(argv[1], 0);
    if (file_set.count == 0) {
        std::fprintf(stderr, "index_speed: cannot open %s\n", argv[1]);
        return 1;
    }
    wait_for_worker();
    const auto t1 = Clock::now();
    start_waiting_run(RangeRun::save_project);
    wait_for_worker();
    const auto t2 = Clock::now();
    const int status = decode_status();
    std::printf("status %d, %d frames; open %.1f ms, indexing %.1f ms\n", status, decoder.decoded_frame_count,
                ms(t1 - t0), ms(t2 - t1));
    // The run ends at the end of the input or of the range, nothing else.
    return status == STATUS_END_OF_INPUT || status == STATUS_END_OF_RANGE ? 0 : 1;
}
