#include "engine/reset.h"

#include <cstdlib>

#include "audio/capture.h"
#include "audio/resample.h"
#include "engine/engine.h"
#include "engine/info.h"
#include "engine/worker.h"
#include "frontend/host_window.h"
#include "frontend/settings.h"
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
    wait_for_worker();
    close_input_files();
    release_frame_stores();
    close_information_window();
    engine_release();

    file_set.count = 0;
    file_set.total_size = 0;
    file_set.current = 0;
    file_set.file_base = 0;
    file_set.end_of_data = 0;
    file_set.sizes.fill(0);

    bits.byte_count = 0;
    bits.rd = bits.packet_end = SECTOR_SIZE;
    bits.window = 0;
    bits.available = 64;
    bits.program_stream = 0;
    bits.video_payload_count = 0;
    bits.refills_after_end = 0;
    bits.exhausted = false;
    bits.sectors_read = 0;
    bits.end_sector = -1;
    bits.end_bytes = 0;
    bits.push_active = false;
    bits.push_data = nullptr;
    bits.push_size = bits.push_next = 0;
    bits.push_tail_size = 0;
    std::vector<std::uint8_t>().swap(bits.push_joined);

    demux = DemuxState{};
    video = VideoState{};
    records = PictureRecords{};
    gop_entries.count = 0;
    decoder = DecoderState{};

    run.process_mode = MODE_OPEN;
    clear_run_positions();
    run.decode_status = 0;
    run.stop_flag = 0;
    run.pause_state = 0;
    run.capture_enabled = 0;
    run.leading_b_count = 0;
    run.output_frame_rate = 0.0f;
    run.project_saving = 0;
    run.prescale = 0;
    pause_gate.resume();

    output.display_flag = 1;
    output.colour_space = OUTPUT_RGB;
    output.previous_field_flags = 0;
    output.repeat_count = output.plain_count = 0;
    output.film_lock = 0;
    output.in_pattern_count = output.out_of_pattern_count = 0;
    display = DisplayState{};

    settings = Settings{};
    audio_capture = AudioCaptureState{};
    bmp_target = BmpTarget{};
    reset_resampler();
    filters = PictureFilters{};
    geometry = OutputGeometry{};

    host = HostWindow{};
    platform::reset_windows();
}
