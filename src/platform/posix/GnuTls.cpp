#include "platform/posix/GnuTls.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>

namespace qm::platform {

namespace {

int findGnuTls(dl_phdr_info* info, size_t, void* found) {
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libgnutls.so") != nullptr) {
        *static_cast<std::string*>(found) = info->dlpi_name;
        return 1;
    }
    return 0;
}

// Already loaded: this only names it, and it stays loaded for as long as the library does.
void* gnuTls() {
    static void* const handle = [] {
        std::string path;
        dl_iterate_phdr(findGnuTls, &path);
        return path.empty() ? nullptr : dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    }();
    return handle;
}

}  // namespace

void* gnuTlsSymbol(const char* name) {
    void* handle = gnuTls();
    return handle ? dlsym(handle, name) : nullptr;
}

}  // namespace qm::platform
