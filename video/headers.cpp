/*
 * Reads the MPEG-2 headers above the slices into the shared video state and keeps a record of the
 * pictures. read_next_header drives the parsing: it finds start codes, hands sequence, GOP and
 * picture headers to their parsers, and returns once a picture header is read. Each of those
 * parsers ends with the extensions that follow, which complete or override what the header set.
 * Once the frame stores exist, their size and chroma format win over later headers.
 * picture_bookkeeping then combines these values with the decoder's field state to update the
 * reference records and, while a project is saved, the GOP entries.
 */
#include "video/headers.h"

#include <cstdio>
#include <cstdlib>

#include "audio/capture.h"
#include "engine/host_door.h"
#include "engine/info.h"
#include "engine/project.h"
#include "engine/worker.h"
#include "input/bitstream.h"
#include "output/frame_output.h"
#include "video/picture.h"

VideoState video;
PictureRecords records;
GopEntryList gop_entries;

void reset_video_state() {
    video = VideoState{};
    records = PictureRecords{};
    // The old entries stay in the array; with the count at 0 the next picture is written over the
    // first.
    gop_entries.count = 0;
    gop_entries.file_index = 0;
}

const char* const aspect_ratio_names[5] = {"", "1:1", "4:3", "16:9", "2.21:1"};

// Indexed by the 4-bit frame_rate_code, so all 16 values need an entry. The reserved codes 9 to 15
// give -1, not a usable rate.
const double frame_rate_table[16] = {0.0,
                                     24000.0 / 1001.0,
                                     24.0,
                                     25.0,
                                     30000.0 / 1001.0,
                                     30.0,
                                     50.0,
                                     60000.0 / 1001.0,
                                     60.0,
                                     -1.0,
                                     -1.0,
                                     -1.0,
                                     -1.0,
                                     -1.0,
                                     -1.0,
                                     -1.0};

