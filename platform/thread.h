// The worker thread handle: started per run, waited on with a timeout, and
// asked whether it has ended. A run ends itself from deep inside the decoder
// through exit_current_thread(), which unwinds to the top of the thread.
#pragma once

#include <atomic>
#include <condition_variable>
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

}  // namespace platform
