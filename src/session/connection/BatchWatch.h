#pragma once

#include <chrono>
#include <optional>

#include "common/StopRequest.h"

namespace qm {

// What ends a batch early while it runs: the run's stop request and the batch time-out, which
// cancel it at the server, and the reply bound, past which a server that has not answered is
// taken as gone.
class BatchWatch {
public:
    enum class Cancel { None, Stop, Timeout, Silent };

    // No time-out when `limit` is 0; no stop request when `stop` is null; no reply bound when
    // `replyBound` is 0.
    BatchWatch(const StopRequest* stop, std::chrono::seconds limit,
               std::chrono::milliseconds replyBound = std::chrono::milliseconds(0))
        : m_stop(stop), m_limit(limit), m_replyBound(replyBound) {
        const auto now = std::chrono::steady_clock::now();
        if (limit.count() > 0) {
            m_deadline = now + limit;
        }
        if (replyBound.count() > 0) {
            m_silentAfter = now + replyBound;
        }
    }

    bool active() const {
        return m_stop != nullptr || m_deadline.has_value() || m_silentAfter.has_value();
    }
    // Whether it may ask for the batch's cancel at the server (an attention), not only drop it.
    bool cancels() const { return m_stop != nullptr || m_deadline.has_value(); }
    std::chrono::seconds limit() const { return m_limit; }
    std::chrono::milliseconds replyBound() const { return m_replyBound; }

    Cancel due() const {
        if (m_stop != nullptr && m_stop->requested()) {
            return Cancel::Stop;
        }
        const auto now = std::chrono::steady_clock::now();
        if (m_deadline && now >= *m_deadline) {
            return Cancel::Timeout;
        }
        if (m_silentAfter && now >= *m_silentAfter) {
            return Cancel::Silent;
        }
        return Cancel::None;
    }

private:
    const StopRequest* m_stop;
    std::chrono::seconds m_limit;
    std::chrono::milliseconds m_replyBound;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    std::optional<std::chrono::steady_clock::time_point> m_silentAfter;
};

}  // namespace qm
