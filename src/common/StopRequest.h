#pragma once

#include <atomic>

namespace qm {

// A request to stop the patch run, made by a signal or by closing the window. Its members are
// lock-free atomics, so a signal handler may call them.
class StopRequest {
public:
    enum class Answer {
        Stopping,  // the run was asked to stop; it cancels its batch and ends as after an error
        EndNow,    // no run to stop (not started yet, already stopping or over): end at once
        Finished,  // the run has finished: nothing to stop, the run's own outcome stands
    };

    // A signal or a close arrived. Only the first one during a run asks it to stop.
    Answer ask() noexcept;
    bool requested() const noexcept { return m_state.load() == Requested; }
    // Whether a run got as far as running scripts, so that ending now means it stopped.
    bool runStarted() const noexcept { return m_state.load() != Idle; }

    // Set by the run from the moment it runs scripts to its end.
    void setUnderway(bool underway) noexcept;
    // Set by a run that has recorded its version and is writing its end (FIM!, the log, the
    // logout): a later signal or close changes nothing of its outcome.
    void setFinished() noexcept { m_state.store(Finished); }

private:
    enum State : int { Idle, Underway, Requested, Over, Finished };
    std::atomic<int> m_state{Idle};
};

// Marks a run under way for its lifetime.
class RunUnderway {
public:
    explicit RunUnderway(StopRequest& stop) : m_stop(stop) { m_stop.setUnderway(true); }
    ~RunUnderway() { m_stop.setUnderway(false); }
    RunUnderway(const RunUnderway&) = delete;
    RunUnderway& operator=(const RunUnderway&) = delete;

private:
    StopRequest& m_stop;
};

}  // namespace qm
