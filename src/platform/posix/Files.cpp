#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qm::platform {

namespace {

EntryKind kindOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
        return EntryKind::Regular;
    }
    return S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::Other;
}

const char* orCurrent(const QByteArray& native) {
    return native.isEmpty() ? "." : native.constData();
}

}  // namespace

QByteArray encodePath(const QString& path) {
    return QFile::encodeName(path);
}

QString pathSeparator() {
    return QStringLiteral("/");
}

EntryStatus entryStatus(const QByteArray& native, bool followLinks) {
    struct stat st {};
    if (native.contains('\0') ||
        (followLinks ? ::stat(orCurrent(native), &st) : ::lstat(orCurrent(native), &st)) != 0) {
        return {};
    }
    return {kindOf(st), st.st_size, qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<QByteArray> canonicalPath(const QByteArray& native) {
    if (native.contains('\0')) {
        return std::nullopt;
    }
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(orCurrent(native), nullptr),
                                                    &std::free);
    return resolved ? std::optional<QByteArray>(QByteArray(resolved.get())) : std::nullopt;
}

std::optional<QList<QByteArray>> folderEntries(const QByteArray& native) {
    if (native.contains('\0')) {
        return std::nullopt;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(orCurrent(native)), &::closedir);
    if (!dir) {
        return std::nullopt;
    }
    QList<QByteArray> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") {
            names.append(name);
        }
    }
    return names;
}

bool isLink(const QByteArray& native) {
    struct stat st {};
    return !native.contains('\0') && ::lstat(orCurrent(native), &st) == 0 && S_ISLNK(st.st_mode);
}

// A FIFO would block open() until a writer comes, a device could be endless: anything but a
// regular file is refused, checked before opening and again on what was opened.
RegularFileOpen openRegularFile(const QByteArray& native, bool followLink) {
    if (native.contains('\0')) {
        // No file name holds a NUL; open() would see a shorter name.
        return {-1, ENOENT, false};
    }
    struct stat st {};
    const int looked =
        followLink ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st);
    if (looked == 0 && S_ISLNK(st.st_mode)) {
        return {-1, 0, false, true};
    }
    if (looked == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return {-1, 0, true};
    }
    // O_NOFOLLOW: a link put in place after the look above is refused by the open itself.
    const int fd = ::open(native.constData(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int err = errno;
        if (!followLink && err == ELOOP && isLink(native)) {
            return {-1, 0, false, true};
        }
        return {-1, err, false};
    }
    st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? RegularFileOpen{-1, EISDIR, false}
                                   : RegularFileOpen{-1, 0, true};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {fd, 0, false};
}

namespace {

// The name the system keeps for an open file: Linux's /proc, else the name resolved now.
std::optional<QByteArray> heldName(int fd, const QByteArray& native) {
#ifdef __linux__
    char buffer[4096];
    const QByteArray proc = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(proc.constData(), buffer, sizeof buffer);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer && buffer[0] == '/') {
        return QByteArray(buffer, static_cast<qsizetype>(n));
    }
#else
    static_cast<void>(fd);
#endif
    return canonicalPath(native);
}

}  // namespace

std::optional<QByteArray> openedFilePath(int fd, const QByteArray& native) {
    struct stat held {};
    struct stat named {};
    const std::optional<QByteArray> name = heldName(fd, native);
    if (!name || ::fstat(fd, &held) != 0 || ::stat(name->constData(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        return std::nullopt;
    }
    return name;
}

std::ptrdiff_t readFile(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

qint64 openFileSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_size > 0 ? st.st_size : 0;
}

void closeFile(int fd) {
    ::close(fd);
}

std::FILE* openStream(const QString& path, const char* mode) {
    return std::fopen(encodePath(path).constData(), mode);
}

}  // namespace qm::platform
