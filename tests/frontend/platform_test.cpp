// The platform layer under the engine: cross-thread sends, the posted queue,
// the worker handle, the pause gate, the task pool, the registry stand-in,
// message boxes and putting a finished file in place.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frontend/window_test.h"
#include "platform/cpu.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/window.h"

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A window of its own class, whose procedure says on which thread it ran.
std::atomic<int> handled{0};
std::atomic<bool> handled_on_owner{true};
std::thread::id owner_id;

LRESULT probe_proc(HWND h, unsigned msg, WPARAM w, LPARAM l) {
    if (msg == WM_USER + 100) {
        if (std::this_thread::get_id() != owner_id) handled_on_owner = false;
        ++handled;
        return l * 2 + static_cast<LPARAM>(w);
    }
    return def_window_proc(h, msg, w, l);
}

class PlatformTest : public test::WindowTest {
protected:
    HWND make_probe_window() {
        handled = 0;
        handled_on_owner = true;
        owner_id = std::this_thread::get_id();
        WindowClass wc;
        wc.name = "KestrelProbe";
        wc.proc = probe_proc;
        register_class(wc);
        HWND h = create_window("KestrelProbe", "probe", 0, 0, 0, 10, 10, nullptr, 0);
        EXPECT_NE(h, nullptr);
        return h;
    }
};

TEST_F(PlatformTest, SendFromAnotherThreadIsHandledByTheOwnerOnlyWhileItPumps) {
    HWND h = make_probe_window();
    struct Pump {
        const char* what;
        bool use_peek;
    };
    for (const Pump pump : {Pump{"peek_message", true}, Pump{"wait_for_messages_or", false}}) {
        SCOPED_TRACE(pump.what);
        handled = 0;
        std::atomic<bool> sending{false};
        std::atomic<LRESULT> result{0};
        std::atomic<bool> returned{false};
        std::thread sender([&] {
            sending = true;
            result = send_message(h, WM_USER + 100, 1, 20);
            returned = true;
        });
        while (!sending) std::this_thread::yield();
        // Not pumping: the call cannot have been carried out. (A short look; a
        // fault shows up as a failure here, never as a hang.)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(handled, 0);
        EXPECT_FALSE(returned);

        const auto t0 = Clock::now();
        if (pump.use_peek) {
            while (!returned && seconds_since(t0) < 10) {
                Msg m;
                EXPECT_FALSE(peek_message(&m, nullptr, false));
                std::this_thread::yield();
            }
        } else {
            wait_for_messages_or([&] { return handled.load() > 0; }, 10000);
        }
        sender.join();
        EXPECT_EQ(handled, 1);
        EXPECT_TRUE(handled_on_owner);
        EXPECT_EQ(result, 41);
    }
    // On the owner's own thread the call is direct.
    EXPECT_EQ(send_message(h, WM_USER + 100, 2, 5), 12);
    destroy_window(h);
}

// An owner that waits in poll() learns of a message sent or posted to it, and
// of a wake-up, through its eventfd; nothing else writes it.
TEST_F(PlatformTest, WakeDescriptorTellsAnOwnerInPollOfItsMessages) {
    HWND h = make_probe_window();
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    set_message_wake_fd(fd);
    const auto readable = [fd](int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return false;
        std::uint64_t count = 0;
        return ::read(fd, &count, sizeof count) == sizeof count && count > 0;
    };
    EXPECT_FALSE(readable(20));
    std::atomic<LRESULT> result{0};
    std::thread sender([&] { result = send_message(h, WM_USER + 100, 1, 20); });
    EXPECT_TRUE(readable(10000));
    // Handled where the owner looks next.
    const auto t0 = Clock::now();
    while (result == 0 && seconds_since(t0) < 10) {
        peek_message(nullptr, nullptr, false);
        std::this_thread::yield();
    }
    sender.join();
    EXPECT_EQ(result, 41);
    std::thread poster([&] { post_message(h, WM_USER + 7, 0, 0); });
    poster.join();
    EXPECT_TRUE(readable(10000));
    wake_message_waiters();
    EXPECT_TRUE(readable(10000));
    EXPECT_FALSE(readable(20));
    set_message_wake_fd(-1);
    std::thread again([&] { post_message(h, WM_USER + 7, 0, 0); });
    again.join();
    EXPECT_FALSE(readable(20));
    ::close(fd);
    destroy_window(h);
}

