// What every kestrel command shares: the words for the same failure, output
// files that appear only complete, the help of each command.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/engine_test.h"

extern char** environ;

namespace {

std::string kestrel() { return test::binary("kestrel"); }

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The command line of each command with an input and an output put in.
struct Command {
    const char* name;
    std::string (*line)(const std::string& in, const std::string& out);
    std::string good_input;
};

std::vector<Command> commands() {
    return {
        {"decode",
         [](const std::string& in, const std::string& out) { return " decode '" + in + "' -o '" + out + "'"; },
         test::fixture("tiny.m2v")},
        {"ac3dec", [](const std::string& in, const std::string& out) { return " ac3dec '" + in + "' '" + out + "'"; },
         test::fixture("audio/mono_48k.ac3")},
    };
}

TEST(KestrelCliTest, TheSameFailureHasTheSameWordsInEveryCommand) {
    const std::string dir = test::temp_dir();
    std::filesystem::create_directory(dir + "/sub");
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        struct Case {
            std::string in, out, message;
        } cases[] = {
            {dir + "/missing", dir + "/out", "kestrel: " + dir + "/missing: No such file or directory\n"},
            {dir + "/sub", dir + "/out", "kestrel: " + dir + "/sub: Is a directory\n"},
            {c.good_input, dir + "/sub", "kestrel: " + dir + "/sub: Is a directory\n"},
            {c.good_input, dir + "/none/out", "kestrel: " + dir + "/none/out: No such file or directory\n"},
            {c.good_input, "/dev/full", "kestrel: /dev/full: No space left on device\n"},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.in + " -> " + k.out);
            EXPECT_EQ(test::run_command(kestrel() + c.line(k.in, k.out) + " 2>&1 >/dev/null; echo $?").out,
                      k.message + "1\n");
            EXPECT_EQ(names_in(dir), std::vector<std::string>{"sub"});
        }
    }
}

TEST(KestrelCliTest, FilesWithoutPermissionHaveTheSameWordsInEveryCommand) {
    // Root passes every permission check: as root the commands run as nobody.
    const bool root = geteuid() == 0;
    if (root) test::require_tool("setpriv");
    const std::string as_user = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const std::string dir = test::temp_dir();
    // Everything nobody is to reach lies in this directory: the checkout may
    // sit in one that only root can enter.
    std::string program = kestrel();
    if (root) {
        chmod(dir.c_str(), 0777);
        program = dir + "/kestrel";
        std::filesystem::copy_file(kestrel(), program);
        chmod(program.c_str(), 0755);
    }
    test::write_file(dir + "/unreadable", "x");
    chmod((dir + "/unreadable").c_str(), 0);
    test::write_file(dir + "/read_only", "kept");
    chmod((dir + "/read_only").c_str(), 0444);
    std::filesystem::create_directory(dir + "/locked");
    chmod((dir + "/locked").c_str(), 0555);
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        const std::string good = dir + "/good_" + c.name;
        test::write_file(good, test::read_file(c.good_input));
        chmod(good.c_str(), 0644);
        for (const auto& [in, out, named] : {std::tuple{dir + "/unreadable", dir + "/out", dir + "/unreadable"},
                                             std::tuple{good, dir + "/read_only", dir + "/read_only"},
                                             std::tuple{good, dir + "/locked/out", dir + "/locked/out"}}) {
            EXPECT_EQ(test::run_command(as_user + program + c.line(in, out) + " 2>&1 >/dev/null; echo $?").out,
                      "kestrel: " + named + ": Permission denied\n1\n");
        }
        EXPECT_EQ(test::read_file(dir + "/read_only"), "kept");
        EXPECT_TRUE(std::filesystem::is_empty(dir + "/locked"));
    }
}

// A complete output replaces the file at the path, keeps its permissions,
// and where the path is a symbolic link, replaces the file it points to.
TEST(KestrelCliTest, AFinishedOutputReplacesTheFileThroughLinks) {
    const std::string dir = test::temp_dir();
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        test::write_file(dir + "/real", "old");
        chmod((dir + "/real").c_str(), 0640);
        std::filesystem::create_symlink(dir + "/real", dir + "/link");
        ASSERT_EQ(test::run_command(kestrel() + c.line(c.good_input, dir + "/link") + " 2>/dev/null").status, 0);
        EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link"));
        EXPECT_GT(test::read_file(dir + "/real").size(), 1000u);
        struct stat st {};
        ASSERT_EQ(stat((dir + "/real").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"link", "real"}));
        std::filesystem::remove(dir + "/link");
        std::filesystem::remove(dir + "/real");
    }
}

// Interrupted, a run leaves neither its temporary file nor a partial output,
// and the file that was at the path stays as it was.
TEST(KestrelCliTest, AnInterruptedRunLeavesNothingBehind) {
    const std::string dir = test::temp_dir();
    test::write_file(dir + "/out.y4m", "kept");
    // Enough pictures for a run of a good part of a second.
    std::vector<std::string> args = {kestrel(), "decode", "--idct", "4", "--threads", "1", "-o", dir + "/out.y4m"};
    for (int i = 0; i < 200; ++i) args.push_back(test::fixture("tiny.m2v"));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        // Until the temporary file is there and has pictures in it.
        const auto t0 = std::chrono::steady_clock::now();
        bool writing = false;
        while (!writing && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
            for (const auto& e : std::filesystem::directory_iterator(dir))
                if (e.path().filename() != "out.y4m" && e.file_size() > 0) writing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(writing);
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.y4m"});
        EXPECT_EQ(test::read_file(dir + "/out.y4m"), "kept");
    }
}

TEST(KestrelCliTest, HelpOfACommand) {
    for (const char* cmd : {"decode", "ac3dec"}) {
        SCOPED_TRACE(cmd);
        const auto asked = test::run_command(kestrel() + " help " + cmd);
        EXPECT_EQ(asked.status, 0);
        EXPECT_EQ(asked.out, test::run_command(kestrel() + " " + cmd + " --help").out);
        EXPECT_EQ(asked.out.rfind(std::string("Usage: kestrel ") + cmd + " ", 0), 0u);
    }
    EXPECT_EQ(test::run_command(kestrel() + " help").out.rfind("Usage: kestrel COMMAND", 0), 0u);
    EXPECT_EQ(test::run_command(kestrel() + " help frobnicate 2>&1; echo $?").out,
              "kestrel: frobnicate: unknown command (see 'kestrel help')\n2\n");
}

}  // namespace
