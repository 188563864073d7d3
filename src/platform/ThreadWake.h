#pragma once

#include <memory>

namespace qm::platform {

// Cuts short the wait for the network that a thread is in, so the client library on that thread
// runs its interrupt check at once instead of after its next second of silence. Where the system
// cannot, nothing happens and the check comes with that second.
class ThreadWake {
public:
    // The calling thread.
    ThreadWake();
    ~ThreadWake();
    ThreadWake(const ThreadWake&) = delete;
    ThreadWake& operator=(const ThreadWake&) = delete;

    // From any thread; harmless when the thread is not waiting.
    void wake() const;

private:
    struct Thread;
    std::unique_ptr<Thread> m_thread;
};

}  // namespace qm::platform
