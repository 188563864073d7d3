#include "catalogue/LoadCatalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QStringList>
#include <algorithm>
#include <memory>

#include "common/TextFile.h"

namespace qm {

namespace {

bool isListFileName(const QString& name) {
    return name.endsWith(QStringLiteral(".patch"), Qt::CaseInsensitive);
}

// The "*.patch" entries of the folder, every kind, in a fixed order so that every machine
// applies the sets alike. A folder that cannot be listed has no entries.
QStringList listFileNames(const QString& appDir) {
    QStringList names;
    const QByteArray native = appDir.toLocal8Bit();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(native.isEmpty() ? "." : native.constData()),
                                            &::closedir);
    if (!dir) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const QString name = QString::fromLocal8Bit(entry->d_name);
        if (isListFileName(name)) {
            names.append(name);
        }
    }
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int folded = a.compare(b, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a.compare(b, Qt::CaseSensitive) < 0;
    });
    return names;
}

// A line holding only characters 0 to 32 names no script.
bool isBlankLine(const QString& line) {
    return std::all_of(line.begin(), line.end(), [](QChar c) { return c.unicode() <= 32; });
}

// The set folder, opened once so that each script is looked up relative to it rather than by
// its whole path. Stays closed when the folder is missing: then every script is missing.
class SetFolder {
public:
    explicit SetFolder(const QString& path) {
        const QByteArray native = path.toLocal8Bit();
        if (!native.contains('\0')) {
            m_fd = ::open(native.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
    }
    ~SetFolder() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    SetFolder(const SetFolder&) = delete;
    SetFolder& operator=(const SetFolder&) = delete;

    // An existing file that is not a folder; a link counts as what it points to.
    bool holdsFile(const QString& name) const {
        QByteArray native = name.toLocal8Bit();
        if (m_fd < 0 || native.contains('\0')) {
            return false;  // no file name holds a NUL; stat would see a shorter name
        }
        // The script path joins folder and name with a separator, so a leading one stays relative.
        qsizetype lead = 0;
        while (lead < native.size() && native[lead] == '/') {
            ++lead;
        }
        struct stat st {};
        const char* relative = lead == native.size() ? "." : native.constData() + lead;
        return ::fstatat(m_fd, relative, &st, 0) == 0 && !S_ISDIR(st.st_mode);
    }

private:
    int m_fd = -1;
};

void loadListFile(const QString& appDir, const QString& fileName, CatalogueTree& tv) {
    const QStringList lines = readTextLines(appDir + fileName);
    const QString setName = fileName.left(fileName.indexOf(u'.'));
    const int set = tv.addSet(setName);
    const SetFolder folder(appDir + setName + pathSeparator());
    for (const QString& line : lines) {
        if (isBlankLine(line)) {
            continue;
        }
        const int script = tv.addScript(set, line);
        if (!folder.holdsFile(line)) {
            tv.setState(script, nsMissing);
            tv.setState(set, nsMissing);
        }
    }
}

}  // namespace

void LoadCatalogue(const QString& appDir, CatalogueTree& tv) {
    for (const QString& name : listFileNames(appDir)) {
        loadListFile(appDir, name, tv);
    }
}

}  // namespace qm
