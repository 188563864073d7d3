/*
 * Raises DatabaseError from a session's records; checkCall looks at them only on FAIL, so messages
 * left by a successful call need a failOnRecords of their own.
 */
#include "session/connection/LibraryCalls.h"

#include "common/Error.h"
#include "session/library/DbMessages.h"

namespace qm {

void failOnRecords(DBPROCESS* dbproc) {
    const QString text = DbMessages::take(dbproc).errorText();
    if (!text.isEmpty()) {
        throw DatabaseError(text);
    }
}

void checkCall(RETCODE rc, DBPROCESS* dbproc, const char* call) {
    if (rc == FAIL) {
        failOnRecords(dbproc);
        throw DatabaseError(QStringLiteral("%1 failed").arg(QLatin1String(call)));
    }
}

}  // namespace qm
