#pragma once

#include "session/library/DbApi.h"

namespace qm {

// Examines the records of `dbproc` (and of no connection) and fails with them when there are any.
void failOnRecords(DBPROCESS* dbproc);

// A call the library refused: fails with the records, or with the call's name when there are none.
void checkCall(RETCODE rc, DBPROCESS* dbproc, const char* call);

}  // namespace qm
