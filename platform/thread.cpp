#include "platform/thread.h"

#include <chrono>
#include <climits>

#include "platform/window.h"

namespace platform {

namespace {

// Thrown by exit_current_thread and caught only at the top of the thread.
struct ThreadExit {};

thread_local bool t_is_worker = false;

}  // namespace

WorkerThread::~WorkerThread() {
    if (thread_.joinable()) {
        if (ended()) thread_.join();
        else thread_.detach();
    }
}

void WorkerThread::start(void (*fn)()) {
    if (thread_.joinable()) thread_.join();
    ended_.store(false, std::memory_order_release);
    started_ = true;
    thread_ = std::thread([this, fn] {
        t_is_worker = true;
        try {
            fn();
        } catch (const ThreadExit&) {
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_.store(true, std::memory_order_release);
        }
        cv_.notify_all();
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
    holding_ = true;
    wake_message_waiters();
    cv_.wait(lock, [this] { return !suspended_.load(); });
    holding_ = false;
}

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform
