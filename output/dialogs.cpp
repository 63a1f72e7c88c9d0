/*
 * Turns control positions of the two dialogs into the pixel values kept in `filters`, and back
 * into what the clip dialog shows. Edge positions count 2 pixels each, size positions 8. A refused
 * clip move returns before it writes, so `filters` keeps its former values. Changing a value
 * renders nothing by itself; dialog_changed does that afterwards.
 */
#include "output/dialogs.h"

#include "engine/host_door.h"
#include "engine/info.h"
#include "output/colour.h"
#include "output/frame_output.h"

namespace {

int width_label(int W) { return W - filters.left - filters.right - filters.width_reduction; }
int height_label(int H) { return H - filters.top - filters.bottom - filters.height_reduction; }

}  // namespace

ClipDialogView clip_dialog_view(int W, int H) {
    ClipDialogView v{};
    v.left_position = filters.left / 2;
    v.right_position = filters.right / 2;
    v.top_position = filters.top / 2;
    v.bottom_position = filters.bottom / 2;
    // The range is the size before reduction, in steps of 8. For W = 720, edges 8 and 8 and
    // reduction 64, the range is 88, the label 640 and the position 80.
    v.width_range = (W - filters.left - filters.right) / 8;
    v.height_range = (H - filters.top - filters.bottom) / 8;
    v.width_label = width_label(W);
    v.height_label = height_label(H);
    v.width_position = v.width_label / 8;
    v.height_position = v.height_label / 8;
    v.on = filters.clip_on;
    return v;
}

// A Left or Top move also sets its partner edge, so the size the move leaves
// is checked with that new partner, not with the one it replaces.
bool clip_move_left(int position, int W) {
    const int left = 2 * position;
    // The partner brings the sum of both edges to a multiple of 8: left 10 gives right 6, and left
    // 16 gives right 8.
    const int right = 8 - left % 8;
    // At least 160 pixels of width must remain.
    if (left + right + 160 > W) return false;
    filters.left = left;
    filters.right = right;
    // The old reduction was worked out from the former edges, so it is dropped.
    filters.width_reduction = 0;
    return true;
}

bool clip_move_right(int position, int W) {
    const int right = 2 * position;
    // Right does not adjust left, so a sum that is no multiple of 8 is refused: with left 10,
    // right 6 or 14 passes and 8 does not.
    if (filters.left + right + 160 > W || (filters.left + right) % 8 != 0) return false;
    filters.right = right;
    filters.width_reduction = 0;
    return true;
}

bool clip_move_top(int position, int H) {
    const int top = 2 * position;
    // Same pairing as for left and right, but only 16 lines need remain.
    const int bottom = 8 - top % 8;
    if (top + bottom + 16 > H) return false;
    filters.top = top;
    filters.bottom = bottom;
    filters.height_reduction = 0;
    return true;
}

bool clip_move_bottom(int position, int H) {
    const int bottom = 2 * position;
    if (filters.top + bottom + 16 > H || (filters.top + bottom) % 8 != 0) return false;
    filters.bottom = bottom;
    filters.height_reduction = 0;
    return true;
}

bool clip_move_width(int position, int W) {
    const int target = 8 * position;
    if (target < 160) return false;
    // The reduction is whatever the edges leave above the target: 720 - 640 - 8 - 8 = 64.
    filters.width_reduction = W - target - filters.left - filters.right;
    return true;
}

bool clip_move_height(int position, int H) {
    const int target = 8 * position;
    if (target < 16) return false;
    filters.height_reduction = H - target - filters.top - filters.bottom;
    return true;
}

void clip_set_on(int on) {
    filters.clip_on = on;
    host_door().mark(MenuMark::clip_resize, on != 0);
}

void clip_set_values(int left, int right, int top, int bottom, int width_reduction, int height_reduction) {
    // Nothing is checked here, so the caller must pass values that already fit together.
    filters.left = left;
    filters.right = right;
    filters.top = top;
    filters.bottom = bottom;
    filters.width_reduction = width_reduction;
    filters.height_reduction = height_reduction;
}

// The middle position, 256, stands for 0, where the curve exponent is 1.
void luminance_move_gamma(int position) { filters.gamma = position - 256; }
void luminance_move_offset(int position) { filters.offset = position - 256; }

void luminance_set_on(int on) {
    filters.luma_on = on;
    host_door().mark(MenuMark::luminance_filter, on != 0);
}

void dialog_changed() {
    // Rendering comes first because it may resize the host window, which the information window
    // then follows.
    refresh_output(1);
    show_information_window(0);
}