// A group of calls carried over at once: it runs on the owner, only while the
// owner pumps, and the sends inside it are then direct. For a window that is
// gone it runs at once on the caller, where each call inside does nothing.
TEST_F(PlatformTest, GroupOfCallsRunsOnTheOwnerInOneHandOver) {
    HWND h = make_probe_window();
    std::atomic<bool> sending{false}, returned{false};
    std::atomic<LRESULT> sum{0};
    std::thread::id ran_on;
    std::thread sender([&] {
        sending = true;
        call_on_owner(h, [&] {
            ran_on = std::this_thread::get_id();
            sum = send_message(h, WM_USER + 100, 1, 1) + send_message(h, WM_USER + 100, 0, 10);
        });
        returned = true;
    });
    while (!sending) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(handled, 0);
    EXPECT_FALSE(returned);
    // Done once the group has run here: the sender may set `returned` only
    // after the pump has looked, and nothing would wake it again.
    wait_for_messages_or([&] { return handled.load() == 2; }, 10000);
    sender.join();
    EXPECT_EQ(ran_on, owner_id);
    EXPECT_EQ(handled, 2);
    EXPECT_TRUE(handled_on_owner);
    EXPECT_EQ(sum, 23);

    destroy_window(h);
    for (HWND gone : {h, static_cast<HWND>(nullptr)}) {
        bool ran_here = false;
        std::thread other([&] {
            call_on_owner(gone, [&] {
                ran_here = true;
                EXPECT_EQ(send_message(gone, WM_USER + 100, 1, 1), 0);
            });
        });
        other.join();  // no pumping needed
        EXPECT_TRUE(ran_here);
    }
    EXPECT_EQ(handled, 2);
}

// Calls not waited for run on the owner in the order they were made, before
// whatever the same thread sends after them; one made just before the
// owner's wait ends (by a thread that is done, say) is run by that wait.
TEST_F(PlatformTest, CallsNotWaitedForRunOnTheOwnerInTurn) {
    HWND h = make_probe_window();
    std::vector<int> order;  // touched on the owner only
    std::atomic<bool> queued{false};
    std::thread sender([&] {
        for (int i = 0; i < 3; ++i) call_on_owner_later(h, [&order, i] { order.push_back(i); });
        queued = true;
        call_on_owner(h, [&order] { order.push_back(100); });
        call_on_owner_later(h, [&order] { order.push_back(3); });
    });
    while (!queued) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(order.empty()) << "run only while the owner pumps";
    wait_for_messages_or([&] { return order.size() >= 4; }, 10000);
    sender.join();
    // The last call, made before the thread ended: a wait runs it.
    wait_for_messages_or([] { return true; }, 1000);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 100, 3}));

    // Made while the wait already looks at its condition: still run by it.
    wait_for_messages_or(
        [&] {
            std::thread late([&] { call_on_owner_later(h, [&order] { order.push_back(4); }); });
            late.join();
            return true;
        },
        1000);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 100, 3, 4}));

    // On the owner, or for a window that is gone, at once.
    call_on_owner_later(h, [&order] { order.push_back(5); });
    destroy_window(h);
    std::thread gone([&] { call_on_owner_later(h, [&order] { order.push_back(6); }); });
    gone.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 100, 3, 4, 5, 6}));
}

