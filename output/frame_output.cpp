#include "output/frame_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/host_door.h"
#include "engine/info.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "input/bitstream.h"
#include "output/bmp.h"
#include "output/colour.h"
#include "output/display.h"
#include "platform/clock.h"
#include "platform/memory.h"

OutputState output;
FrameSink frame_sink = nullptr;
PictureSink picture_sink = nullptr;

void reset_output_state() {
    release_output_buffers();
    output.display_flag = 1;
    output.colour_space = OUTPUT_RGB;
    output.top_field_present = output.bottom_field_present = 0;
    output.progressive = output.repeat = output.top_first = 0;
    output.playback_count = output.fps_mark_count = 0;
    output.fps_mark_time = 0;
    output.previous_field_flags = 0;
    output.repeat_count = output.plain_count = 0;
    output.film_lock = 0;
    output.in_pattern_count = output.out_of_pattern_count = 0;
    output.carry_pending = false;
    output.carry = OutputState::Carry{};
    output.rerendering = false;
    frame_sink = nullptr;
    picture_sink = nullptr;
}

void carry_output_state(const OutputState::Carry& carry) {
    output.carry = carry;
    output.carry_pending = true;
}

bool allocate_output_buffers(int coded_width, int coded_height) {
    const std::size_t luma = static_cast<std::size_t>(coded_width) * static_cast<std::size_t>(coded_height);
    output.chroma422[0] = platform::aligned_buffer(luma / 2);
    output.chroma422[1] = platform::aligned_buffer(luma / 2);
    output.rgb = platform::aligned_buffer(3 * luma);
    output.yuy2 = platform::aligned_buffer(2 * luma);
    output.planes422 = platform::aligned_buffer(2 * luma);
    output.filtered_luma = platform::aligned_buffer(luma);
    if (!(output.chroma422[0] && output.chroma422[1] && output.rgb && output.yuy2 && output.planes422 &&
          output.filtered_luma)) {
        release_output_buffers();
        return false;
    }
    // Every run that shows a picture writes the RGB picture whole: its pages
    // come in one call rather than a fault per page.
    platform::prefault(output.rgb, 3 * luma);
    return true;
}

void release_output_buffers() {
    for (auto*& p : output.chroma422) {
        std::free(p);
        p = nullptr;
    }
    std::free(output.rgb);
    output.rgb = nullptr;
    std::free(output.yuy2);
    output.yuy2 = nullptr;
    std::free(output.planes422);
    output.planes422 = nullptr;
    std::free(output.filtered_luma);
    output.filtered_luma = nullptr;
}

void set_display_flag(int on) { output.display_flag = on; }

void set_output_colour_space(int colour_space) { output.colour_space = colour_space; }

void reset_fps_clock(std::uint32_t now) { output.fps_mark_time = now; }

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void build_bitmap_headers() {
    const std::uint32_t w = static_cast<std::uint32_t>(geometry.width), h = static_cast<std::uint32_t>(geometry.height);
    std::memset(output.rgb_header, 0, 40);
    put32(output.rgb_header, 40);
    put32(output.rgb_header + 4, w);
    put32(output.rgb_header + 8, h);
    output.rgb_header[12] = 1;   // planes
    output.rgb_header[14] = 24;  // bit count
    put32(output.rgb_header + 20, w * h * 3);
    std::memcpy(output.yuy2_header, output.rgb_header, 40);
    output.yuy2_header[14] = 16;
    std::memcpy(output.yuy2_header + 16, "YUY2", 4);
    put32(output.yuy2_header + 20, w * h * 2);
}

