#pragma once

#include <chrono>
#include <optional>

#include "common/StopRequest.h"

namespace qm {

// What cancels a script batch at the server while it runs: the run's stop request and the
// batch time-out.
class BatchWatch {
public:
    enum class Cancel { None, Stop, Timeout };

    // No time-out when `limit` is 0; no stop request when `stop` is null.
    BatchWatch(const StopRequest* stop, std::chrono::seconds limit) : m_stop(stop), m_limit(limit) {
        if (limit.count() > 0) {
            m_deadline = std::chrono::steady_clock::now() + limit;
        }
    }

    bool active() const { return m_stop != nullptr || m_deadline.has_value(); }
    std::chrono::seconds limit() const { return m_limit; }

    Cancel due() const {
        if (m_stop != nullptr && m_stop->requested()) {
            return Cancel::Stop;
        }
        if (m_deadline && std::chrono::steady_clock::now() >= *m_deadline) {
            return Cancel::Timeout;
        }
        return Cancel::None;
    }

private:
    const StopRequest* m_stop;
    std::chrono::seconds m_limit;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
};

}  // namespace qm