// Making pages present leaves what they hold alone, whatever the range's
// alignment and length (a part page at either end, or no whole page at all).
TEST_F(PlatformTest, PrefaultKeepsTheContents) {
    std::vector<std::uint8_t> block(3 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    const std::vector<std::uint8_t> before = block;
    const std::size_t ranges[][2] = {{0, block.size()}, {1, 12345}, {4095, 2}, {100, 0}, {8191, 1 << 20}};
    for (const auto& r : ranges) prefault(block.data() + r[0], r[1]);
    EXPECT_TRUE(block == before);
}

TEST_F(PlatformTest, PeekWithoutRemovalLeavesPostedMessagesQueued) {
    HWND h = make_probe_window();
    ASSERT_TRUE(post_message(h, WM_USER + 100, 3, 4));
    ASSERT_TRUE(post_message(h, WM_USER + 101, 5, 6));
    for (int i = 0; i < 3; ++i) {
        Msg m;
        ASSERT_TRUE(peek_message(&m, nullptr, false));
        EXPECT_EQ(m.hwnd, h);
        EXPECT_EQ(m.message, WM_USER + 100);
        EXPECT_EQ(m.wparam, 3u);
        EXPECT_EQ(m.lparam, 4);
    }
    EXPECT_EQ(handled, 0);  // peeking dispatches nothing
    // A wait that ends by its condition handles sent messages only.
    wait_for_messages_or([] { return true; }, 1000);
    Msg m;
    ASSERT_TRUE(peek_message(&m, h, true));
    EXPECT_EQ(m.message, WM_USER + 100);
    EXPECT_EQ(dispatch_message(m), 3 + 8);
    ASSERT_TRUE(peek_message(&m, h, true));
    EXPECT_EQ(m.message, WM_USER + 101);
    EXPECT_FALSE(peek_message(&m, nullptr, false));
    destroy_window(h);
    EXPECT_FALSE(post_message(h, WM_USER + 100, 0, 0));
}

TEST_F(PlatformTest, WaitingForTheWorkerLeavesPostedMessagesQueued) {
    ASSERT_TRUE(post_message(host.window, WM_USER + 200, 7, 8));
    open_set(test::fixture("tiny.m2v"));  // waits for the first run
    Msg m;
    ASSERT_TRUE(peek_message(&m, nullptr, true));
    EXPECT_EQ(m.message, WM_USER + 200);
    EXPECT_EQ(m.wparam, 7u);
}

TEST_F(PlatformTest, WaitOnANeverStartedHandleReturnsAtOnce) {
    WorkerThread never;
    EXPECT_FALSE(never.started());
    const auto t0 = Clock::now();
    ASSERT_TRUE(never.wait(5000));
    ASSERT_TRUE(never.wait(UINT_MAX));
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_TRUE(never.ended());
}

// Deep inside a call chain, as end_run is inside the decoder.
std::atomic<int> unwound{0};
std::atomic<bool> came_back{false};
struct CountsUnwind {
    ~CountsUnwind() { ++unwound; }
};
void descend(int depth) {
    CountsUnwind guard;
    if (depth > 0) {
        descend(depth - 1);
    } else if (depth == 0) {
        exit_current_thread();
    }
    came_back = true;  // reached only if the exit returned
}

TEST_F(PlatformTest, ExitCurrentThreadEndsTheThreadFromDeepInside) {
    WorkerThread t;
    for (int run = 0; run < 2; ++run) {  // the handle can be started again
        SCOPED_TRACE(run);
        unwound = 0;
        t.start([] {
            EXPECT_TRUE(on_worker_thread());
            descend(40);
        });
        EXPECT_TRUE(t.wait(UINT_MAX));
        EXPECT_TRUE(t.started());
        EXPECT_TRUE(t.ended());
        EXPECT_EQ(unwound, 41);
        EXPECT_FALSE(came_back);
    }
    EXPECT_FALSE(on_worker_thread());
}

std::atomic<bool> gate_passed{false};
PauseGate* test_gate = nullptr;

TEST_F(PlatformTest, PauseGateHoldsTheWorkerUntilResumed) {
    PauseGate gate;
    test_gate = &gate;
    WorkerThread t;

    // Open gate: passing does not block.
    gate_passed = false;
    t.start([] {
        test_gate->pass();
        gate_passed = true;
    });
    EXPECT_TRUE(t.wait(10000));
    EXPECT_TRUE(gate_passed);

    gate.suspend();
    EXPECT_TRUE(gate.suspended());
    gate_passed = false;
    t.start([] {
        test_gate->pass();
        gate_passed = true;
    });
    EXPECT_FALSE(t.wait(50));  // held
    EXPECT_FALSE(gate_passed);
    gate.resume();
    EXPECT_FALSE(gate.suspended());
    EXPECT_TRUE(t.wait(10000));
    EXPECT_TRUE(gate_passed);
    test_gate = nullptr;
}

// Every task of every run exactly once, on a slot the pool has, and
// finished when join returns: runs of many sizes one after the other, some
// joined at once, some after the caller has done other work (helpers that
// spun out and slept meanwhile), so that a helper late for one run can
// never take a task of the next.
TEST(PlatformTaskPool, RunsEveryTaskOnceAndIsDoneAtJoin) {
    static TaskPool& pool = *new TaskPool(8);
    const int threads = pool.threads();
    ASSERT_GE(threads, 1);
    ASSERT_LE(threads, 8);
    struct Run {
        std::vector<std::atomic<int>> seen;
        std::atomic<int> bad_slot{0};
        int slots;
        explicit Run(std::size_t n, int slots) : seen(n), slots(slots) {}
    };
    std::srand(7);
    for (int r = 0; r < 400; ++r) {
        const int tasks = r % 7 == 0 ? 1 : std::rand() % 40 + 1;
        Run run(static_cast<std::size_t>(tasks), threads);
        pool.start(
            tasks,
            [](void* data, int task, int slot) {
                auto& run = *static_cast<Run*>(data);
                if (slot < 0 || slot >= run.slots) run.bad_slot = 1;
                run.seen[static_cast<std::size_t>(task)].fetch_add(1);
            },
            &run);
        if (r % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r % 3 == 0 ? 2000 : 50));
        pool.join();
        for (int i = 0; i < tasks; ++i)
            ASSERT_EQ(run.seen[static_cast<std::size_t>(i)].load(), 1) << "run " << r << " task " << i;
        ASSERT_EQ(run.bad_slot.load(), 0);
    }
    pool.join();  // nothing in flight: returns at once
}

