#include "output/frame_output.h"

#include "engine/info.h"
#include "engine/worker.h"
#include "output/display.h"

OutputState output;
FrameSink frame_sink = nullptr;

void output_frame(const FrameStore* planes, PictureRecord record, int frame_index) {
    const int status = run.decode_status;
    if (status >= 1 && status <= 49) {
        info_set_text(INFO_STATUS, "V.E.!");
        run.decode_status = STATUS_OK;
    } else if (status >= 50) {
        end_run();
    }
    if (planes && frame_sink) frame_sink(*planes, record, frame_index);
    // Conversion and display of the picture come with the output stage.
    (void)record;
    (void)frame_index;
}

void refresh_output(int rerender) {
    if (!rerender) {
        show_output(1);
        return;
    }
    if (!stores.exist || !worker_ended()) return;
    run.decode_status = STATUS_OK;
    output.display_flag = 1;
    output_frame(&stores.backward, records.latest_reference, 0);
}

int film_decision(int frame_index, int field_flags) {
    if (frame_index != 0) {
        if (field_flags == (output.previous_field_flags + 1) % 4) ++output.in_pattern_count;
        else ++output.out_of_pattern_count;
    } else {
        output.repeat_count = output.plain_count = 0;
        output.in_pattern_count = output.out_of_pattern_count = 0;
        output.film_lock = 0;
    }
    output.previous_field_flags = field_flags;
    if (field_flags & 1) ++output.repeat_count;
    else ++output.plain_count;
    const int threshold = output.film_lock ? 5 : 3;
    if (output.plain_count - output.repeat_count == threshold) {
        output.repeat_count = output.plain_count = 0;
        output.film_lock = 1;
        return 0;
    }
    if (output.repeat_count - output.plain_count == threshold) {
        output.film_lock = 1;
        output.repeat_count = output.plain_count = 0;
        return 2;
    }
    return 1;
}
