/*
 * Hands blocking calls one at a time to a worker thread and carries their exceptions back. The
 * first run starts the worker, which serves later calls until the destructor stops and joins it.
 * Both threads touch the shared call, failure and flags only under m_mutex.
 */
#include "session/library/LibraryThread.h"

namespace qm {

LibraryThread::~LibraryThread() {
    if (!m_thread.joinable()) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void LibraryThread::start() {
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { loop(); });
    }
}

void LibraryThread::run(const std::function<void()>& call, const std::function<void()>& idle) {
    start();
    std::unique_lock lock(m_mutex);
    // A pointer is enough: run stays until the call has ended, so the function outlives its use.
    m_call = &call;
    m_failure = nullptr;
    m_finished = false;
    m_wake.notify_one();
    // The call must have ended before this returns, whatever the idle function does.
    std::exception_ptr idleFailure;
    auto runIdle = [&] {
        try {
            idle();
        } catch (...) {
            idleFailure = std::current_exception();
        }
    };
    while (!m_done.wait_for(lock, IdleInterval, [this] { return m_finished; })) {
        // Released so that the worker can post its result while idle runs.
        lock.unlock();
        runIdle();
        lock.lock();
    }
    const std::exception_ptr failure = m_failure;
    m_failure = nullptr;
    lock.unlock();
    runIdle();
    // The call's exception wins over idle's, of which only the last is kept.
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (idleFailure) {
        std::rethrow_exception(idleFailure);
    }
}

void LibraryThread::loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || m_call != nullptr; });
        // No call here means stopping; a pending one would run first.
        if (m_call == nullptr) {
            return;
        }
        const std::function<void()>* call = m_call;
        m_call = nullptr;
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*call)();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        m_failure = failure;
        m_finished = true;
        m_done.notify_one();
    }
}

}  // namespace qm
