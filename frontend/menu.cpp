/*
 * Holds the English menu as a flat table and turns it into a platform menu model. The item arrays
 * serve twice: wrapped as groups they tell check_in_group which items share one mark, and
 * mark_kind searches the same groups to decide how an item is marked. build_english_menu walks the
 * table in order and appends each row with its kind; check_in_group then works on the finished
 * menu's handle to move a group's mark. An item that can be marked must therefore be in the menu
 * table and also in a group or in the toggle list.
 */
#include "frontend/menu.h"

using namespace platform;

namespace {

// A MenuGroup keeps a pointer into its array and no copy, so these arrays must live as long as the
// program.
const int idct_items[] = {MENU_IDCT_MMX, MENU_IDCT_SSE_MMX, MENU_IDCT_SSE2_MMX, MENU_IDCT_FLOAT, MENU_IDCT_REFERENCE};
const int field_items[] = {MENU_FIELD_NONE, MENU_FORCED_FILM, MENU_SWAP_FIELD_ORDER};
const int colour_space_items[] = {MENU_RGB24, MENU_YUV422};
const int scale_items[] = {MENU_PC_SCALE, MENU_TV_SCALE};
// The track numbers are consecutive, so track n is MENU_TRACK_1 + n - 1: track 5 is 32804 + 4 =
// 32808.
const int track_items[] = {MENU_TRACK_1,     MENU_TRACK_1 + 1, MENU_TRACK_1 + 2, MENU_TRACK_1 + 3,
                           MENU_TRACK_1 + 4, MENU_TRACK_1 + 5, MENU_TRACK_1 + 6, MENU_TRACK_1 + 7};
// The order differs from the menu's, where Demux All Tracks comes before Decode to WAV. The
// searches in this file compare numbers and do not depend on it.
const int output_items[] = {MENU_OUTPUT_DISABLE, MENU_OUTPUT_DEMUX, MENU_OUTPUT_DECODE_WAV, MENU_OUTPUT_DEMUX_ALL};
const int drc_items[] = {MENU_DRC_OFF, MENU_DRC_LIGHT, MENU_DRC_NORMAL, MENU_DRC_HEAVY};
const int src_items[] = {MENU_SRC_OFF, MENU_SRC_LOW, MENU_SRC_MID, MENU_SRC_HIGH, MENU_SRC_ULTRA};
const int priority_items[] = {MENU_PRIORITY_HIGH, MENU_PRIORITY_NORMAL, MENU_PRIORITY_LOW};
const int language_items[] = {MENU_LANGUAGE_DEFAULT, MENU_LANGUAGE_CHINESE, MENU_LANGUAGE_ENGLISH,
                              MENU_LANGUAGE_JAPANESE};

// N is deduced from the array itself, so the count follows when an item is added: idct_items gives
// 5. A plain pointer would not compile here.
template <int N>
constexpr MenuGroup group(const int (&items)[N]) {
    return MenuGroup{items, N};
}

// The English menu: popups with their items, in the resource's order.
struct Entry {
    // Nesting is told by depth alone: "Off" at 3 lies under "Dynamic Range Control" at 2, that
    // under "Dolby Digital" at 1, and that under "&Audio" at 0. Moving a row can thus move it to
    // another popup.
    int depth;
    int id;  // 0: a popup (or a separator without text)
    // Never null, since the builder reads the first character; a separator has an empty string.
    // "&" marks the access key, "&&" stands for a plain ampersand, and a tab begins the right-hand
    // column.
    const char* text;
};

const Entry english_menu[] = {
    {0, 0, "&File"},
    {1, MENU_OPEN, "&Open\t[F2]"},
    {1, MENU_AUTO_OPEN, "&Autoincrement Open\t[F3]"},
    {1, MENU_LOAD_PROJECT, "Load Project"},
    {1, MENU_PROCESS_WAV, "Process WAV"},
    {1, 0, ""},
    {1, MENU_SAVE_PROJECT, "&Save Project\t[F4]"},
    {1, MENU_SAVE_PROJECT_176, "&Save Project (1.76)"},
    {1, MENU_SAVE_BMP, "Save BMP\t[B]"},
    {1, MENU_SAVE_AVI, "Save AVI"},
    {1, 0, ""},
    {1, MENU_PREVIEW, "Preview\t[F5]"},
    {1, MENU_PLAY, "Play\t[F6]"},
    {1, MENU_STOP, "Stop\t[Esc]"},
    {1, MENU_PAUSE, "Pause/Resume\t[Space]"},
    {1, 0, ""},
    {1, MENU_EXIT, "Exit"},
    {0, 0, "&Video"},
    {1, 0, "iDCT Algorithm"},
    {2, MENU_IDCT_MMX, "32-bit MMX"},
    {2, MENU_IDCT_SSE_MMX, "32-bit SSE MMX"},
    {2, MENU_IDCT_SSE2_MMX, "32-bit SSE2 MMX"},
    {2, MENU_IDCT_FLOAT, "64-bit Floating Point"},
    {2, MENU_IDCT_REFERENCE, "IEEE-1180 Reference"},
    {1, 0, "Field Operation"},
    {2, MENU_FIELD_NONE, "None"},
    {2, MENU_FORCED_FILM, "Forced FILM"},
    {2, MENU_SWAP_FIELD_ORDER, "Swap Field Order"},
    {1, 0, "Color Space"},
    {2, MENU_RGB24, "RGB\t24-bit"},
    {2, MENU_YUV422, "YUV\t4:2:2"},
    {1, 0, "YUV -> RGB"},
    {2, MENU_PC_SCALE, "PC\tScale"},
    {2, MENU_TV_SCALE, "TV\tScale"},
    {1, MENU_LUMINANCE_FILTER, "Luminance Filter"},
    {1, MENU_CLIP_RESIZE, "Clip && Resize"},
    {0, 0, "&Audio"},
    {1, 0, "Track Number"},
    {2, MENU_TRACK_1, "Track 1"},
    {2, MENU_TRACK_1 + 1, "Track 2"},
    {2, MENU_TRACK_1 + 2, "Track 3"},
    {2, MENU_TRACK_1 + 3, "Track 4"},
    {2, MENU_TRACK_1 + 4, "Track 5"},
    {2, MENU_TRACK_1 + 5, "Track 6"},
    {2, MENU_TRACK_1 + 6, "Track 7"},
    {2, MENU_TRACK_1 + 7, "Track 8"},
    {1, 0, "Output Method"},
    {2, MENU_OUTPUT_DISABLE, "Disable"},
    {2, MENU_OUTPUT_DEMUX, "Demux (AC3, MPA, DTS)"},
    {2, MENU_OUTPUT_DEMUX_ALL, "Demux All Tracks (AC3, MPA, DTS)"},
    {2, MENU_OUTPUT_DECODE_WAV, "Decode to WAV (AC3, LPCM)"},
    {1, 0, "Dolby Digital"},
    {2, 0, "Dynamic Range Control"},
    {3, MENU_DRC_OFF, "Off"},
    {3, MENU_DRC_LIGHT, "Light"},
    {3, MENU_DRC_NORMAL, "Normal"},
    {3, MENU_DRC_HEAVY, "Heavy"},
    {2, MENU_DS_DOWNMIX, "Dolby Surround Downmix"},
    {2, MENU_PRESCALE, "Pre-Scale Decision\t[F9]"},
    {1, 0, "48 -> 44.1KHz"},
    {2, MENU_SRC_OFF, "Off"},
    {2, MENU_SRC_LOW, "Low"},
    {2, MENU_SRC_MID, "Mid"},
    {2, MENU_SRC_HIGH, "High"},
    {2, MENU_SRC_ULTRA, "UltraHigh"},
    {1, MENU_NORMALIZATION, "Normalization"},
    {0, 0, "&Option"},
    {1, 0, "Process Priority"},
    {2, MENU_PRIORITY_HIGH, "High"},
    {2, MENU_PRIORITY_NORMAL, "Normal"},
    {2, MENU_PRIORITY_LOW, "Low"},
    {1, 0, "Language"},
    {2, MENU_LANGUAGE_DEFAULT, "Default"},
    {2, MENU_LANGUAGE_CHINESE, "Chinese"},
    {2, MENU_LANGUAGE_ENGLISH, "English"},
    {2, MENU_LANGUAGE_JAPANESE, "Japanese"},
    {1, 0, ""},
    {1, MENU_INFORMATION, "Information\t[F7]"},
    {1, MENU_DISPLAY, "Display\t[F8]"},
    {0, 0, "&Help"},
    {1, 0, "CPU"},
    {2, MENU_CPU_MMX, "MMX"},
    {2, MENU_CPU_SSE_MMX, "SSE MMX"},
    {2, MENU_CPU_3DNOW, "3D Now!"},
    {2, MENU_CPU_SSE_FPU, "SSE FPU"},
    {2, MENU_CPU_SSE2, "SSE2"},
    {1, MENU_DIRECTDRAW_OVERLAY, "DirectDraw Overlay"},
    {1, MENU_VFAPI_PLUGIN, "VFAPI Plug-In"},
    {1, 0, ""},
    {1, MENU_ABOUT, "About KestrelMFC"},
};

}  // namespace