// A control group's CPU quota caps the cores: whole cores, rounded up, and
// no cap for "max" or a line that says nothing readable.
TEST(PlatformCores, QuotaAllowsItsWholeCoresRoundedUp) {
    EXPECT_EQ(platform::cores_of_quota("200000 100000\n"), 2);
    EXPECT_EQ(platform::cores_of_quota("150000 100000\n"), 2);
    EXPECT_EQ(platform::cores_of_quota("50000 100000\n"), 1);
    EXPECT_EQ(platform::cores_of_quota("max 100000\n"), INT_MAX);
    EXPECT_EQ(platform::cores_of_quota(""), INT_MAX);
    EXPECT_EQ(platform::cores_of_quota("0 100000"), INT_MAX);
    EXPECT_GE(platform::usable_cores(), 1);
}

TEST_F(PlatformTest, RegistryCreatesNoFileUntilAValueIsWritten) {
    const std::string dir = test::temp_dir();
    const std::string file = dir + "/config/kestrelmfc/registry";
    std::string saved;
    const char* old = std::getenv("KESTREL_REGISTRY");
    if (old) saved = old;
    setenv("KESTREL_REGISTRY", file.c_str(), 1);

    EXPECT_EQ(registry_file(), file);
    EXPECT_TRUE(registry_open_key("Software\\VFPlugin"));
    EXPECT_EQ(registry_get_string("Software\\VFPlugin", "KestrelMFC"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir + "/config"));

    EXPECT_TRUE(registry_set_string("Software\\VFPlugin", "KestrelMFC", "/opt/plug/KestrelMFCzq.vfp"));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(registry_set_string("Software\\Other", "KestrelMFC", "other"));
    EXPECT_TRUE(registry_set_string("Software\\VFPlugin", "KestrelMFC", "/new/KestrelMFCzq.vfp"));
    EXPECT_EQ(registry_get_string("Software\\VFPlugin", "KestrelMFC"), "/new/KestrelMFCzq.vfp");
    EXPECT_EQ(registry_get_string("Software\\Other", "KestrelMFC"), "other");
    // A value that would split its record is refused and leaves the old one.
    EXPECT_FALSE(registry_set_string("Software\\VFPlugin", "KestrelMFC", "a\nb=c"));
    EXPECT_EQ(registry_get_string("Software\\VFPlugin", "KestrelMFC"), "/new/KestrelMFCzq.vfp");

    if (old) setenv("KESTREL_REGISTRY", saved.c_str(), 1);
    else unsetenv("KESTREL_REGISTRY");
}

