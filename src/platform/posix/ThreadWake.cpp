#include "platform/ThreadWake.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>

namespace qm::platform {

namespace {

// SIGURG is ignored by default and sent by the system only for out-of-band data on a socket that
// asked for it. Its handler does nothing, and is installed without SA_RESTART, so the signal
// only ends the thread's poll with EINTR.
void nothing(int) {}

void installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = nothing;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGURG, &action, nullptr);
    });
}

}  // namespace

struct ThreadWake::Thread {
    pthread_t id;
};

ThreadWake::ThreadWake() : m_thread(std::make_unique<Thread>(Thread{pthread_self()})) {
    installHandler();
}

ThreadWake::~ThreadWake() = default;

void ThreadWake::wake() const {
    pthread_kill(m_thread->id, SIGURG);
}

}  // namespace qm::platform
