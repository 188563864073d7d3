#pragma once

#include <cstdint>

#include "runner/ScriptRunner.h"

namespace qm {

class Error;
class PatchRunObserver;
class RunLog;

// A batch of a patch run's script failed: it is counted, its text and the server's error go
// into the log, the observer is told, and the script goes on with its next batch.
class FailedBatch {
public:
    FailedBatch(RunLog& log, int32_t& errorCount, PatchRunObserver* observer)
        : m_log(log), m_errorCount(errorCount), m_observer(observer) {}

    void operator()(const ScriptRunner& processor, int statementIndex, const Error& e,
                    ErrorAction& errorHandleAction);

private:
    RunLog& m_log;
    int32_t& m_errorCount;
    PatchRunObserver* m_observer;
};

}  // namespace qm
