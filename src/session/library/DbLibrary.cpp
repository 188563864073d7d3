/*
 * Finds, opens and starts the database client library, and keeps one instance for the whole
 * process. A load clears the environment, opens the first usable file, looks up the entry points,
 * initialises the library and installs the message handlers; the instance is published only after
 * all of that has worked. The instance and the two string lists share one mutex. Teardown runs the
 * same path backwards, and also cleans up after a start that failed halfway.
 */
#include "session/library/DbLibrary.h"

#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <mutex>

#include "common/Error.h"
#include "platform/SystemLibraries.h"
#include "platform/TlsReadTap.h"
#include "session/library/DbMessages.h"
#include "session/library/LibraryEnvironment.h"

namespace qm {

namespace {

// Atomic because the setter writes it without taking loadMutex().
std::atomic<bool> systemSearch{true};

// Guarded by loadMutex().
QStringList& clearedVariables() {
    static QStringList names;
    return names;
}

// Guarded by loadMutex().
QStringList& latestNotices() {
    static QStringList lines;
    return lines;
}

std::mutex& loadMutex() {
    static std::mutex mutex;
    return mutex;
}

// The process-wide owner: destroyed at program end, which unloads the library.
std::unique_ptr<DbLibrary>& instance() {
    static std::unique_ptr<DbLibrary> library;
    return library;
}

// What the operator can do about a missing client library.
QString libraryAdvice() {
    const QString name = platform::clientLibraryFileName();
    if (name.endsWith(QStringLiteral(".dll"))) {
        return QStringLiteral("Put %1 beside the program.").arg(name);
    }
    return QStringLiteral(
               "Put %1 beside the program, or install the FreeTDS client library (Debian "
               "package libsybdb5).")
        .arg(name);
}

// The first path in the list that exists as a file decides the message: it was found but would not
// load, for instance a 32-bit library in a 64-bit program. Only when no path exists does the error
// list them all and add the advice.
[[noreturn]] void throwNotLoadable(const QStringList& tried) {
    for (const QString& path : tried) {
        if (QFileInfo(path).isFile()) {
            throw Error(kind::Library,
                        QStringLiteral("Client-Library %1 found but could not be loaded. "
                                       "Check compile-target and library compatibility!")
                            .arg(path));
        }
    }
    throw Error(
        kind::Library,
        QStringLiteral("None of the dynamic libraries can be found or is not loadable: %1 !")
                .arg(tried.join(QStringLiteral(", "))) +
            QStringLiteral("\n\r") + libraryAdvice());
}

// Tries the configured location first, then the system's paths in their given order; the first
// that opens wins. Each attempt goes into `tried`, which serves only the error.
platform::SharedLibrary openFirstLoadable(const QString& location) {
    QStringList tried;
    if (!location.isEmpty()) {
        tried << location;
        if (auto library = platform::SharedLibrary::open(location)) {
            return library;
        }
    }
    if (systemSearch) {
        const QString name = platform::clientLibraryFileName();
        const QStringList system = platform::systemLibraryPaths(name);
        for (const QString& path : system) {
            tried << path;
            if (auto library = platform::SharedLibrary::open(path)) {
                return library;
            }
        }
        // Without system paths the loop adds nothing, so the bare file name goes in to let the
        // error still say what was looked for.
        if (system.isEmpty()) {
            tried << name;
        }
    }
    throwNotLoadable(tried);
}

// What the log says of the library just loaded.
QStringList noticesOf(const DbLibrary& library, const QString& path) {
    // Tested for null instead of called through QM_DBCALL, so a library without dbversion still
    // loads and the log merely says that no version was given.
    const char* version = library.api().dbversion ? library.api().dbversion() : nullptr;
    QStringList lines{
        QStringLiteral("Biblioteca cliente: %1 (%2)")
            .arg(QDir::toNativeSeparators(path),
                 version ? QString::fromLatin1(version) : QStringLiteral("versão não informada"))};
    const QStringList loader = platform::loaderVariablesSet();
    if (loader.size() == 1) {
        lines << QStringLiteral(
                     "Atenção, a variável de ambiente %1 está definida: a biblioteca cliente não "
                     "é procurada por ela, mas outras bibliotecas do programa podem vir de onde "
                     "ela indica; tire-a do ambiente que executa o programa !")
                     .arg(loader.first());
    } else if (loader.size() > 1) {
        lines << QStringLiteral(
                     "Atenção, as variáveis de ambiente %1 estão definidas: a biblioteca cliente "
                     "não é procurada por elas, mas outras bibliotecas do programa podem vir de "
                     "onde elas indicam; tire-as do ambiente que executa o programa !")
                     .arg(loader.join(QStringLiteral(" e ")));
    }
    return lines;
}

}  // namespace

// The variables are cleared before the file is opened and on later calls too, so a setting made
// since the last call is caught. Once the library is loaded, `location` has no effect.
DbLibrary& DbLibrary::load(const QString& location) {
    std::lock_guard lock(loadMutex());
    clearedVariables() = clearLibraryEnvironment();
    latestNotices().clear();
    auto& library = instance();
    if (!library) {
        platform::SharedLibrary file = openFirstLoadable(location);
        // Read before `file` is moved into the new object.
        const QString path = file.path();
        auto loaded = std::make_unique<DbLibrary>(Private{}, std::move(file));
        // If this throws, `loaded` is destroyed and instance() stays empty, so the next call tries
        // again from the beginning.
        loaded->start();
        latestNotices() = noticesOf(*loaded, path);
        library = std::move(loaded);
    }
    return *library;
}

QStringList DbLibrary::loadNotices() {
    std::lock_guard lock(loadMutex());
    return latestNotices();
}

QStringList DbLibrary::ignoredEnvironment() {
    std::lock_guard lock(loadMutex());
    return clearedVariables();
}

// The lock covers only the reading of the pointer; ownership stays with instance().
DbLibrary* DbLibrary::loaded() {
    std::lock_guard lock(loadMutex());
    return instance().get();
}

void DbLibrary::setSystemSearchEnabled(bool enabled) {
    systemSearch = enabled;
}

DbLibrary::DbLibrary(Private, platform::SharedLibrary library) : m_library(std::move(library)) {
// Expands to one lookup per listed entry point, using the member's name as the symbol name. An
// absent symbol gives null here and no error; require() reports it at the first use.
#define QM_DBLIB_RESOLVE(name) \
    m_api.name = reinterpret_cast<decltype(m_api.name)>(m_library.symbol(#name));
    QM_DBLIB_ENTRY_POINTS(QM_DBLIB_RESOLVE)
#undef QM_DBLIB_RESOLVE
    platform::attachTlsReadTap(m_library);
}

// Runs also for an object whose start() threw, so each entry point is tested before its call.
// m_library is a member and is destroyed after this body, which keeps the library's code mapped
// while dbexit runs.
DbLibrary::~DbLibrary() {
    if (m_started) {
        if (m_api.dberrhandle) {
            m_api.dberrhandle(m_previousErrHandler);
        }
        if (m_api.dbmsghandle) {
            m_api.dbmsghandle(m_previousMsgHandler);
        }
        if (m_api.dbexit) {
            m_api.dbexit();
        }
    }
}

// If dbinit is missing or fails, m_started stays false and the destructor makes no library calls.
void DbLibrary::start() {
    if (QM_DBCALL(*this, dbinit)() != SUCCEED) {
        throw Error(kind::Library, QStringLiteral("The client library could not be initialised"));
    }
    // Set before the handlers go in: should dbmsghandle be missing, the destructor still puts the
    // old error handler back and calls dbexit.
    m_started = true;
    m_previousErrHandler = QM_DBCALL(*this, dberrhandle)(&DbMessages::errorHandler);
    m_previousMsgHandler = QM_DBCALL(*this, dbmsghandle)(&DbMessages::messageHandler);
}

void DbLibrary::throwMissing(const char* name) {
    throw Error(
        kind::Library,
        QStringLiteral("The client library has no entry point %1").arg(QLatin1String(name)));
}

// unique_ptr calls its deleter only for a non-null pointer, so an empty LoginRecord may keep the
// default null `library`.
void LoginFreer::operator()(LOGINREC* login) const {
    QM_DBCALL(*library, dbloginfree)(login);
}

}  // namespace qm
