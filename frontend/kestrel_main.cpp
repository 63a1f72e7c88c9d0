// kestrel: the companion program. It drives the same hidden host window as
// sectorsnap and reaches, through subcommands, what the original reached
// through its menus.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/ac3dec_command.h"
#include "frontend/decode_command.h"
#include "frontend/frames_command.h"
#include "frontend/info_command.h"
#include "frontend/project_command.h"
#include "frontend/serve_command.h"
#include "frontend/settings.h"
#include "frontend/snap_command.h"
#include "frontend/wav_command.h"

namespace {

// Printed to stderr with status 2 when kestrel gets no command, and to stdout with status 0 when
// help is asked for. The command list is kept by hand: a new subcommand needs a line here, one in
// the "help CMD" chain of main and one in its dispatch chain.
const char* const HELP =
    "Usage: kestrel COMMAND [OPTIONS]\n"
    "\n"
    "KestrelMFC for Linux: MPEG-2 program streams (DVD VOB files) and MPEG-2\n"
    "video streams turned into pictures, project indexes and audio files.\n"
    "\n"
    "Commands:\n"
    "  help [COMMAND] show this text, or the help of COMMAND\n"
    "  decode         decode to raw pictures (YUV4MPEG2); see 'kestrel decode --help'\n"
    "  ac3dec         decode an AC-3 track to WAV; see 'kestrel ac3dec --help'\n"
    "  project        write or load a project file (.ksp); see 'kestrel project --help'\n"
    "  wav            delay-compensate, convert and normalize WAV files; see 'kestrel wav --help'\n"
    "  info           the stream's facts and counts; see 'kestrel info --help'\n"
    "  prescale       the gain of Pre-Scale Decision; see 'kestrel prescale --help'\n"
    "  snap           the pictures at many sectors as BMP or PNG files; see 'kestrel snap --help'\n"
    "  serve          answer a companion program over a Unix socket; see 'kestrel serve --help'\n"
    "  frames         a project's pictures as they play (YUV4MPEG2); see 'kestrel frames --help'\n"
    "  frame          one of a project's pictures as BMP or YUV4MPEG2; see 'kestrel frame --help'\n"
    "  gui            the preview window on the desktop (GTK 3); see 'kestrel gui --help'\n"
    "  --version      show the version\n"
    "\n"
    "To write the picture at a sector as a BMP file, use sectorsnap:\n"
    "  sectorsnap VobFileName Sector ScaleFactorX ScaleFactorY BMPFileName\n";

// kestrel gui: the window's program, kestrel-gui beside this one (GTK links
// only dynamically, and kestrel stays static).
int gui_command(int argc, char** argv) {
    char self[PATH_MAX];
    // readlink writes no terminating zero and cuts a longer path short, so one byte is held back:
    // with n at its largest, sizeof self - 1, self[n] is still the last byte of the buffer.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // Stays in force when the link cannot be read: kestrel-gui is then looked for in the current
    // directory.
    std::string dir = ".";
    if (n > 0) {
        self[n] = '\0';
        dir = self;
        // Cuts the program's own name: /usr/bin/kestrel gives /usr/bin. For /kestrel the result is
        // empty, and the slash added below still makes /kestrel-gui.
        dir = dir.substr(0, dir.rfind('/'));
    }
    const std::string program = dir + "/kestrel-gui";
    // The first entry is the new program's argv[0]. It points into program's own buffer, so
    // program must stay unchanged and alive until execv.
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    // argv already begins after the word "gui", so every argument is passed on.
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    // execv finds the end of the list by this null pointer.
    args.push_back(nullptr);
    // On success this process becomes kestrel-gui and nothing below runs; the lines after it are
    // reached only when execv fails, with the cause in errno.
    execv(program.c_str(), args.data());
    std::fprintf(stderr, "kestrel: gui: %s: %s (kestrel was built without GTK 3?)\n", program.c_str(),
                 std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(HELP, stderr);
        return 2;
    }
    const std::string cmd = argv[1];
    // A bare "kestrel help" has argc 2 and falls through to the general text below. Words after
    // the topic are ignored.
    if (cmd == "help" && argc > 2) {
        // kestrel help CMD: that command's own help.
        const std::string topic = argv[2];
        // The commands take char**, so the option is a writable array rather than a string
        // literal. They see the same arguments as for "kestrel decode --help": a count of 1, with
        // "--help" at index 0 and a null after it.
        char help_option[] = "--help";
        char* help_argv[] = {help_option, nullptr};
        if (topic == "decode") return decode_command(1, help_argv);
        if (topic == "ac3dec") return ac3dec_command(1, help_argv);
        if (topic == "project") return project_command(1, help_argv);
        if (topic == "wav") return wav_command(1, help_argv);
        if (topic == "info") return info_command(1, help_argv);
        if (topic == "prescale") return prescale_command(1, help_argv);
        if (topic == "snap") return snap_command(1, help_argv);
        if (topic == "serve") return serve_command(1, help_argv);
        if (topic == "frames") return frames_command(1, help_argv);
        if (topic == "frame") return frame_command(1, help_argv);
        if (topic == "gui") return gui_command(1, help_argv);
        if (topic == "help") {
            std::fputs(HELP, stdout);
            return 0;
        }
        std::fprintf(stderr, "kestrel: %s: unknown command (see 'kestrel help')\n", topic.c_str());
        return 2;
    }
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
        std::fputs(HELP, stdout);
        return 0;
    }
    if (cmd == "--version" || cmd == "version") {
        std::printf("kestrel (KestrelMFC for Linux) %s\n", KESTREL_VERSION);
        return 0;
    }
    // argc is at least 2 here, so the count cannot go negative. "kestrel decode a b" has argc 4
    // and passes 2 arguments starting at a; "kestrel decode" passes 0, and argv + 2 is then the
    // closing null.
    if (cmd == "decode") return decode_command(argc - 2, argv + 2);
    if (cmd == "ac3dec") return ac3dec_command(argc - 2, argv + 2);
    if (cmd == "project") return project_command(argc - 2, argv + 2);
    if (cmd == "wav") return wav_command(argc - 2, argv + 2);
    if (cmd == "info") return info_command(argc - 2, argv + 2);
    if (cmd == "prescale") return prescale_command(argc - 2, argv + 2);
    if (cmd == "snap") return snap_command(argc - 2, argv + 2);
    if (cmd == "serve") return serve_command(argc - 2, argv + 2);
    if (cmd == "frames") return frames_command(argc - 2, argv + 2);
    if (cmd == "frame") return frame_command(argc - 2, argv + 2);
    if (cmd == "gui") return gui_command(argc - 2, argv + 2);
    std::fprintf(stderr, "kestrel: %s: unknown command (see 'kestrel help')\n", cmd.c_str());
    return 2;
}
