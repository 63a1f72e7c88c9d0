/*
 * Turns a file name into an open input set and a started run, clearing what the output held in
 * between. The reset looks at the global file_set, so it has to come after the files are opened.
 */
#include "engine/open_set.h"

#include "audio/capture.h"
#include "engine/host_door.h"
#include "engine/worker.h"
#include "input/bitstream.h"
#include "input/file_set.h"
#include "output/colour.h"
#include "output/display.h"
#include "output/frame_output.h"
#include "video/picture.h"

int open_input_files(const char* name, int auto_increment) {
    const FileSetOpening opening = open_file_set(name, auto_increment);
    // Neither problem ends the call: after the message the reset still runs, and files that did
    // open still start a run.
    if (opening.problem == OpenProblem::path_too_long)
        host_door().message("Path too long (more than 259 characters), not opened: " + opening.path,
                            platform::MB_OK | platform::MB_ICONERROR);
    else if (opening.problem == OpenProblem::too_many_files)
        host_door().message("At most 256 files can form one input set; the rest were not opened.",
                            platform::MB_OK | platform::MB_ICONERROR);
    reset_output();
    refresh_output(1);
    if (file_set.count == 0) return 0;
    prepare_first_run();
    start_run_waiting();
    return 0;
}

void reset_output() {
    if (stores.exist) {
        release_overlay();
        release_frame_stores();
        release_output_buffers();
    }
    host_door().slider_clear();
    reset_picture_filters();
    host_door().mark(MenuMark::luminance_filter, false);
    host_door().mark(MenuMark::clip_resize, false);
    reset_prescale_gain();
    host_door().mark(MenuMark::prescale, false);
    host_door().title(HOST_TITLE);
    // An empty set gets only the clearing above; load_project calls this once after closing the
    // files and again after adding the new ones.
    if (file_set.count > 0) {
        clear_run_positions();
        set_program_stream_mode(0);
        set_display_flag(1);
        measure_file_set();
    }
}
