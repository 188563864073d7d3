#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "session/library/DbMessages.h"

namespace qm {
namespace {

// Stand-ins for session handles: only their addresses are compared.
DBPROCESS* handle(std::uintptr_t n) {
    return reinterpret_cast<DBPROCESS*>(n * 64);
}

void serverMessage(DBPROCESS* p, int32_t number, int severity, const char* text) {
    char server[] = "srv";
    char proc[] = "";
    EXPECT_EQ(DbMessages::messageHandler(p, number, 1, severity, const_cast<char*>(text), server,
                                         proc, 1),
              0);
}

void clientError(DBPROCESS* p, int severity, int dberr, int oserr, const char* text,
                 const char* ostext) {
    EXPECT_EQ(DbMessages::errorHandler(p, severity, dberr, oserr, const_cast<char*>(text),
                                       const_cast<char*>(ostext)),
              2)
        << "INT_CANCEL";
}

TEST(DbMessages, EachSessionTakesItsOwnAndTheUnownedRecords) {
    DBPROCESS* a = handle(1);
    DBPROCESS* b = handle(2);
    DBPROCESS* closed = handle(3);
    DbMessages::registerSession(a);
    DbMessages::registerSession(b);
    serverMessage(a, 50000, 16, "a1");
    serverMessage(b, 50000, 16, "b1");
    serverMessage(nullptr, 50000, 16, "none");
    serverMessage(closed, 50000, 16, "closed");
    serverMessage(a, 50000, 16, "a2");

    EXPECT_EQ(DbMessages::take(a).errorText(), "a1\r\nnone\r\nclosed\r\na2");
    EXPECT_EQ(DbMessages::take(a).errorText(), "") << "taken records are gone";
    EXPECT_EQ(DbMessages::take(b).errorText(), "b1") << "left in place for their session";

    DbMessages::unregisterSession(b);
    serverMessage(b, 50000, 16, "after close");
    EXPECT_EQ(DbMessages::take(a).errorText(), "after close");
    DbMessages::unregisterSession(a);
}

// The newest informational message of each open session, as a running batch's progress: errors
// and the session's context changes are not progress, and taking the records leaves it.
TEST(DbMessages, NewestInformationOfEachOpenSession) {
    DBPROCESS* a = handle(11);
    DBPROCESS* b = handle(12);
    DBPROCESS* notOpen = handle(13);
    DbMessages::registerSession(a);
    DbMessages::registerSession(b);
    struct Step {
        DBPROCESS* from;
        int32_t number;
        int severity;
        const char* text;
        const char* newestOfA;  // afterwards
    };
    const Step steps[] = {
        {a, 0, 0, "print one", "print one"},
        {a, 50000, 16, "an error", "print one"},
        {a, 5701, 0, "Changed database context to 'dbVantorel'.", "print one"},
        {a, 5703, 0, "Changed language setting to us_english.", "print one"},
        {a, 50000, 0, "step 2", "step 2"},
        {b, 0, 0, "of b", "step 2"},
        {notOpen, 0, 0, "of no open session", "step 2"},
    };
    quint64 serial = DbMessages::latestInformation(a).serial;
    for (const Step& s : steps) {
        serverMessage(s.from, s.number, s.severity, s.text);
        const LiveMessage newest = DbMessages::latestInformation(a);
        EXPECT_EQ(newest.text, QString::fromUtf8(s.newestOfA)) << s.text;
        EXPECT_EQ(newest.serial != serial, s.from == a && newest.text == s.text) << s.text;
        serial = newest.serial;
    }
    EXPECT_EQ(DbMessages::latestInformation(b).text, QStringLiteral("of b"));
    EXPECT_EQ(DbMessages::latestInformation(notOpen).serial, 0u);
    DbMessages::take(a);
    EXPECT_EQ(DbMessages::latestInformation(a).text, QStringLiteral("step 2"));
    DbMessages::unregisterSession(a);
    DbMessages::unregisterSession(b);
    EXPECT_EQ(DbMessages::latestInformation(a).serial, 0u);
    DbMessages::take(nullptr);
}

TEST(DbMessages, ErrorTextRules) {
    struct Case {
        const char* name;
        std::function<void()> feed;
        QString expected;
    };
    const Case cases[] = {
        {"notices and context changes are left out",
         [] {
             serverMessage(nullptr, 0, 0, "print output");
             serverMessage(nullptr, 50000, 1, "severity one");
             serverMessage(nullptr, 5701, 10, "Changed database context to 'x'.");
         },
         ""},
        {"severity ten counts", [] { serverMessage(nullptr, 50000, 10, "warn"); }, "warn"},
        {"client errors first, each with its OS error, then server messages",
         [] {
             serverMessage(nullptr, 911, 16, "Database 'x' does not exist.");
             clientError(nullptr, 9, 20009, 111, "Unable to connect", "Connection refused");
             clientError(nullptr, 1, 20099, 0, "informational", nullptr);
             clientError(nullptr, 2, 7, 1, "short", "not shown");
         },
         "DBError : [20009] : Unable to connect\r\nOSError : [0111] : Connection refused\r\n"
         "DBError : [0007] : short\r\nDatabase 'x' does not exist."},
        {"an OS error of a mild client error still shows",
         [] { clientError(nullptr, 1, 20003, 110, "timeout", "Connection timed out"); },
         "OSError : [0110] : Connection timed out"},
        {"texts are UTF-8", [] { serverMessage(nullptr, 50000, 16, "Atenção € 漢字"); },
         QString::fromUtf8("Atenção € 漢字")},
    };
    for (const Case& c : cases) {
        c.feed();
        EXPECT_EQ(DbMessages::take(nullptr).errorText(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qm