void start_output_sequence() {
    output.top_field_present = output.bottom_field_present = 0;
    output.playback_count = 0;
    output.fps_mark_count = 0;
    compute_output_geometry();
    if (filters.luma_on) build_luminance_table();
    size_window(geometry.width, geometry.height);
    build_bitmap_headers();
    if (output.carry_pending && !output.rerendering) {
        // The fields present are those of the sequence this run takes up; a
        // field held from before the run is not in the buffers, and the
        // caller discards the pictures that would show it.
        output.top_field_present = output.carry.top_field_present;
        output.bottom_field_present = output.carry.bottom_field_present;
    } else if (run.process_mode == MODE_RANGE && settings.Field_Operation == 2 && !output.rerendering) {
        // The field the first picture supplies second starts out black, so
        // the pairing shifts by one field for the whole run.
        if (output.top_first) output.bottom_field_present = 1;
        else output.top_field_present = 1;
        const std::size_t W = static_cast<std::size_t>(stores.coded_width), H = stores.coded_height;
        std::memset(output.rgb, 0, 3 * W * static_cast<std::size_t>(geometry.height));
        for (std::size_t i = 0; i < 2 * W * H; i += 2) {
            output.yuy2[i] = 0;
            output.yuy2[i + 1] = 128;
        }
        const std::size_t luma = static_cast<std::size_t>(geometry.width) * static_cast<std::size_t>(geometry.height);
        std::memset(output.planes422, 0, luma);
        std::memset(output.planes422 + luma, 128, luma);
    }
    if (settings.Field_Operation != 1)
        info_set_text(INFO_STATUS, (output.top_first != 0) != (settings.Field_Operation == 2) ? "T" : "B");
}

// Hands a completed picture on; the fields are taken.
void complete_picture(const OutputPicture& picture) {
    if (picture_sink) picture_sink(picture);
    show_output(0);
    ++output.playback_count;
    output.top_field_present = output.bottom_field_present = 0;
}

void complete_packed(const std::uint8_t* picture, int colour_space) {
    if (!(output.top_field_present && output.bottom_field_present)) return;
    const int row = (colour_space == OUTPUT_RGB ? 3 : 2) * geometry.width;
    complete_picture(OutputPicture{colour_space, geometry.width, geometry.height, picture, row, nullptr});
}

// The two fields in display order, then the repeated first field.
template <typename Pack, typename Write>
void assemble(Pack pack, Write write) {
    if (output.bottom_field_present) {
        pack(0);
        output.top_field_present = 1;
        write();
        pack(1);
        output.bottom_field_present = 1;
    } else {
        pack(1);
        output.bottom_field_present = 1;
        write();
        pack(0);
        output.top_field_present = 1;
    }
    write();
    if (settings.Field_Operation != 1 && output.repeat) {
        if (output.top_first) output.top_field_present = 1;
        else output.bottom_field_present = 1;
        write();
    }
}

const std::uint8_t* luminance_of(const FrameStore& planes) {
    if (!filters.luma_on) return planes.y;
    apply_luminance_filter(planes.y, output.filtered_luma);
    return output.filtered_luma;
}

void emit_yuy2(const FrameStore& planes) {
    const std::uint8_t *cb = planes.cb, *cr = planes.cr;
    if (video.chroma_format == 1) {
        upsample_420_to_422(planes.cb, output.chroma422[0], output.progressive);
        upsample_420_to_422(planes.cr, output.chroma422[1], output.progressive);
        cb = output.chroma422[0];
        cr = output.chroma422[1];
    }
    const std::uint8_t* y = luminance_of(planes);
    assemble([&](int parity) { pack_field_yuy2(y, cb, cr, output.yuy2, parity); }, write_yuy2_frame);
}

