#include "platform/SharedLibrary.h"

#include <dlfcn.h>
#include <link.h>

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

QString SharedLibrary::path() const {
    link_map* map = nullptr;
    if (m_handle == nullptr || dlinfo(m_handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        map->l_name == nullptr) {
        return QString();
    }
    return QFile::decodeName(map->l_name);
}

void* SharedLibrary::symbol(const char* name) const {
    return m_handle ? dlsym(m_handle, name) : nullptr;
}

}  // namespace qm::platform
