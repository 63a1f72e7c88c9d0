// The host window's menu commands, its dialogs and its file choosers.
#pragma once

#include <string>

#include "platform/window.h"

// The file choosers, by type: 2 project base name (save), 3 WAV output
// (save), 4 project file (open), 5 stream (open), 6 WAV input (open).
enum FileChooserType {
    CHOOSE_PROJECT_BASE = 2,
    CHOOSE_WAV_OUTPUT = 3,
    CHOOSE_PROJECT = 4,
    CHOOSE_STREAM = 5,
    CHOOSE_WAV_INPUT = 6
};

// Dialog resources and their controls.
enum DialogResource {
    DIALOG_VERSION = 102,
    DIALOG_DELAY = 137,
    DIALOG_FILE_LIST = 136,
    DIALOG_LUMINANCE = 138,
    DIALOG_NORMALIZATION = 139,
    DIALOG_CLIP_RESIZE = 140
};
enum DialogControlId {
    FILE_LIST_BOX = 1031,
    FILE_LIST_ADD = 100,
    FILE_LIST_DEL = 101,
    FILE_LIST_ADD_AUTO = 102,
    FILE_LIST_DEL_ALL = 103,
    DIALOG_OK = 1,
    VERSION_TEXT = 1054,
    LUMINANCE_OFFSET = 1035,
    LUMINANCE_GAMMA = 1036,
    LUMINANCE_ON = 1037,
    LUMINANCE_OFFSET_LABEL = 1038,
    LUMINANCE_GAMMA_LABEL = 1039,
    CLIP_TOP = 1043,
    CLIP_BOTTOM = 1044,
    CLIP_TOP_LABEL = 1045,
    CLIP_BOTTOM_LABEL = 1046,
    CLIP_RIGHT = 1047,
    CLIP_LEFT = 1048,
    CLIP_RIGHT_LABEL = 1049,
    CLIP_LEFT_LABEL = 1050,
    CLIP_ON = 1051,
    CLIP_HEIGHT = 1052,
    CLIP_WIDTH = 1053,
    CLIP_HEIGHT_LABEL = 1055,
    CLIP_WIDTH_LABEL = 1056,
    NORMALIZATION_VOLUME = 1060,
    NORMALIZATION_LABEL = 1061,
    NORMALIZATION_ON = 1062,
    DELAY_EDIT = 1057
};

// One of the five choosers into path (at most 259 characters). A save
// chooser's path loses the extension of its type (".ksp", ".wav", in any
// case): it becomes the base name the callers add their own extensions to.
// Returns 1 when a path was chosen, 0 otherwise.
int choose_file(std::string* path, platform::HWND owner, int type);

// Handles a menu command of the host window; false for a number the menu
// does not have (the default procedure takes it then).
bool handle_menu_command(int id);

// The File List dialog, with the auto flag of the command that opened it.
void file_list_dialog(int auto_flag);
// The File List dialog in its Process WAV variant: the queue of WAV files.
void process_wav_dialog();
