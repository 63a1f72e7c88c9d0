/*
 * Passes file choosers to the current responder and turns a person's actions in a dialog into
 * window messages. The scripted responder answers from two queues, one for choosers and one for
 * dialogs, and records each call before it looks for an answer.
 */
#include "platform/responder.h"

#include <sys/stat.h>

namespace platform {

namespace {

Responder nobody;
// Never null, so responder() can dereference it. Not owned: a responder must outlive its time
// here.
Responder* current = &nobody;

}  // namespace

void set_responder(Responder* r) { current = r ? r : &nobody; }

Responder& responder() { return *current; }

bool get_file_name(const FileRequest& request, std::string* path) {
    std::string chosen;
    if (!responder().choose_file(request, &chosen) || chosen.empty()) return false;
    struct stat st {};
    // A save may name a new file; for an open, a missing path or a directory counts as cancelled.
    if (!request.save && (stat(chosen.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) return false;
    *path = chosen;
    return true;
}

void press_button(HWND dialog, int id) {
    send_message(dialog, WM_COMMAND, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(get_dlg_item(dialog, id)));
}

void click_check_box(HWND dialog, int id) {
    const HWND box = get_dlg_item(dialog, id);
    // Toggled before the press, so the dialog's WM_COMMAND handler reads the new state.
    send_message(box, BM_SETCHECK, send_message(box, BM_GETCHECK, 0, 0) ? 0 : 1, 0);
    press_button(dialog, id);
}

void move_slider(HWND dialog, int id, int position) {
    const HWND slider = get_dlg_item(dialog, id);
    send_message(slider, TBM_SETPOS, 1, position);
    // The message carries no position; the handler has to ask the slider, which is why that is set
    // first.
    send_message(dialog, WM_HSCROLL, 0, reinterpret_cast<LPARAM>(slider));
}

void select_list_item(HWND dialog, int id, int index) {
    send_message(get_dlg_item(dialog, id), LB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

bool ScriptedResponder::choose_file(const FileRequest& request, std::string* path) {
    requests.push_back(request);
    if (files_.empty()) return false;
    std::optional<std::string> answer = std::move(files_.front());
    files_.pop_front();
    if (!answer) return false;
    *path = *answer;
    return true;
}

void ScriptedResponder::work_dialog(int resource, HWND dialog) {
    dialogs.push_back(resource);
    // Only the front step is looked at: with steps queued for 5 and then 7, opening 7 first runs
    // nothing and keeps both.
    if (steps_.empty() || steps_.front().first != resource) return;
    DialogStep step = std::move(steps_.front().second);
    // Popped before it runs, so a step that opens another dialog finds the next step in front.
    steps_.pop_front();
    step(dialog);
}

}  // namespace platform
