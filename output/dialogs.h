// The rules of the Clip & Resize and Luminance Filter dialogs, as functions
// the dialogs call when a control moves. Each returns whether the move was
// accepted; the values live in `filters`, and what the dialog shows follows
// from them (clip_dialog_view).
#pragma once

struct ClipDialogView {
    int left_position, right_position, top_position, bottom_position;
    int width_range, width_position, height_range, height_position;
    int width_label, height_label;  // the output size the dialog shows
    int on;
};

// W and H are the coded picture size.
ClipDialogView clip_dialog_view(int W, int H);
bool clip_move_left(int position, int W);
bool clip_move_right(int position, int W);
bool clip_move_top(int position, int H);
bool clip_move_bottom(int position, int H);
bool clip_move_width(int position, int W);
bool clip_move_height(int position, int H);
void clip_set_on(int on);
// The six values of a loaded project (left, right, top, bottom, width and
// height reduction), checked by its reader against the dialog's ranges.
void clip_set_values(int left, int right, int top, int bottom, int width_reduction, int height_reduction);

// Slider positions 0 ... 512 stand for -256 ... 256.
void luminance_move_gamma(int position);
void luminance_move_offset(int position);
void luminance_set_on(int on);

// After every move: the picture is re-rendered and the information window
// follows the host window, whose size may have changed.
void dialog_changed();