TEST_F(PlatformTest, MessageBoxesAreRecordedFromAnyThread) {
    clear_recorded_message_boxes();
    EXPECT_EQ(
        message_box(host.window, "Not implemented in this version. See readme file.", nullptr, MB_OK | MB_ICONERROR),
        IDOK);
    std::thread other([] { message_box(nullptr, "from the worker", "Caption", MB_SYSTEMMODAL); });
    other.join();
    const auto boxes = recorded_message_boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Not implemented in this version. See readme file.");
    EXPECT_EQ(boxes[0].caption, "Error");  // the default caption
    EXPECT_EQ(boxes[0].flags, MB_OK | MB_ICONERROR);
    EXPECT_EQ(boxes[1].text, "from the worker");
    EXPECT_EQ(boxes[1].caption, "Caption");
    EXPECT_EQ(boxes[1].flags, MB_SYSTEMMODAL);
    clear_recorded_message_boxes();
    EXPECT_TRUE(recorded_message_boxes().empty());
}

TEST(PlatformCpu, Avx2NeedsTheSystemToSaveTheWideRegisters) {
    // An AVX2 processor under a system (or hypervisor) that does not enable
    // the 256-bit state would fault on the first AVX2 instruction.
    const std::uint32_t osxsave = 1u << 27, avx = 1u << 28, avx2 = 1u << 5;
    struct Case {
        std::uint32_t ecx, ebx;
        std::uint64_t xcr0;
        bool usable;
    } cases[] = {
        {osxsave | avx, avx2, 0x7, true},  {osxsave | avx, avx2, 0xe7, true},
        {osxsave | avx, 0, 0x7, false},    {osxsave | avx, avx2, 0x3, false},  // SSE state only
        {osxsave | avx, avx2, 0x5, false},                                     // AVX state without SSE state
        {avx, avx2, 0x7, false},                                               // no OSXSAVE: XCR0 cannot be read
        {osxsave, avx2, 0x7, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(avx2_usable(c.ecx, c.ebx, c.xcr0), c.usable) << std::hex << c.ecx << " " << c.ebx << " " << c.xcr0;
}

}  // namespace

namespace {

// A finished file takes the place of what was at the target: a file, nothing,
// a link (replaced, not followed); a directory stays and the file with it.
TEST(PlatformFiles, AFinishedFileTakesTheTargetsPlace) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        bool ok;
        const char* left_at_target;  // what the target reads afterwards
    } cases[] = {{"file", true, "new"}, {"nothing", true, "new"}, {"link", true, "new"}, {"directory", false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = test::temp_dir(), from = dir + "/.t.tmp", to = dir + "/t.bmp", other = dir + "/other";
        test::write_file(from, "new");
        test::write_file(other, "other");
        if (std::string(c.what) == "file") test::write_file(to, "old old old");
        if (std::string(c.what) == "link") fs::create_symlink(other, to);
        if (std::string(c.what) == "directory") fs::create_directory(to);
        EXPECT_EQ(platform::replace_file(from.c_str(), to.c_str()), c.ok);
        if (c.ok) {
            EXPECT_EQ(test::read_file(to), c.left_at_target);
            EXPECT_FALSE(fs::is_symlink(to));
            EXPECT_FALSE(fs::exists(from)) << "the old file or the temporary one is left";
        } else {
            EXPECT_TRUE(fs::is_directory(to));
            EXPECT_EQ(test::read_file(from), "new");
        }
        EXPECT_EQ(test::read_file(other), "other") << "a link's target is never written";
    }
}

}  // namespace
