/*
 * Brings the engine back to its start-up state in one call: the worker's run ends first, then the
 * modules clear their own records, and the windows go last.
 */
#include "engine/reset.h"

#include "audio/capture.h"
#include "audio/normalize.h"
#include "audio/resample.h"
#include "audio/wav_post.h"
#include "engine/engine.h"
#include "engine/host_door.h"
#include "engine/info.h"
#include "engine/project.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "input/bitstream.h"
#include "input/demux.h"
#include "input/file_set.h"
#include "output/bmp.h"
#include "output/colour.h"
#include "output/display.h"
#include "output/frame_output.h"
#include "platform/window.h"
#include "video/headers.h"
#include "video/picture.h"

void reset_engine_state() {
    // The worker uses the records cleared below, so its thread must have ended first. This only
    // waits: a paused run has to be resumed or stopped beforehand, or the wait never returns.
    wait_for_worker();
    reset_wav_post();
    reset_picture_decoding();
    release_frame_stores();
    reset_information();
    engine_release();

    reset_file_set();
    reset_bitstream();
    reset_demux();
    reset_video_state();

    reset_run_control();
    reset_project();
    reset_output_state();
    reset_display();
    reset_settings();
    reset_audio_capture();
    reset_audio_pass();
    reset_bmp_target();
    reset_resampler();
    reset_colour_state();

    // The window the front end had behind the door goes with the platform's
    // windows; the next one opens the door again.
    open_host_door(nullptr);
    platform::reset_windows();
}
