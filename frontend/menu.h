// The host window's menu: the command numbers, and the English menu as a
// model with its texts and check marks. The headless window attaches no menu;
// the model still keeps the marks, so that they can be read.
#pragma once

#include "platform/window.h"

enum MenuCommand {
    MENU_EXIT = 104,
    MENU_ABOUT = 103,
    MENU_OPEN = 32771,
    MENU_AUTO_OPEN = 32860,
    MENU_LOAD_PROJECT = 32774,
    MENU_PROCESS_WAV = 32796,
    MENU_SAVE_PROJECT = 32772,
    MENU_SAVE_PROJECT_176 = 32859,
    MENU_SAVE_BMP = 32823,
    MENU_SAVE_AVI = 32776,
    MENU_PREVIEW = 32775,
    MENU_PLAY = 32862,
    MENU_STOP = 32778,
    MENU_PAUSE = 32777,
    MENU_IDCT_MMX = 32789,
    MENU_IDCT_FLOAT = 32790,
    MENU_IDCT_REFERENCE = 32791,
    MENU_IDCT_SSE_MMX = 32836,
    MENU_IDCT_SSE2_MMX = 32846,
    MENU_CPU_MMX = 32792,
    MENU_CPU_SSE_MMX = 32794,
    MENU_CPU_3DNOW = 32837,
    MENU_CPU_SSE_FPU = 32838,
    MENU_CPU_SSE2 = 32845,
    MENU_DIRECTDRAW_OVERLAY = 32787,
    MENU_VFAPI_PLUGIN = 32788,
    MENU_RGB24 = 32783,
    MENU_YUV422 = 32784,
    MENU_TV_SCALE = 32821,
    MENU_PC_SCALE = 32822,
    MENU_FIELD_NONE = 32826,
    MENU_FORCED_FILM = 32785,
    MENU_SWAP_FIELD_ORDER = 32827,
    MENU_TRACK_1 = 32804,  // ... 32811 for track 8
    MENU_OUTPUT_DISABLE = 32853,
    MENU_OUTPUT_DEMUX = 32850,
    MENU_OUTPUT_DEMUX_ALL = 32851,
    MENU_OUTPUT_DECODE_WAV = 32852,
    MENU_DRC_OFF = 32828,
    MENU_DRC_LIGHT = 32829,
    MENU_DRC_NORMAL = 32830,
    MENU_DRC_HEAVY = 32831,
    MENU_DS_DOWNMIX = 32825,
    MENU_PRESCALE = 32835,
    MENU_SRC_OFF = 32797,
    MENU_SRC_LOW = 32798,
    MENU_SRC_MID = 32799,
    MENU_SRC_HIGH = 32800,
    MENU_SRC_ULTRA = 32801,
    MENU_NORMALIZATION = 32802,
    MENU_PRIORITY_HIGH = 32780,
    MENU_PRIORITY_NORMAL = 32781,
    MENU_PRIORITY_LOW = 32782,
    MENU_LANGUAGE_DEFAULT = 32855,
    MENU_LANGUAGE_CHINESE = 32856,
    MENU_LANGUAGE_ENGLISH = 32857,
    MENU_LANGUAGE_JAPANESE = 32858,
    MENU_LUMINANCE_FILTER = 32824,
    MENU_CLIP_RESIZE = 32834,
    MENU_INFORMATION = 32786,
    MENU_DISPLAY = 32779,
};

// The check-mark groups: choosing one item of a group checks it and
// unchecks the others.
struct MenuGroup {
    const int* items;
    int count;
};
extern const MenuGroup IDCT_GROUP, FIELD_GROUP, COLOUR_SPACE_GROUP, SCALE_GROUP, TRACK_GROUP, OUTPUT_GROUP, DRC_GROUP,
    SRC_GROUP, PRIORITY_GROUP, LANGUAGE_GROUP;
// Checks `chosen` and unchecks the rest of its group.
void check_in_group(platform::HMENU menu, const MenuGroup& group, int chosen);

// The English menu (resource 106) as a model, not attached to any window.
platform::HMENU build_english_menu();
