// make install as a packager runs it (DESTDIR staging the tree): the
// programs side by side, kestrel gui's launcher and icon where desktops look
// for them, the launcher as desktops read it.
#include <sys/stat.h>

#include <string>

#include "support/engine_test.h"

namespace {

bool is_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(InstallTest, StagesTheProgramsTheLauncherAndTheIcon) {
#ifndef KESTREL_HAVE_GUI
    FAIL() << "kestrel-gui was not built: GTK 3 (libgtk-3-dev) is needed; `make test` installs it";
#endif
    test::require_tool("desktop-file-validate");
    if (HasFatalFailure()) return;
    const std::string stage = test::temp_dir() + "/stage", prefix = "/opt/kestrel";
    // What `make install DESTDIR=... PREFIX=...` runs on the build.
    const test::CommandResult installed = test::run_command("DESTDIR='" + stage + "' cmake --install '" +
                                                            test::binary("") + "' --prefix " + prefix + " 2>&1");
    ASSERT_EQ(installed.status, 0) << installed.out;
    const std::string root = stage + prefix;
    for (const char* file : {"bin/kestrel", "bin/kestrel-gui", "bin/sectorsnap", "share/man/man1/kestrel.1",
                             "share/applications/kestrel.desktop", "share/icons/hicolor/scalable/apps/kestrel.svg"})
        EXPECT_TRUE(is_file(root + "/" + file)) << file << " was not installed";

    const std::string desktop = root + "/share/applications/kestrel.desktop";
    const test::CommandResult valid = test::run_command("desktop-file-validate '" + desktop + "' 2>&1");
    EXPECT_EQ(valid.status, 0) << valid.out;
    EXPECT_EQ(valid.out, "") << "warnings or hints";
    // It starts the window with the files it is given, by the icon installed.
    const std::string entry = test::read_file(desktop);
    EXPECT_NE(entry.find("\nExec=kestrel gui %F\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=kestrel\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("video/mpeg;"), std::string::npos) << entry;
    EXPECT_NE(test::read_file(root + "/share/icons/hicolor/scalable/apps/kestrel.svg").find("<svg"), std::string::npos);
    // The installed kestrel finds the installed kestrel-gui beside it.
    const test::CommandResult help = test::run_command("'" + root + "/bin/kestrel' gui --help 2>&1");
    EXPECT_EQ(help.status, 0) << help.out;
    EXPECT_NE(help.out.find("Usage: kestrel gui"), std::string::npos) << help.out;
}

}  // namespace