// Maps a place in transmission order to a raster index (8 * row + column): place 2 holds 8, which
// is row 1, column 0.
const std::uint8_t zigzag_scan[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Already in raster order, so it is copied as it stands and not through zigzag_scan.
const int default_intra_quantiser_matrix[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                                19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                                22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                                26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

const char* aspect_ratio_name(int aspect_ratio_information) {
    // Values 5 to 15 are reserved and have no name: shown as "".
    if (aspect_ratio_information < 0 || aspect_ratio_information > 4) return "";
    return aspect_ratio_names[aspect_ratio_information];
}

namespace {

// Matrices are sent in zigzag order whatever alternate_scan says, and are stored in raster order:
// the third byte read goes to m[8].
void read_matrix(int* m) {
    for (int k = 0; k < 64; ++k) m[zigzag_scan[k]] = static_cast<int>(read_bits(8));
}

void copy_matrix(int* to, const int* from) {
    for (int k = 0; k < 64; ++k) to[k] = from[k];
}

// Only closed_gop is kept, for the project's GOP entries; the skips before it must add up to 25
// bits to reach it.
void parse_gop_header() {
    skip_bits(1);  // drop_frame_flag
    skip_bits(5);  // time_code_hours
    skip_bits(6);  // time_code_minutes
    skip_bits(1);  // marker
    skip_bits(6);  // time_code_seconds
    skip_bits(6);  // time_code_pictures
    video.closed_gop = static_cast<int>(read_bits(1));
    skip_bits(1);  // broken_link
    parse_extensions_and_user_data();
}

// The frame stores are sized once per set from the first sequence header, and
// every stage lays pictures out by the video state's size and chroma format.
// A later header that says otherwise (damaged, or another stream spliced in)
// cannot change the stores, so the set keeps the stores' format; otherwise
// blocks and predictions would land outside the planes.
void keep_store_format() {
    // Before allocation the header's own values stand, since allocate_frame_stores takes its sizes
    // from them.
    if (!stores.exist) return;
    video.horizontal_size = stores.horizontal_size;
    video.vertical_size = stores.vertical_size;
    video.chroma_format = stores.chroma_format;
}

void move_slider_to(std::int64_t sector) {
    if (file_set.total_size <= 0) return;
    // Multiplies before dividing, in 64 bits: the other way round, integer division would give 0
    // for any place short of the end.
    const std::int64_t pos = ((sector * SECTOR_SIZE + file_set.file_base) * SLIDER_RANGE) / file_set.total_size;
    host_door().slider_position(static_cast<int>(pos));
}

void record_i_picture() {
    video.sequence_headers_at_i = video.sequence_headers;
    PictureRecord& rec = records.current;
    rec.file_index = file_set.current;
    const std::int64_t p = tell_file(file_set.current);
    set_run_start(file_set.current, p);
    // Two sectors are taken off the one the file position is in: a position in sector 5 records 3,
    // and one in sector 0 or 1 gives a negative number, which is mended below.
    rec.sector = p / SECTOR_SIZE - 2;
    // Comes before the mending because file_base belongs to the current file: with it, sector -1
    // still means the place just before this file's start.
    move_slider_to(rec.sector);
    if (rec.sector < 0) {
        // The picture began in the previous file (or at the start of the first).
        if (rec.file_index > 0) {
            --rec.file_index;
            // The last whole sector of the previous file: a file of 1000 sectors gives 999.
            rec.sector = file_set.sizes[rec.file_index] / SECTOR_SIZE - 1;
        } else {
            rec.sector = 0;
        }
    }
    // Must follow the mending, so that the step position is a valid pair of file and sector.
    if (run.process_mode == MODE_RANGE) set_step_position(FileSector{rec.file_index, rec.sector});
    // Tests the file position itself, not the sector recorded, which may lie in the previous file.
    if (file_set.current == run.end_file && p >= run.end_offset) {
        // The status is set before the call because frame output reads it there; no store is
        // passed, as there is no picture to show.
        set_decode_status(STATUS_END_OF_RANGE);
        output_frame(nullptr, records.current, 0);
    }
    if (info.open) refresh_information();
}

void parse_picture_header() {
    skip_bits(10);  // temporal_reference
    video.picture_coding_type = static_cast<int>(read_bits(3));
    // Set before record_i_picture, which may pass this record on to frame output.
    records.current.type = video.picture_coding_type;
    if (video.picture_coding_type == I_PICTURE) record_i_picture();
    skip_bits(16);  // vbv_delay
    // The full_pel flag and f_code of the forward vectors, and for B pictures those of the
    // backward ones too. They are not needed, since the f_codes used come from the picture coding
    // extension.
    if (video.picture_coding_type == P_PICTURE || video.picture_coding_type == B_PICTURE) skip_bits(4);
    if (video.picture_coding_type == B_PICTURE) skip_bits(4);
    skip_extra_information();
    parse_extensions_and_user_data();
}

}  // namespace

// Returns 1 with a picture header and its extensions read, and 0 at the end of the input. Sequence
// and GOP headers met on the way are taken in and the search goes on. With flush_at_end set, the
// end also sends out the last reference frame, which is otherwise held until another reference
// follows it.
int read_next_header(int flush_at_end) {
    for (;;) {
        // Slice start codes are passed over below; the search passes over
        // them itself, as long as it cannot meet the end of the input.
        next_start_code_past_slices();
        if (at_end_of_input()) {
            if (flush_at_end) {
                // The last reference frame is still due; a run that completed
                // no frame has none, and the store holds an earlier run's.
                if (decoder.decoded_frame_count > 0)
                    output_frame(stores.exist ? &stores.backward : nullptr, records.latest_reference,
                                 decoder.decoded_frame_count - 1);
                set_decode_status(STATUS_END_OF_INPUT);
                output_frame(nullptr, records.current, 0);
            }
            return 0;
        }
        // Consumes the start code whatever it is, so a code that matches none of the cases is
        // passed over and the loop moves on.
        const std::uint32_t code = read_bits(32);
        if (code == 0x1B3) {
            parse_sequence_header();
        } else if (code == 0x1B8) {
            parse_gop_header();
        } else if (code == 0x100) {
            parse_picture_header();
            pause_gate.pass();
            return 1;
        }
    }
}

// Each sequence header sets all four matrices afresh, so one that carries none brings back the
// defaults. It keeps only frame_rate_code; the rate itself is worked out in
// parse_sequence_extension.
void parse_sequence_header() {
    ++video.sequence_headers;
    video.horizontal_size = static_cast<int>(read_bits(12));
    video.vertical_size = static_cast<int>(read_bits(12));
    video.aspect_ratio_information = static_cast<int>(read_bits(4));
    video.frame_rate_code = static_cast<int>(read_bits(4));
    skip_bits(18);  // bit_rate_value
    skip_bits(1);   // marker
    skip_bits(10);  // vbv_buffer_size_value
    skip_bits(1);   // constrained_parameters_flag
    video.load_intra_quantiser_matrix = static_cast<int>(read_bits(1));
    if (video.load_intra_quantiser_matrix) read_matrix(video.intra_quantiser_matrix);
    else copy_matrix(video.intra_quantiser_matrix, default_intra_quantiser_matrix);
    video.load_non_intra_quantiser_matrix = static_cast<int>(read_bits(1));
    if (video.load_non_intra_quantiser_matrix) {
        read_matrix(video.non_intra_quantiser_matrix);
    } else {
        for (int& w : video.non_intra_quantiser_matrix) w = 16;
    }
    // The chrominance matrices follow the luminance ones unless an extension loads their own.
    // Copying after the extensions were read would overwrite those.
    copy_matrix(video.chroma_intra_quantiser_matrix, video.intra_quantiser_matrix);
    copy_matrix(video.chroma_non_intra_quantiser_matrix, video.non_intra_quantiser_matrix);
    parse_extensions_and_user_data();
    // Needed here as well as in the extension: a header without a sequence extension would
    // otherwise leave its own size in place.
    keep_store_format();
}

// Takes in any run of extensions and user data and stops in front of the first other start code.
// That code is only peeked at, so that the caller can still read it.
void parse_extensions_and_user_data() {
    for (;;) {
        next_start_code();
        const std::uint32_t code = peek_bits(32);
        if (code == 0x1B5) {
            skip_bits(32);
            switch (read_bits(4)) {
                case 1: parse_sequence_extension(); break;
                case 2: parse_sequence_display_extension(); break;
                case 3: parse_quant_matrix_extension(); break;
                case 4: parse_copyright_extension(); break;
                case 7: parse_picture_display_extension(); break;
                case 8: parse_picture_coding_extension(); break;
                default: break;  // scalable extensions are passed over
            }
        } else if (code == 0x1B2) {
            // Only the start code is consumed; the next search runs over the user data itself, as
            // it does over whatever an extension's parser leaves unread.
            skip_bits(32);
        } else {
            return;
        }
    }
}

void parse_sequence_extension() {
    skip_bits(8);  // profile_and_level_indication
    video.progressive_sequence = static_cast<int>(read_bits(1));
    video.chroma_format = static_cast<int>(read_bits(2));
    const int horizontal_size_extension = static_cast<int>(read_bits(2));
    const int vertical_size_extension = static_cast<int>(read_bits(2));
    skip_bits(12);  // bit_rate_extension
    skip_bits(1);   // marker
    skip_bits(8);   // vbv_buffer_size_extension
    skip_bits(1);   // low_delay
    const int frame_rate_extension_n = static_cast<int>(read_bits(2));
    const int frame_rate_extension_d = static_cast<int>(read_bits(5));
    // The header gave the low 12 bits and the extension gives the top two: 104 with an extension
    // of 1 becomes 4096 + 104 = 4200. The mask drops upper bits left from before, so they are
    // replaced and not mixed.
    video.horizontal_size = (video.horizontal_size & 0xFFF) | (horizontal_size_extension << 12);
    video.vertical_size = (video.vertical_size & 0xFFF) | (vertical_size_extension << 12);
    // Code 5 with n = 1 and d = 2 gives 30 * 2 / 3 = 20 frames a second. The table holds doubles,
    // so the division is not an integer one.
    video.frame_rate = static_cast<float>(frame_rate_table[video.frame_rate_code & 15] * (frame_rate_extension_n + 1) /
                                          (frame_rate_extension_d + 1));
    // The size and chroma format have just been overwritten, so the stores' format must be put
    // back before anything lays out a picture by them.
    keep_store_format();
}

void parse_sequence_display_extension() {
    skip_bits(3);                     // video_format
    if (read_bits(1)) skip_bits(24);  // colour_primaries, transfer_characteristics, matrix_coefficients
    skip_bits(14);                    // display_horizontal_size
    skip_bits(1);                     // marker
    skip_bits(14);                    // display_vertical_size
}

// A matrix whose flag is 0 keeps its values. A new luminance matrix also replaces the chrominance
// one, and the chrominance flags come last, so a chrominance matrix sent in the same extension
// wins.
void parse_quant_matrix_extension() {
    video.load_intra_quantiser_matrix = static_cast<int>(read_bits(1));
    if (video.load_intra_quantiser_matrix) {
        read_matrix(video.intra_quantiser_matrix);
        copy_matrix(video.chroma_intra_quantiser_matrix, video.intra_quantiser_matrix);
    }
    video.load_non_intra_quantiser_matrix = static_cast<int>(read_bits(1));
    if (video.load_non_intra_quantiser_matrix) {
        read_matrix(video.non_intra_quantiser_matrix);
        copy_matrix(video.chroma_non_intra_quantiser_matrix, video.non_intra_quantiser_matrix);
    }
    video.load_chroma_intra_quantiser_matrix = static_cast<int>(read_bits(1));
    if (video.load_chroma_intra_quantiser_matrix) read_matrix(video.chroma_intra_quantiser_matrix);
    video.load_chroma_non_intra_quantiser_matrix = static_cast<int>(read_bits(1));
    if (video.load_chroma_non_intra_quantiser_matrix) read_matrix(video.chroma_non_intra_quantiser_matrix);
}

void parse_copyright_extension() {
    skip_bits(1);   // copyright_flag
    skip_bits(8);   // copyright_identifier
    skip_bits(1);   // original_or_copy
    skip_bits(7);   // reserved
    skip_bits(1);   // marker
    skip_bits(20);  // copyright_number_1
    skip_bits(1);   // marker
    skip_bits(22);  // copyright_number_2
    skip_bits(1);   // marker
    skip_bits(22);  // copyright_number_3
}

// There is one offset for each field or frame shown, and the count is not sent but derived. It
// rests on values from the picture coding extension, which must have been read first. In an
// interlaced sequence, a frame picture with repeat_first_field shows three fields and so has three
// offsets, 3 * 34 = 102 bits.
void parse_picture_display_extension() {
    int offsets;
    if (video.progressive_sequence) {
        offsets = video.repeat_first_field ? (video.top_field_first ? 3 : 2) : 1;
    } else {
        offsets = video.picture_structure == FRAME_PICTURE ? (video.repeat_first_field ? 3 : 2) : 1;
    }
    for (int i = 0; i < offsets; ++i) {
        skip_bits(16);  // frame_centre_horizontal_offset
        skip_bits(1);
        skip_bits(16);  // frame_centre_vertical_offset
        skip_bits(1);
    }
}

// Each 1 bit announces one more byte; the first 0 bit ends the list and is consumed too.
void skip_extra_information() {
    while (read_bits(1)) skip_bits(8);
}

void parse_picture_coding_extension() {
    // The first index is the direction (0 forward, 1 backward), the second the component (0
    // horizontal, 1 vertical).
    video.f_code[0][0] = static_cast<int>(read_bits(4));
    video.f_code[0][1] = static_cast<int>(read_bits(4));
    video.f_code[1][0] = static_cast<int>(read_bits(4));
    video.f_code[1][1] = static_cast<int>(read_bits(4));
    video.intra_dc_precision = static_cast<int>(read_bits(2));
    video.picture_structure = static_cast<int>(read_bits(2));
    video.top_field_first = static_cast<int>(read_bits(1));
    video.frame_pred_frame_dct = static_cast<int>(read_bits(1));
    video.concealment_motion_vectors = static_cast<int>(read_bits(1));
    video.q_scale_type = static_cast<int>(read_bits(1));
    video.intra_vlc_format = static_cast<int>(read_bits(1));
    video.alternate_scan = static_cast<int>(read_bits(1));
    video.repeat_first_field = static_cast<int>(read_bits(1));
    skip_bits(1);  // chroma_420_type
    video.progressive_frame = static_cast<int>(read_bits(1));
    records.current.progressive_frame = video.progressive_frame;
    // Bit 1 is top_field_first and bit 0 repeat_first_field, so 3 means both. For field pictures,
    // picture_bookkeeping replaces bit 1.
    records.current.field_flags = (video.top_field_first << 1) | video.repeat_first_field;
    if (read_bits(1)) skip_bits(20);  // composite display: v_axis, field_sequence, sub_carrier, burst, phase
}

// Call once for each picture, after its header is read and with decoder.second_field already set
// for it. The reference records are kept in every run; the GOP entries and film decisions only
// while a project is saved.
void picture_bookkeeping() {
    const int type = video.picture_coding_type;
    const bool frame_picture = video.picture_structure == FRAME_PICTURE;
    if (!frame_picture) {
        // top_field_first is 0 in field pictures: a field-coded frame's
        // order is which field came first.
        const bool top_came_first = (video.picture_structure == TOP_FIELD) != (decoder.second_field != 0);
        // Both fields of a frame get the same answer: a top field that comes first gives true !=
        // false, a bottom field that comes second gives false != true, and both set bit 1. The
        // repeat bit is kept.
        records.current.field_flags = (top_came_first ? 2 : 0) | (records.current.field_flags & 1);
    }
    if (type != B_PICTURE) {
        // The second field completes the frame its first field began: the
        // previous reference frame stays where the first field put it.
        if (frame_picture || !decoder.second_field) records.previous_reference = records.latest_reference;
        records.latest_reference = records.current;
    }
    if (!run.project_saving) return;
    if (frame_picture || !decoder.second_field) {
        if (type == I_PICTURE && gop_entries.count > 0) write_gop_line(0);
        if (gop_entries.count == GOP_ENTRY_CAPACITY - 1) {
            host_door().message("Too many pictures per GOP (>= 500).\nKestrelMFCzq will terminate.",
                                platform::MB_ICONSTOP | platform::MB_SYSTEMMODAL);
            // The process ends here, as the message says, but the project
            // file is left whole: the GOP so far as its last line, then
            // INTERRUPTED.
            raise_stop_flag();
            close_audio_files();
            write_project_end();
            close_project_file();
            // _Exit does not flush stdio buffers, so what is still held in open streams must be
            // written out here.
            std::fflush(nullptr);
            std::_Exit(1);
        }
        // The line takes its file from its first picture, even if the GOP runs on into the next
        // file.
        if (gop_entries.count == 0) gop_entries.file_index = records.current.file_index;
        gop_entries.entries[gop_entries.count] = GopEntry{static_cast<std::int32_t>(records.current.sector), type,
                                                          records.current.field_flags, video.closed_gop};
        ++gop_entries.count;
    }
    // Decisions are made once a frame, with its second field if it is coded as fields. The first
    // frame picture has no earlier frame to decide on.
    const bool complete = frame_picture ? decoder.decoded_frame_count != 0 : decoder.second_field != 0;
    if (!complete) return;
    if (type == B_PICTURE) {
        // B pictures are shown in the order they are decoded, so the picture's own flags apply.
        film_decision(decoder.decoded_frame_count - 1, records.current.field_flags);
    } else if (records.previous_reference.type == I_PICTURE || records.previous_reference.type == P_PICTURE) {
        film_decision(decoder.decoded_frame_count - 1, records.previous_reference.field_flags);
    } else {
        info_set_text(INFO_STATUS, "P.E.!");
    }
}
