// Who answers the modal dialogs and file choosers. Headless, nobody sits in
// front of the window: a responder answers for the person, as kestrel's
// options or a test's script say. Without one every chooser is cancelled and
// every dialog closed as it opens.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace platform {

struct FileFilter {
    std::string description;
    std::string pattern;  // "*.ksp;*.ac3"
};

// A file chooser as the caller opens it.
struct FileRequest {
    bool save = false;
    int type = 0;  // the caller's own numbering of its choosers
    std::vector<FileFilter> filters;
    HWND owner = nullptr;
};

class Responder {
public:
    virtual ~Responder() = default;
    // True with the chosen path; false when the chooser is cancelled.
    virtual bool choose_file(const FileRequest& request, std::string* path) { return false; }
    // Works an initialised modal dialog (press_button and friends below).
    virtual void work_dialog(int resource, HWND dialog) {}
};

// nullptr puts back the one that cancels everything.
void set_responder(Responder* responder);
Responder& responder();

// A file chooser through the responder. An open chooser returns only paths
// of existing files, as a real one lets a person pick nothing else.
bool get_file_name(const FileRequest& request, std::string* path);

// What a person does in a dialog.
void press_button(HWND dialog, int id);               // WM_COMMAND from the button
void click_check_box(HWND dialog, int id);            // toggles it, then WM_COMMAND
void move_slider(HWND dialog, int id, int position);  // TBM_SETPOS, then WM_HSCROLL
void select_list_item(HWND dialog, int id, int index);

// A responder that follows a script: each file chooser takes the next answer
// (a path, or std::nullopt to cancel; none left cancels), each dialog the
// next step queued for its resource (none left closes it). It keeps what was
// asked, for tests.
class ScriptedResponder : public Responder {
public:
    using DialogStep = std::function<void(HWND dialog)>;
    void answer_file(std::optional<std::string> path) { files_.push_back(std::move(path)); }
    void on_dialog(int resource, DialogStep step) { steps_.push_back({resource, std::move(step)}); }

    bool choose_file(const FileRequest& request, std::string* path) override;
    void work_dialog(int resource, HWND dialog) override;

    std::vector<FileRequest> requests;  // every chooser opened
    std::vector<int> dialogs;           // every dialog opened

private:
    std::deque<std::optional<std::string>> files_;
    std::deque<std::pair<int, DialogStep>> steps_;
};

}  // namespace platform
