#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace qm {

// A thread of its own for the client library's blocking calls. The calling thread hands a call
// over and waits for it, waking every few milliseconds to run an idle function (the window
// repaints there), so the library is still used by one thread at a time.
class LibraryThread {
public:
    static constexpr std::chrono::milliseconds IdleInterval{10};

    LibraryThread() = default;
    ~LibraryThread();
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;

    // Runs `call` on the library thread and returns when it has ended, rethrowing what it threw.
    // `idle` runs on the calling thread every IdleInterval while the call lasts, and once after;
    // what it throws is rethrown once the call has ended.
    void run(const std::function<void()>& call, const std::function<void()>& idle);

private:
    void start();
    void loop();

    std::mutex m_mutex;
    std::condition_variable m_wake;  // a call or the end for the library thread
    std::condition_variable m_done;  // the call has ended
    const std::function<void()>* m_call = nullptr;
    std::exception_ptr m_failure;
    bool m_finished = false;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace qm
