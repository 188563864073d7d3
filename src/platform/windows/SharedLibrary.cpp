#include "platform/SharedLibrary.h"

#include <windows.h>

#include <QDir>
#include <QFileInfo>
#include <iterator>
#include <utility>

namespace qm::platform {

QString clientLibraryFileName() {
    return QStringLiteral("libsybdb-5.dll");
}

SharedLibrary::~SharedLibrary() {
    if (m_handle) {
        FreeLibrary(static_cast<HMODULE>(m_handle));
    }
}

SharedLibrary SharedLibrary::open(const QString& location) {
    const bool bareName = !location.contains(u'/') && !location.contains(u'\\');
    if (bareName) {
        // The program's folder and the system's, never the current folder or PATH.
        return SharedLibrary(LoadLibraryExW(location.toStdWString().c_str(), nullptr,
                                            LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
    }
    // By full path; the library's own DLLs are then looked for beside it first.
    const QString full = QDir::toNativeSeparators(QFileInfo(location).absoluteFilePath());
    return SharedLibrary(
        LoadLibraryExW(full.toStdWString().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

QString SharedLibrary::path() const {
    if (m_handle == nullptr) {
        return QString();
    }
    wchar_t buffer[32768];
    const DWORD size = GetModuleFileNameW(static_cast<HMODULE>(m_handle), buffer,
                                          static_cast<DWORD>(std::size(buffer)));
    return size == 0 || size >= std::size(buffer)
               ? QString()
               : QString::fromWCharArray(buffer, static_cast<qsizetype>(size));
}

void* SharedLibrary::symbol(const char* name) const {
    return m_handle ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name))
                    : nullptr;
}

}  // namespace qm::platform
