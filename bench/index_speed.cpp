// A Save Project run without the project file: opens INPUT as the front end
// does, indexes the whole set (every header read, every picture recorded,
// nothing decoded) and prints the run's decode status and the pictures it
// counted. bench/run times it where `kestrel project` is not built yet.
//   index_speed INPUT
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
    create_host_window();
    init_host_window(0);
    open_input_files(argv[1], 0);
    if (file_set.count == 0) {
        std::fprintf(stderr, "index_speed: cannot open %s\n", argv[1]);
        return 1;
    }
    wait_for_worker();
    start_waiting_run(RangeRun::save_project);
    wait_for_worker();
    const int status = decode_status();
    std::printf("status %d, %d frames\n", status, decoder.decoded_frame_count);
    // The run ends at the end of the input or of the range, nothing else.
    return status == STATUS_END_OF_INPUT || status == STATUS_END_OF_RANGE ? 0 : 1;
}
