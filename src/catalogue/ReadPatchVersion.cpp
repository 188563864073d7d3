#include "catalogue/ReadPatchVersion.h"

#include <cerrno>

#include "catalogue/VersionNumber.h"
#include "common/Error.h"
#include "common/TextFile.h"

namespace qm {

namespace {

// Short input/output messages in the style of the platform's run-time library.
QString inOutMessage(int err) {
    switch (err) {
        case ENOENT:
            return QStringLiteral("File not found");
        case ENOTDIR:
            return QStringLiteral("Path not found");
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
            return QStringLiteral("Access denied");
        case EMFILE:
        case ENFILE:
            return QStringLiteral("Too many open files");
        case ENAMETOOLONG:
        case ELOOP:
        case EINVAL:
            return QStringLiteral("Invalid filename");
        case EIO:
            return QStringLiteral("Disk read error");
        default:
            return systemErrorText(err);
    }
}

[[noreturn]] void throwInOut(int err) {
    throw Error(kind::InOut, inOutMessage(err));
}

// Anything but a regular file fails like a file that cannot be opened.
class ReadOnlyFd {
public:
    explicit ReadOnlyFd(const QString& path) {
        const RegularFileOpen opened = openRegularFile(platform::encodePath(path));
        if (opened.notRegular) {
            throw Error(kind::InOut, kNotRegularFile);
        }
        if (opened.fd < 0) {
            throwInOut(opened.err);
        }
        m_fd = opened.fd;
    }
    ~ReadOnlyFd() { platform::closeFile(m_fd); }
    ReadOnlyFd(const ReadOnlyFd&) = delete;
    ReadOnlyFd& operator=(const ReadOnlyFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd = -1;
};

bool isLineEnd(char c) {
    return c == '\r' || c == '\n' || c == 26;
}

// The bytes up to the first CR, LF or Ctrl-Z, or to the end of the file.
QByteArray readFirstLine(const QString& path) {
    const ReadOnlyFd fd(path);
    QByteArray line;
    char chunk[4096];
    for (;;) {
        const std::ptrdiff_t n = platform::readFile(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            throwInOut(errno);
        }
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            if (isLineEnd(chunk[i])) {
                line.append(chunk, i);
                return line;
            }
        }
        if (n == 0) {
            return line;
        }
        line.append(chunk, n);
    }
}

}  // namespace

void ReadPatchVersion(const QString& appDir,
                      const std::function<void(const QString&)>& setHeaderText,
                      int32_t& patchVersion) {
    const QString path = appDir + QStringLiteral("patch.ver");
    QByteArray bytes;
    try {
        bytes = readFirstLine(path);
    } catch (Error& e) {
        e.setFile(path);
        throw;
    }
    // No byte-order mark is recognised: a mark stays in the text and makes it invalid. A line
    // that is not UTF-8 was saved in the Windows code page.
    const QString text = decodeUnmarked(bytes);
    setHeaderText(QStringLiteral("Patch ") + text);
    patchVersion = parseVersionNumber(text);
}

}  // namespace qm
