#pragma once

#include <QString>

namespace qm::platform {

// The FreeTDS DB-Library file name on this system.
QString clientLibraryFileName();

// A library loaded at run time; closed when the owner goes.
class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // A path with a folder loads that file (on Windows its own dependencies are looked for
    // beside it first); a bare name goes through the system's search, which on Windows leaves
    // out the current folder. Empty when nothing loadable is found.
    static SharedLibrary open(const QString& location);

    explicit operator bool() const { return m_handle != nullptr; }
    // The file the system loaded, by its full path as the loader names it; empty when none.
    QString path() const;
    // The entry point `name`, or nullptr.
    void* symbol(const char* name) const;

private:
    explicit SharedLibrary(void* handle) : m_handle(handle) {}
    void* m_handle = nullptr;
};

}  // namespace qm::platform
