#include "execution/FailedBatch.h"

#include "common/Error.h"
#include "common/RunLog.h"
#include "execution/PatchRunObserver.h"

namespace qm {

void FailedBatch::operator()(const ScriptRunner& processor, int statementIndex, const Error& e,
                             ErrorAction& errorHandleAction) {
    ++m_errorCount;
    m_log.AddLog(QString::fromUtf8(processor.batchText(statementIndex)));
    m_log.AddLog(e.text());
    if (m_observer != nullptr) {
        m_observer->batchFailed(statementIndex, e.text());
    }
    errorHandleAction = ErrorAction::eaSkip;
}

}  // namespace qm
