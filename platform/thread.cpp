/*
 * Runs a function on a worker thread whose end others can wait for, holds threads at a pause gate,
 * works out how many cores may be used, and shares numbered tasks between a caller and its
 * helpers. A run of tasks is published under the pool's mutex, then claimed task by task through
 * one atomic word that both helpers and caller advance. The caller works too, inside join(), and
 * returns once the count of unfinished tasks is zero. Worker ends and pauses also wake threads
 * waiting in the window code's message loops.
 */
#include "platform/thread.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "platform/window.h"

namespace platform {

namespace {

// Thrown by exit_current_thread and caught only at the top of the thread.
struct ThreadExit {};

thread_local bool t_is_worker = false;

}  // namespace

WorkerThread::~WorkerThread() {
    // Destroying a std::thread that is still joinable terminates the program, so it is joined or
    // detached first. Once ended() is true, the join waits only for the thread's last
    // notifications.
    if (thread_.joinable()) {
        if (ended()) thread_.join();
        else thread_.detach();
    }
}

void WorkerThread::start(void (*fn)()) {
    if (thread_.joinable()) thread_.join();
    // Cleared before the thread exists, so a wait() right after start() cannot take the previous
    // run's end for this one's.
    ended_.store(false, std::memory_order_release);
    started_ = true;
    thread_ = std::thread([this, fn] {
        t_is_worker = true;
        try {
            fn();
        } catch (const ThreadExit&) {
        }
        {
            // Set under the mutex, so the change cannot fall between a waiter's check and its
            // sleep, where the notification would be lost.
            std::lock_guard<std::mutex> lock(mutex_);
            ended_.store(true, std::memory_order_release);
        }
        cv_.notify_all();
        // A thread in wait_for_messages_or() sleeps on its queue's condition variable, not on cv_,
        // and has to be woken separately.
        wake_message_waiters();
    });
}

bool WorkerThread::wait(unsigned timeout_ms) {
    if (ended()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeout_ms == UINT_MAX) {
        cv_.wait(lock, [this] { return ended(); });
        return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return ended(); });
}

void exit_current_thread() { throw ThreadExit{}; }

bool on_worker_thread() { return t_is_worker; }

void PauseGate::suspend() {
    std::lock_guard<std::mutex> lock(mutex_);
    suspended_ = true;
}

void PauseGate::resume() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        suspended_ = false;
    }
    cv_.notify_all();
}

