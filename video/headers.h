// The header layer of the video decoder: sequence, GOP and picture headers and
// their extensions, the video state they fill, and the records of where each
// picture's I picture lies in the input set.
#pragma once

#include <cstdint>

struct VideoState {
    int horizontal_size = 0;
    int vertical_size = 0;
    int aspect_ratio_information = 0;
    int frame_rate_code = 0;
    float frame_rate = 0.0f;
    int progressive_sequence = 0;
    int chroma_format = 0;
    int load_intra_quantiser_matrix = 0;
    int load_non_intra_quantiser_matrix = 0;
    int load_chroma_intra_quantiser_matrix = 0;
    int load_chroma_non_intra_quantiser_matrix = 0;
    int intra_quantiser_matrix[64] = {};
    int non_intra_quantiser_matrix[64] = {};
    int chroma_intra_quantiser_matrix[64] = {};
    int chroma_non_intra_quantiser_matrix[64] = {};
    int closed_gop = 0;
    int picture_coding_type = 0;
    int f_code[2][2] = {};
    int intra_dc_precision = 0;
    int picture_structure = 0;
    int top_field_first = 0;
    int frame_pred_frame_dct = 0;
    int concealment_motion_vectors = 0;
    int q_scale_type = 0;
    int intra_vlc_format = 0;
    int alternate_scan = 0;
    int repeat_first_field = 0;
    int progressive_frame = 0;
    // Changed by the worker for each slice and many macroblocks while the
    // reconstruction thread reads the picture's fields above: a cache line of
    // its own.
    alignas(64) int quantiser_scale = 0;
    // Sequence headers read since the set was opened, and how many of them
    // came before the latest I picture header: a run that starts at an I
    // picture knows whether the quantiser matrices were set afresh on the way
    // (a quant matrix extension's last until the next sequence header).
    std::int64_t sequence_headers = 0;
    std::int64_t sequence_headers_at_i = 0;
};

enum PictureType { I_PICTURE = 1, P_PICTURE = 2, B_PICTURE = 3 };
enum PictureStructure { TOP_FIELD = 1, BOTTOM_FIELD = 2, FRAME_PICTURE = 3 };

struct PictureRecord {
    std::int32_t type = 0;
    std::int32_t file_index = 0;
    std::int64_t sector = 0;
    std::int32_t progressive_frame = 0;
    std::int32_t field_flags = 0;  // (top_field_first << 1) | repeat_first_field
};
static_assert(sizeof(PictureRecord) == 24, "PictureRecord is handed on as a 24-byte record");

struct PictureRecords {
    PictureRecord current;
    PictureRecord latest_reference;
    PictureRecord previous_reference;
};

struct GopEntry {
    std::int32_t sector_low = 0;
    std::int32_t type = 0;
    std::int32_t field_flags = 0;
    std::int32_t closed_gop = 0;
};

constexpr int GOP_ENTRY_CAPACITY = 500;

struct GopEntryList {
    GopEntry entries[GOP_ENTRY_CAPACITY];
    int count = 0;
    // The file of the GOP's I picture (its first entry): its line names it.
    int file_index = 0;
};

extern VideoState video;
extern PictureRecords records;
extern GopEntryList gop_entries;

extern const char* const aspect_ratio_names[5];
extern const double frame_rate_table[16];
extern const std::uint8_t zigzag_scan[64];
extern const int default_intra_quantiser_matrix[64];

// The aspect ratio text of the current stream ("" for values without a name).
const char* aspect_ratio_name(int aspect_ratio_information);

// The video state, the picture records and the GOP entry list back to their
// start-up state.
void reset_video_state();

int read_next_header(int flush_at_end);
void parse_sequence_header();
void parse_extensions_and_user_data();
void parse_sequence_extension();
void parse_sequence_display_extension();
void parse_quant_matrix_extension();
void parse_copyright_extension();
void parse_picture_display_extension();
void parse_picture_coding_extension();
void skip_extra_information();
// The per-picture bookkeeping done first thing for every picture: the record
// shift, the GOP entry list and, while a project is saved, the picture report.
void picture_bookkeeping();
