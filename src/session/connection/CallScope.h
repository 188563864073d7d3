#pragma once

#include "common/Error.h"

namespace qm {

// Marks the connection in use for a call; a second call meanwhile (from the idle hook) fails.
class CallScope {
public:
    explicit CallScope(bool& inCall) : m_inCall(inCall) {
        if (m_inCall) {
            throw DatabaseError(QStringLiteral("The connection is busy with another statement"));
        }
        m_inCall = true;
    }
    ~CallScope() { m_inCall = false; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    bool& m_inCall;
};

}  // namespace qm
