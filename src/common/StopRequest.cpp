#include "common/StopRequest.h"

namespace qm {

StopRequest::Answer StopRequest::ask() noexcept {
    int underway = Underway;
    if (m_state.compare_exchange_strong(underway, Requested)) {
        return Answer::Stopping;
    }
    return m_state.load() == Finished ? Answer::Finished : Answer::EndNow;
}

void StopRequest::setUnderway(bool underway) noexcept {
    if (underway) {
        m_state.store(Underway);
        return;
    }
    // A request made during the run stays visible to whoever reports its end.
    int running = Underway;
    m_state.compare_exchange_strong(running, Over);
}

}  // namespace qm
