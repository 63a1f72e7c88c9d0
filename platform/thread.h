// The worker thread handle: started per run, waited on with a timeout, and
// asked whether it has ended. A run ends itself from deep inside the decoder
// through exit_current_thread(), which unwinds to the top of the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform {

class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread();

    // Starts fn on a new thread; a previous thread must have ended.
    void start(void (*fn)());
    // True once the thread has ended; waits up to timeout_ms for it. A handle
    // that never started reports ended at once.
    bool wait(unsigned timeout_ms);
    bool started() const { return started_.load(); }
    bool ended() const { return ended_.load(std::memory_order_acquire); }

private:
    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> ended_{true};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Ends the calling worker thread. Only valid on a thread started by WorkerThread.
[[noreturn]] void exit_current_thread();
// True on a thread started by WorkerThread.
bool on_worker_thread();

// Suspend and resume, as a gate the worker passes at every picture.
class PauseGate {
public:
    void suspend();
    void resume();
    // Blocks while suspended.
    void pass();
    bool suspended() const { return suspended_.load(); }
    // True while a thread is held at the gate.
    bool holding() const { return holding_.load(); }

private:
    std::atomic<bool> suspended_{false};
    std::atomic<bool> holding_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
};

void sleep_ms(unsigned ms);

// The cores this process may run on: two threads on one core would only
// take turns. Those of its affinity mask, no more than its control group's
// CPU quota allows.
int usable_cores();
// The whole cores a CPU quota in cgroup v2's cpu.max form ("QUOTA PERIOD",
// microseconds) allows, rounded up; INT_MAX for "max" or what cannot be read.
int cores_of_quota(const char* text);

// Work split into independent tasks, run side by side: a run calls
// fn(data, task, slot) for every task in [0, tasks) on the pool's helpers
// (slots 1 .. helpers) and, in join(), the calling thread (slot 0). start()
// hands a run to the helpers and returns at once; join() takes the tasks
// still untaken and returns once all have ended; run() is both. One run at a
// time, started and joined by one thread; without helpers start() runs
// every task before it returns. The helpers start with the first run that
// has more than one task; between runs each spins a little before it sleeps,
// since runs of a millisecond follow each other closely and a sleeping
// thread takes long to wake. A pool is meant to live as long as the process
// (make it with new and keep it), so that helpers still waiting at exit find
// it whole.
class TaskPool {
public:
    using Task = void (*)(void* data, int task, int slot);
    // At most max_threads threads in all, the caller's included, and never
    // more than the cores the process may use.
    explicit TaskPool(int max_threads);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    // The threads a run may use, the caller's included (>= 1).
    int threads();
    void start(int tasks, Task fn, void* data);
    void join();
    void run(int tasks, Task fn, void* data) {
        start(tasks, fn, data);
        join();
    }

private:
    void start_helpers();
    void helper_main(int slot);
    // The next task of run `generation`, or -1 once none is left.
    int take(std::uint32_t generation, int tasks);
    void finished_one();

    int max_threads_;
    int helpers_ = -1;        // -1 until the first run asks
    bool in_flight_ = false;  // started and not yet joined; the caller's own
    // The run, written under mutex_.
    std::mutex mutex_;
    std::condition_variable work_cv_, done_cv_;
    std::uint32_t generation_ = 0;
    Task fn_ = nullptr;
    void* data_ = nullptr;
    int tasks_ = 0;
    std::atomic<std::uint32_t> published_{0};  // generation_, for the spinning helpers
    // The run's generation above, its next task below: a helper that read an
    // earlier run cannot take a task of this one.
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<int> remaining_{0};  // tasks of the run not yet ended
    std::atomic<int> sleepers_{0};
};

}  // namespace platform
