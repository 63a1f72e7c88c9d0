// kestrel-gui: the host window on a real desktop (GTK 3), with its menu, the
// slider and the buttons. `kestrel gui` runs it; it is a program of its own
// because GTK links only dynamically, and kestrel and sectorsnap stay static.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/info.h"
#include "frontend/cli.h"
#include "frontend/commands.h"
#include "frontend/host_window.h"
#include "frontend/menu.h"
#include "input/file_set.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/window.h"

namespace {

const char* const USAGE =
    "Usage: kestrel gui [INPUT... [--auto]]\n"
    "\n"
    "Opens the preview window \"Nightjar Preview\" on the desktop (X11 or\n"
    "XWayland), with the menu of commands, the position slider and the buttons\n"
    "[ < > ]. INPUT files are opened as one set, as the File List dialog opens\n"
    "them (--auto: the first input and the files numbered on from it); the\n"
    "arrow keys step back and forward.\n";

constexpr int SHOW_NORMAL = 1;
constexpr int INFORMATION_RESOURCE = 135;

// The dialogs as a person reads them: each slider with its name before it
// and its value after it.
void describe_dialogs() {
    using platform::gtk::describe_dialog;
    describe_dialog(DIALOG_FILE_LIST, {{}, {FILE_LIST_ADD, FILE_LIST_ADD_AUTO, FILE_LIST_DEL, FILE_LIST_DEL_ALL}, 0});
    describe_dialog(DIALOG_LUMINANCE,
                    {{{LUMINANCE_GAMMA, "Gamma", LUMINANCE_GAMMA_LABEL, {256}},
                      {LUMINANCE_OFFSET, "Offset", LUMINANCE_OFFSET_LABEL, {256}},
                      {LUMINANCE_ON, "", 0, {}}},
                     {},
                     360});
    describe_dialog(DIALOG_CLIP_RESIZE,
                    {{{CLIP_LEFT, "Left", CLIP_LEFT_LABEL, {}},
                      {CLIP_RIGHT, "Right", CLIP_RIGHT_LABEL, {}},
                      {CLIP_TOP, "Top", CLIP_TOP_LABEL, {}},
                      {CLIP_BOTTOM, "Bottom", CLIP_BOTTOM_LABEL, {}},
                      {CLIP_WIDTH, "Width", CLIP_WIDTH_LABEL, {}},
                      {CLIP_HEIGHT, "Height", CLIP_HEIGHT_LABEL, {}},
                      {CLIP_ON, "", 0, {}}},
                     {},
                     360});
    describe_dialog(
        DIALOG_NORMALIZATION,
        {{{NORMALIZATION_VOLUME, "Volume", NORMALIZATION_LABEL, {0, 50, 100}}, {NORMALIZATION_ON, "", 0, {}}},
         {},
         320});
    describe_dialog(DIALOG_DELAY, {{}, {}, 300});
    describe_dialog(DIALOG_VERSION, {{{VERSION_TEXT, "KestrelMFC version", 0, {}}}, {}, 280});
    // The information window's groups.
    platform::gtk::describe_heading(INFORMATION_RESOURCE, INFO_FORMAT, "Audio");
    platform::gtk::describe_heading(INFORMATION_RESOURCE, INFO_FILE_NUMBER, "AVI");
    platform::gtk::describe_heading(INFORMATION_RESOURCE, INFO_ELAPSED, "Status");
    // The average bit rate as a bar, 0 to 10000 kbit/s.
    platform::gtk::describe_bar(INFORMATION_RESOURCE, INFO_BITRATE, 10000, " kbit/s");
}

// What opening the inputs said on standard error, said again in a box:
// started from a desktop's launcher, the window is all a person sees.
void show_open_failure(const std::vector<std::string>& inputs, int auto_increment) {
    std::string text;
    if (file_set.count == 0) text = inputs[0] + ": cannot open";
    else if (!auto_increment && file_set.count < static_cast<int>(inputs.size()))
        text = inputs[file_set.count] + ": cannot open";
    else text = inputs[0] + ": no MPEG-2 video found";
    platform::set_message_boxes_quiet(true);
    platform::message_box(host.window, text, "Error", platform::MB_OK | platform::MB_ICONERROR);
    platform::set_message_boxes_quiet(false);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> inputs;
    int auto_increment = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--auto") {
            auto_increment = 1;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "kestrel: gui: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else {
            inputs.push_back(a);
        }
    }
    if (auto_increment && inputs.size() != 1) {
        cli_error("gui", "--auto takes one input");
        return 2;
    }
    for (const std::string& input : inputs)
        if (!cli_check_input(input, true)) return 1;

    // GTK reads its own options (--display ...) from what is left.
    int gtk_argc = 1;
    char* gtk_argv_store[] = {argv[0], nullptr};
    char** gtk_argv = gtk_argv_store;
    std::string why;
    if (!platform::gtk::open_display(&gtk_argc, &gtk_argv, &why)) {
        cli_error("gui", why);
        return 1;
    }
    platform::gtk::install();
    describe_dialogs();
    if (const char* report = std::getenv("KESTREL_GUI_REPORT"); report && *report)
        platform::gtk::report_state_to(report);
    // Message boxes are dialogs now, and still said on standard error.
    cli_print_message_boxes("gui");

    create_host_window();
    // The menu attached, so that the window shows it and its marks.
    platform::set_menu(host.window, build_english_menu());
    init_host_window(SHOW_NORMAL);
    if (!platform::is_window(host.window)) return 1;

    if (!inputs.empty() && !cli_open_inputs(inputs, auto_increment)) {
        show_open_failure(inputs, auto_increment);
        platform::destroy_window(host.window);
        return 1;
    }
    return platform::gtk::run_main_loop();
}
