#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <QFile>
#include <utility>

namespace qm::platform {

QString clientLibraryFileName() {
    return QStringLiteral("libsybdb.so.5");
}

SharedLibrary::~SharedLibrary() {
    if (m_handle) {
        dlclose(m_handle);
    }
}

SharedLibrary SharedLibrary::open(const QString& location) {
    return SharedLibrary(dlopen(QFile::encodeName(location).constData(), RTLD_NOW | RTLD_LOCAL));
}

void* SharedLibrary::symbol(const char* name) const {
    return m_handle ? dlsym(m_handle, name) : nullptr;
}

}  // namespace qm::platform
