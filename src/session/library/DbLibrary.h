#pragma once

#include <QString>
#include <QStringList>
#include <memory>

#include "platform/SharedLibrary.h"
#include "session/library/DbApi.h"
#include "session/library/DbHandle.h"

namespace qm {

// The client library, loaded once per process at the first connect. Owns the loaded library;
// on unloading it puts back the handlers it replaced, calls dbexit and closes the library.
class DbLibrary {
public:
    DbLibrary(const DbLibrary&) = delete;
    DbLibrary& operator=(const DbLibrary&) = delete;
    ~DbLibrary();

    // The process-wide library; loads it from `location` (then from the system's folders, by
    // full path, never through LD_LIBRARY_PATH) when not yet loaded. Throws Error of kind
    // "Exception" when no location gives a loadable library. Every call first clears the
    // environment variables the library would take settings from.
    static DbLibrary& load(const QString& location);
    // The names of those variables that the latest call found set and cleared, in order.
    static QStringList ignoredEnvironment();
    // The log lines of the latest call when it loaded the library (the file it took, and a
    // warning when the loader's variables are set); empty when it was loaded already.
    static QStringList loadNotices();
    // The process-wide library when loaded, else nullptr.
    static DbLibrary* loaded();

    // Test seam: leave out the system's search for the default file name.
    static void setSystemSearchEnabled(bool enabled);

    const DbApi& api() const { return m_api; }

    // The entry point `member`, or an Error naming it when the library lacks it.
    template <typename F>
    F require(F DbApi::*member, const char* name) const {
        F fn = m_api.*member;
        if (!fn) {
            throwMissing(name);
        }
        return fn;
    }

private:
    struct Private {};

public:
    // Takes the loaded library; looks up every entry point. Use load().
    DbLibrary(Private, platform::SharedLibrary library);

private:
    [[noreturn]] static void throwMissing(const char* name);
    void start();

    platform::SharedLibrary m_library;
    bool m_started = false;
    DbApi m_api;
    EHANDLEFUNC m_previousErrHandler = nullptr;
    MHANDLEFUNC m_previousMsgHandler = nullptr;
};

// Calls a DB-Library entry point through the loaded library, failing clearly when it is missing.
#define QM_DBCALL(lib, name) (lib).require(&::qm::DbApi::name, #name)

}  // namespace qm
