#include "platform/ThreadWake.h"

namespace qm::platform {

// A socket wait on Windows is not cut short from another thread: the check comes within its
// second.
struct ThreadWake::Thread {};

ThreadWake::ThreadWake() = default;

ThreadWake::~ThreadWake() = default;

void ThreadWake::wake() const {}

}  // namespace qm::platform