// The extern declarations in the header give these constants external linkage, which const alone
// would not. group is constexpr and the arrays have fixed addresses, so they are ready before any
// start-up code runs.
const MenuGroup IDCT_GROUP = group(idct_items), FIELD_GROUP = group(field_items),
                COLOUR_SPACE_GROUP = group(colour_space_items), SCALE_GROUP = group(scale_items),
                TRACK_GROUP = group(track_items), OUTPUT_GROUP = group(output_items), DRC_GROUP = group(drc_items),
                SRC_GROUP = group(src_items), PRIORITY_GROUP = group(priority_items),
                LANGUAGE_GROUP = group(language_items);

// Visits the whole group, so the former choice need not be known: with MENU_TV_SCALE chosen,
// MENU_PC_SCALE is unchecked and MENU_TV_SCALE checked. A number from outside the group leaves all
// its items unchecked.
void check_in_group(HMENU menu, const MenuGroup& g, int chosen) {
    for (int i = 0; i < g.count; ++i) check_menu_item(menu, g.items[i], g.items[i] == chosen);
}

namespace {

// The items that carry a check mark of their own, beside the groups'.
const int toggle_items[] = {MENU_LUMINANCE_FILTER, MENU_CLIP_RESIZE, MENU_DS_DOWNMIX,         MENU_PRESCALE,
                            MENU_NORMALIZATION,    MENU_CPU_MMX,     MENU_CPU_SSE_MMX,        MENU_CPU_3DNOW,
                            MENU_CPU_SSE_FPU,      MENU_CPU_SSE2,    MENU_DIRECTDRAW_OVERLAY, MENU_VFAPI_PLUGIN};

// Popups and separators share the number 0 and get no mark. Group members are found first and
// become radio items, then the single toggles; plain commands such as MENU_OPEN match neither list
// and end at none.
MenuMarkKind mark_kind(int id) {
    if (id == 0) return MenuMarkKind::none;
    for (const MenuGroup* g : {&IDCT_GROUP, &FIELD_GROUP, &COLOUR_SPACE_GROUP, &SCALE_GROUP, &TRACK_GROUP,
                               &OUTPUT_GROUP, &DRC_GROUP, &SRC_GROUP, &PRIORITY_GROUP, &LANGUAGE_GROUP})
        for (int i = 0; i < g->count; ++i)
            if (g->items[i] == id) return MenuMarkKind::radio;
    for (const int t : toggle_items)
        if (t == id) return MenuMarkKind::check;
    return MenuMarkKind::none;
}

}  // namespace

HMENU build_english_menu() {
    HMENU menu = create_menu();
    // Counted from the table itself, so rows can be added without touching the loop.
    const int n = static_cast<int>(sizeof english_menu / sizeof english_menu[0]);
    for (int i = 0; i < n; ++i) {
        const Entry& e = english_menu[i];
        // Number 0 alone does not tell the two apart: {1, 0, "CPU"} has a text and opens a popup,
        // while {1, 0, ""} is a separator.
        const bool popup = e.id == 0 && e.text[0] != '\0';
        // The values go in by position, and the order is not Entry's: the number and text come
        // before the depth. Only the kind of mark is given here, not whether it is set.
        append_menu_item(menu, MenuItem{e.id, e.text, e.depth, popup, mark_kind(e.id)});
    }
    return menu;
}