// The same samples as emit_yuy2, as planes. A field is only marked as the
// assembly takes it; the copy into planes422 is made where the buffer must
// hold it: a picture whose other field came from an earlier frame, or a field
// held over for the next picture. A picture of two fields of this frame is
// handed over with its luma straight from the frame.
void emit_planes(const FrameStore& planes) {
    const std::uint8_t* y = luminance_of(planes);
    const int format = video.chroma_format, progressive = output.progressive;
    auto copy = [&](int parity, bool luma) {
        copy_field_planes_422(y, planes.cb, planes.cr, format, progressive, output.planes422, parity, luma);
    };
    // Per field parity: its latest samples are still in this frame's planes,
    // not yet copied to planes422.
    bool field_in_frame[2] = {false, false};
    auto complete = [&] {
        if (!(output.top_field_present && output.bottom_field_present)) return;
        const std::size_t luma = static_cast<std::size_t>(geometry.width) * geometry.height;
        OutputPicture picture;
        picture.colour_space = OUTPUT_PLANES_422;
        picture.width = geometry.width;
        picture.height = geometry.height;
        picture.data = output.planes422;
        picture.stride = geometry.width;
        picture.chroma = output.planes422 + luma;
        if (field_in_frame[0] && field_in_frame[1]) {
            copy(0, false);
            copy(1, false);
            picture.data = y + geometry.luma_offset;
            picture.stride = geometry.coded_width;
        } else {
            for (int parity = 0; parity < 2; ++parity)
                if (field_in_frame[parity]) copy(parity, true);
        }
        complete_picture(picture);
    };
    assemble([&](int parity) { field_in_frame[parity] = true; }, complete);
    const int present[2] = {output.top_field_present, output.bottom_field_present};
    for (int parity = 0; parity < 2; ++parity)
        if (present[parity] && field_in_frame[parity]) copy(parity, true);
}

void emit_rgb(const FrameStore& planes, bool write_file) {
    // The chroma is upsampled row by row as each field is converted.
    const std::uint8_t* y = luminance_of(planes);
    assemble(
        [&](int parity) {
            convert_field_to_rgb_from_planes(y, planes.cb, planes.cr, video.chroma_format, output.progressive,
                                             output.rgb, parity);
        },
        write_rgb_frame);
    if (write_file) answer_bmp_request(output.rgb, geometry.width, geometry.height);
}

void emit(const FrameStore& planes) {
    if (picture_sink) {
        // Every picture is made for the sink, in the colour space asked for.
        if (output.colour_space == OUTPUT_YUY2) emit_yuy2(planes);
        else if (output.colour_space == OUTPUT_PLANES_422) emit_planes(planes);
        else emit_rgb(planes, bmp_target.pending);
        return;
    }
    const bool shown = output.display_flag && host_door().picture_visible();
    const bool stored = output.colour_space == OUTPUT_RGB && bmp_target.pending;
    if (!shown && !stored) {
        // Nothing will show or store this picture (no display, or a hidden
        // window, and no BMP asked for): only the fields are counted, as the
        // assembly would.
        assemble([](int) {}, write_yuy2_frame);
        return;
    }
    if (output.colour_space == OUTPUT_YUY2 && display.overlay_available) {
        emit_yuy2(planes);
    } else if (output.colour_space == OUTPUT_YUY2) {
        // Without an overlay a YUY2 picture could not be shown at all: show
        // it through the RGB path, writing no BMP file.
        emit_rgb(planes, false);
    } else {
        emit_rgb(planes, true);
    }
}

void update_information(int frame_index) {
    if (!info.open || run.process_mode != MODE_RANGE) return;
    info_set_text(INFO_FRAME_TYPE, output.progressive ? "Progressive" : "Interlaced");
    char text[32];
    std::snprintf(text, sizeof text, "%d", frame_index + 1);
    info_set_text(INFO_CODED, text);
    std::snprintf(text, sizeof text, "%d", output.playback_count);
    info_set_text(INFO_PLAYBACK, text);
    if (frame_index % 64 != 63) return;
    const std::uint32_t now = platform::time_ms();
    const int shown = output.playback_count - output.fps_mark_count;
    std::snprintf(text, sizeof text, "%.1f",
                  shown * 1000.0 / static_cast<double>(static_cast<std::uint32_t>(now - output.fps_mark_time + 1)));
    info_set_text(INFO_FPS, text);
    // kbit/s with 1 kbit = 1024 bits; nothing to average over when no
    // picture was shown since the last mark.
    const std::int64_t payload = take_video_payload_count();
    if (shown != 0) {
        const int rate =
            static_cast<int>(static_cast<float>(payload) * run.output_frame_rate / static_cast<float>(shown));
        std::snprintf(text, sizeof text, "%d", rate >> 7);
        info_set_text(INFO_BITRATE, text);
    }
    output.fps_mark_time = now;
    output.fps_mark_count = output.playback_count;
}

}  // namespace

