// kestrel-gui: the host window on a real desktop (GTK 3), with its menu, the
// slider and the buttons. `kestrel gui` runs it; it is a program of its own
// because GTK links only dynamically, and kestrel and sectorsnap stay static.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/cli.h"
#include "frontend/host_window.h"
#include "frontend/menu.h"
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
        platform::destroy_window(host.window);
        return 1;
    }
    return platform::gtk::run_main_loop();
}