void PauseGate::pass() {
    if (!suspended_.load()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // Set before the wake, so a woken thread that asks holding() sees true. The wake takes the
    // window registry's mutex while mutex_ is held, so nobody may take the two in the opposite
    // order.
    holding_ = true;
    wake_message_waiters();
    cv_.wait(lock, [this] { return !suspended_.load(); });
    holding_ = false;
}

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int cores_of_quota(const char* text) {
    long long quota = 0, period = 0;
    if (std::sscanf(text, "%lld %lld", &quota, &period) != 2 || quota <= 0 || period <= 0) return INT_MAX;
    // Rounds up: "150000 100000" gives 249999 / 100000 = 2 cores. "max 100000" already failed the
    // scan above.
    const long long cores = (quota + period - 1) / period;
    return cores < INT_MAX ? static_cast<int>(cores) : INT_MAX;
}

namespace {

#if defined(__linux__)
// The smallest CPU quota of the process's control group and those above it
// (cgroup v2; "max" or none: no limit).
int quota_cores() {
    std::FILE* f = std::fopen("/proc/self/cgroup", "r");
    if (!f) return INT_MAX;
    char line[4096];
    std::string group;
    while (std::fgets(line, sizeof line, f)) {
        if (line[0] == '0' && line[1] == ':' && line[2] == ':') {
            group = line + 3;
            while (!group.empty() && (group.back() == '\n' || group.back() == '/')) group.pop_back();
            break;
        }
    }
    std::fclose(f);
    int cores = INT_MAX;
    // Walks towards the root: "/a/b", then "/a", then the empty name, where rfind() finds no slash
    // and the loop ends. A limit on a parent group binds its children too, hence the minimum.
    for (bool more = group.rfind("/", 0) == 0 || group.empty(); more;) {
        std::FILE* q = std::fopen(("/sys/fs/cgroup" + group + "/cpu.max").c_str(), "r");
        if (q) {
            if (std::fgets(line, sizeof line, q)) cores = std::min(cores, cores_of_quota(line));
            std::fclose(q);
        }
        const std::size_t slash = group.rfind('/');
        more = slash != std::string::npos;
        if (more) group.resize(slash);
    }
    return cores;
}
#endif

}  // namespace

int usable_cores() {
    int n = 0;
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
#endif
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    if (n <= 0) n = 1;
#if defined(__linux__)
    n = std::min(n, quota_cores());
#endif
    return n;
}

TaskPool::TaskPool(int max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

int TaskPool::threads() {
    start_helpers();
    return helpers_ + 1;
}

void TaskPool::start_helpers() {
    if (helpers_ >= 0) return;
    const int cores = usable_cores();
    helpers_ = (cores < max_threads_ ? cores : max_threads_) - 1;
    if (helpers_ < 0) helpers_ = 0;
    // Slots begin at 1 because slot 0 is the caller's.
    for (int slot = 1; slot <= helpers_; ++slot) std::thread([this, slot] { helper_main(slot); }).detach();
}

// A failed exchange reloads c, so both checks are repeated on the new value. For generation 3 with
// task 5 next the word is 0x0000000300000005; adding one moves only the task number, which stops
// at tasks and so cannot carry into the generation.
int TaskPool::take(std::uint32_t generation, int tasks) {
    std::uint64_t c = claim_.load(std::memory_order_relaxed);
    for (;;) {
        if (static_cast<std::uint32_t>(c >> 32) != generation ||
            static_cast<std::uint32_t>(c) >= static_cast<std::uint32_t>(tasks))
            return -1;
        if (claim_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            return static_cast<int>(static_cast<std::uint32_t>(c));
    }
}

void TaskPool::finished_one() {
    // The old value 1 means this was the last task. Taking the mutex before notifying keeps the
    // signal from slipping in between join()'s check and its sleep.
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_cv_.notify_one();
    }
}

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a thread spins before it sleeps: longer than the usual gap
// between two runs, short enough that an idle pool soon costs nothing.
constexpr auto SPIN = std::chrono::microseconds(100);

// May return with done() still false once SPIN has passed, so callers check again under the mutex.
// The clock is read only every 64th round.
template <class Done>
void spin_until(Done done) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; !done(); ++i) {
        cpu_relax();
        if ((i & 63) == 63 && std::chrono::steady_clock::now() - start > SPIN) return;
    }
}

}  // namespace

void TaskPool::start(int tasks, Task fn, void* data) {
    join();
    if (tasks <= 0) return;
    if (tasks > 1) start_helpers();
    if (tasks == 1 || helpers_ == 0) {
        for (int i = 0; i < tasks; ++i) fn(data, i, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        fn_ = fn;
        data_ = data;
        tasks_ = tasks;
        remaining_.store(tasks, std::memory_order_relaxed);
        claim_.store(std::uint64_t{generation_} << 32, std::memory_order_release);
        published_.store(generation_, std::memory_order_release);
    }
    in_flight_ = true;
    // A helper counts itself in under the mutex after finding nothing new, so either it saw this
    // run or its count is visible here.
    if (sleepers_.load() > 0) work_cv_.notify_all();
}

void TaskPool::join() {
    if (!in_flight_) return;
    in_flight_ = false;
    // The run's fields are the caller's own writes: no lock needed to read them.
    for (int i; (i = take(generation_, tasks_)) >= 0;) {
        fn_(data_, i, 0);
        remaining_.fetch_sub(1, std::memory_order_acq_rel);
    }
    spin_until([this] { return remaining_.load(std::memory_order_acquire) == 0; });
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [this] { return remaining_.load(std::memory_order_acquire) == 0; });
}

void TaskPool::helper_main(int slot) {
    std::uint32_t seen = 0;
    for (;;) {
        spin_until([&] { return published_.load(std::memory_order_acquire) != seen; });
        Task fn;
        void* data;
        int tasks;
        {
            // The spin may have timed out, so published_ is checked again. Generation and fields
            // are copied under one lock and therefore belong to the same run.
            std::unique_lock<std::mutex> lock(mutex_);
            if (published_.load() == seen) {
                sleepers_.fetch_add(1);
                work_cv_.wait(lock, [&] { return published_.load() != seen; });
                sleepers_.fetch_sub(1);
            }
            seen = generation_;
            fn = fn_;
            data = data_;
            tasks = tasks_;
        }
        for (int i; (i = take(seen, tasks)) >= 0;) {
            fn(data, i, slot);
            finished_one();
        }
    }
}

}  // namespace platform