void output_frame(const FrameStore* planes, PictureRecord record, int frame_index) {
    const int status = run.decode_status;
    if (status > STATUS_OK && status < STATUS_ENDS_RUN) {
        info_set_text(INFO_STATUS, "V.E.!");
        set_decode_status(STATUS_OK);
    } else if (status >= STATUS_ENDS_RUN) {
        end_run();
    }
    if (!planes || !stores.exist) return;
    if (frame_sink) frame_sink(*planes, record, frame_index);

    output.progressive = record.progressive_frame;
    output.repeat = record.field_flags & 1;
    output.top_first = (record.field_flags >> 1) & 1;
    if (frame_index == 0) start_output_sequence();

    const int n = film_decision(frame_index, record.field_flags);
    if (frame_index == 0) output.carry_pending = false;
    if (!(settings.Field_Operation == 1 && n == 0)) {
        emit(*planes);
        if (settings.Field_Operation == 1 && n == 2) emit(*planes);
    }
    update_information(frame_index);
}

void write_rgb_frame() { complete_packed(output.rgb, OUTPUT_RGB); }

void write_yuy2_frame() { complete_packed(output.yuy2, OUTPUT_YUY2); }

void refresh_output(int rerender) {
    // A re-render sizes the window before it renders, and the window answers
    // a new size with a re-render and a new place with a repaint: the one
    // under way renders and draws the picture for the new size, a second
    // would render it twice and a repaint would show the old picture's bytes
    // laid out for the new size.
    if (output.rerendering) return;
    if (!rerender) {
        show_output(1);
        return;
    }
    if (!stores.exist || !worker_ended()) return;
    set_decode_status(STATUS_OK);
    output.display_flag = 1;
    struct Rerendering {
        Rerendering() { output.rerendering = true; }
        ~Rerendering() { output.rerendering = false; }
    } under_way;
    output_frame(&stores.backward, records.latest_reference, 0);
}

int film_decision(int frame_index, int field_flags) {
    if (frame_index == 0 && output.carry_pending) {
        // Taken up part-way: the counters go on from the sequence's.
        output.previous_field_flags = output.carry.previous_field_flags;
        output.repeat_count = output.carry.repeat_count;
        output.plain_count = output.carry.plain_count;
        output.film_lock = output.carry.film_lock;
        output.in_pattern_count = output.out_of_pattern_count = 0;
    } else if (frame_index != 0) {
        if (field_flags == (output.previous_field_flags + 1) % 4) ++output.in_pattern_count;
        else ++output.out_of_pattern_count;
    } else {
        output.repeat_count = output.plain_count = 0;
        output.in_pattern_count = output.out_of_pattern_count = 0;
        output.film_lock = 0;
    }
    output.previous_field_flags = field_flags;
    return film_count(field_flags, output.repeat_count, output.plain_count, output.film_lock);
}

int film_count(int field_flags, int& repeat_count, int& plain_count, int& film_lock) {
    if (field_flags & 1) ++repeat_count;
    else ++plain_count;
    const int threshold = film_lock ? 5 : 3;
    if (plain_count - repeat_count == threshold) {
        repeat_count = plain_count = 0;
        film_lock = 1;
        return 0;
    }
    if (repeat_count - plain_count == threshold) {
        film_lock = 1;
        repeat_count = plain_count = 0;
        return 2;
    }
    return 1;
}
