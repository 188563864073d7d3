/*
 * Collects what the client library reports through its callbacks and hands it to the code that
 * runs the sessions. The handlers copy each report into a process-wide store, and take() later
 * moves out the ones that concern a session. Registration decides to whom a record belongs: one
 * whose session is not registered goes to whichever caller takes next. Progress messages are also
 * kept apart, so they can be read without removing anything.
 */
#include "session/library/DbMessages.h"

#include <QStringList>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <sybdb.h>

namespace qm {

namespace {

// The one lock over both lists and the set of open sessions.
struct Store {
    std::mutex mutex;
    std::vector<DbErrorRecord> errors;
    std::vector<DbMessageRecord> messages;
    std::set<DBPROCESS*> openSessions;
    // Has entries for registered sessions only; unregisterSession() removes them.
    std::map<DBPROCESS*, LiveMessage> latest;
    // Shared by all sessions, so the numbers one session sees rise but may skip: 1 and 3 when
    // another session got 2.
    quint64 serial = 0;
};

// The session's context changes (database, language, character set) tell nothing of a
// script's progress.
bool isProgress(int32_t msgno, int severity) {
    constexpr int32_t DatabaseChanged = 5701, LanguageChanged = 5703, CharsetChanged = 5704;
    return severity <= 10 && msgno != DatabaseChanged && msgno != LanguageChanged &&
           msgno != CharsetChanged;
}

Store& store() {
    static Store s;
    return s;
}

// Makes an own copy of the library's string; null gives a null QString.
QString text(const char* s) {
    return s ? QString::fromUtf8(s) : QString();
}

// Moves the records that belong to `dbproc` (or to no open session) from `from` to the result.
template <typename Record>
std::vector<Record> extract(std::vector<Record>& from, DBPROCESS* dbproc,
                            const std::set<DBPROCESS*>& open) {
    // With A and B open and records for A, none, closed C and B, a take for A gets the first three
    // and leaves B's.
    auto belongs = [&](const Record& r) {
        return r.dbproc == dbproc || r.dbproc == nullptr || !open.contains(r.dbproc);
    };
    std::vector<Record> taken;
    std::copy_if(from.begin(), from.end(), std::back_inserter(taken), belongs);
    // The same test as the copy above, so a record is either taken or left, and both lists keep
    // arrival order.
    std::erase_if(from, belongs);
    return taken;
}

}  // namespace

int DbMessages::errorHandler(DBPROCESS* dbproc, int severity, int dberr, int oserr, char* dberrstr,
                             char* oserrstr) {
    DbErrorRecord record{dbproc, severity, dberr, oserr, text(dberrstr), text(oserrstr)};
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.errors.push_back(std::move(record));
    // Tells DB-Library to let the failing call return FAIL to its caller.
    return INT_CANCEL;
}

int DbMessages::messageHandler(DBPROCESS* dbproc, DBINT msgno, int msgstate, int severity,
                               char* msgtext, char* srvname, char* procname, int line) {
    DbMessageRecord record{dbproc,        msgno,         msgstate,       severity,
                           text(msgtext), text(srvname), text(procname), line};
    Store& s = store();
    std::lock_guard lock(s.mutex);
    // Only open sessions: a login's or a probe's messages would stay for ever.
    if (s.openSessions.contains(dbproc) && isProgress(msgno, severity)) {
        // Counting up first makes the first serial 1, keeping 0 for "none yet". The text must be
        // copied here, before the record is moved below.
        s.latest[dbproc] = {++s.serial, record.msgtext};
    }
    s.messages.push_back(std::move(record));
    return 0;
}

DbRecords DbMessages::take(DBPROCESS* dbproc) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    DbRecords records;
    records.errors = extract(s.errors, dbproc, s.openSessions);
    records.messages = extract(s.messages, dbproc, s.openSessions);
    return records;
}

// Matches the session exactly, unlike take(), so records without a connection don't count.
bool DbMessages::holds(DBPROCESS* dbproc, int dberr) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return std::any_of(s.errors.begin(), s.errors.end(), [&](const DbErrorRecord& r) {
        return r.dbproc == dbproc && r.dberr == dberr;
    });
}

LiveMessage DbMessages::latestInformation(DBPROCESS* dbproc) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    const auto found = s.latest.find(dbproc);
    return found == s.latest.end() ? LiveMessage{} : found->second;
}

// Until this has run, a take() for another session also collects the records of `dbproc`, and its
// progress messages are not kept.
void DbMessages::registerSession(DBPROCESS* dbproc) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.openSessions.insert(dbproc);
}

// Records still in the lists stay there and go to the next take() of any session.
void DbMessages::unregisterSession(DBPROCESS* dbproc) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.openSessions.erase(dbproc);
    s.latest.erase(dbproc);
}

// Client errors come first, then server messages, whatever their order of arrival. One error can
// give two lines: severity 9, dberr 547 and oserr 111 give "[0547]" and "[0111]", padded to four
// digits.
QString DbRecords::errorText() const {
    QStringList lines;
    for (const DbErrorRecord& e : errors) {
        if (e.severity > 1) {
            lines << QString::asprintf("DBError : [%4.4d] : ", e.dberr) + e.dberrstr;
        }
        if (e.oserr > 1) {
            lines << QString::asprintf("OSError : [%4.4d] : ", e.oserr) + e.oserrstr;
        }
    }
    constexpr int32_t DatabaseContextChanged = 5701;
    for (const DbMessageRecord& m : messages) {
        if (m.severity > 1 && m.msgno != DatabaseContextChanged) {
            lines << m.msgtext;
        }
    }
    return lines.join(QStringLiteral("\r\n"));
}

}  // namespace qm
