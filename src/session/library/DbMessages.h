#pragma once

#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <vector>

#include "session/library/DbHandle.h"

namespace qm {

// What the client library's error handler received.
struct DbErrorRecord {
    DBPROCESS* dbproc = nullptr;
    int severity = 0;
    int dberr = 0;
    int oserr = 0;
    QString dberrstr;
    QString oserrstr;
};

// What the client library's message handler received (a server message).
struct DbMessageRecord {
    DBPROCESS* dbproc = nullptr;
    int32_t msgno = 0;
    int msgstate = 0;
    int severity = 0;
    QString msgtext;
    QString srvname;
    QString procname;
    int line = 0;
};

// The records of one examination, in arrival order.
struct DbRecords {
    std::vector<DbErrorRecord> errors;
    std::vector<DbMessageRecord> messages;

    bool empty() const { return errors.empty() && messages.empty(); }
    // The database error text: client errors, OS errors and server messages of severity > 1
    // (5701, the database context change, left out), joined by CR LF.
    QString errorText() const;
};

// The newest informational message of a session (a PRINT, a RAISERROR of severity 10 or less),
// numbered so that a reader tells a new one from the one it saw last; serial 0: none yet.
struct LiveMessage {
    quint64 serial = 0;
    QString text;
};

// The two process-wide record lists the handlers fill, under one lock. Records of a session
// that is not (or no longer) open count as records for no connection.
class DbMessages {
public:
    // The handlers installed in the client library.
    static int errorHandler(DBPROCESS* dbproc, int severity, int dberr, int oserr, char* dberrstr,
                            char* oserrstr);
    static int messageHandler(DBPROCESS* dbproc, int32_t msgno, int msgstate, int severity,
                              char* msgtext, char* srvname, char* procname, int line);

    // Takes and removes the records of `dbproc` and those for no connection; leaves the
    // records of other open sessions in place.
    static DbRecords take(DBPROCESS* dbproc);
    // Whether the client library reported error `dberr` for `dbproc`, leaving the records.
    static bool holds(DBPROCESS* dbproc, int dberr);

    // The newest informational message of `dbproc`, as the handler received it: while a batch
    // runs, before its records are taken.
    static LiveMessage latestInformation(DBPROCESS* dbproc);

    // Open sessions, so that records of closed or failed ones are not kept forever.
    static void registerSession(DBPROCESS* dbproc);
    static void unregisterSession(DBPROCESS* dbproc);
};

}  // namespace qm
