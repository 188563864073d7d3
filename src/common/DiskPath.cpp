#include "common/DiskPath.h"

#include <QStringList>
#include <optional>

#include "common/TextDecoding.h"
#include "platform/Files.h"

namespace qm {

namespace {

bool entryExists(const QByteArray& path) {
    return platform::entryStatus(path, false).kind != platform::EntryKind::Missing;
}

QByteArray joined(const QByteArray& folder, const QByteArray& name) {
    if (folder.isEmpty()) {
        return name;
    }
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

// The one entry of the folder that reads as name, else the one that differs only in case.
std::optional<QByteArray> matchingEntry(const QByteArray& folder, const QString& name) {
    const std::optional<QList<QByteArray>> entries = platform::folderEntries(folder);
    if (!entries) {
        return std::nullopt;
    }
    std::optional<QByteArray> same;
    std::optional<QByteArray> folded;
    int sameCount = 0;
    int foldedCount = 0;
    for (const QByteArray& bytes : *entries) {
        const QString text = fileNameText(bytes);
        if (text == name) {
            same = bytes;
            ++sameCount;
        } else if (text.compare(name, Qt::CaseInsensitive) == 0) {
            folded = bytes;
            ++foldedCount;
        }
    }
    if (sameCount > 0) {
        return sameCount == 1 ? same : std::nullopt;
    }
    return foldedCount == 1 ? folded : std::nullopt;
}

}  // namespace

QString fileNameText(QByteArrayView name) {
    return decodeUnmarked(name);
}

DiskPath locate(const QString& path) {
    const QByteArray exact = platform::encodePath(path);
    if (exact.contains('\0') || entryExists(exact)) {
        return {exact, path};
    }
    QByteArray found = path.startsWith(u'/') ? QByteArray("/") : QByteArray();
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        const QByteArray name = platform::encodePath(part);
        if (part == u"." || part == u".." || entryExists(joined(found, name))) {
            found = joined(found, name);
            continue;
        }
        const std::optional<QByteArray> match = matchingEntry(found, part);
        if (!match) {
            return {exact, path};
        }
        found = joined(found, *match);
    }
    if (path.endsWith(u'/')) {
        found += '/';
    }
    return {found, path};
}

bool isRegularFile(const QString& path) {
    // Nearly every listed script has its exact name: one stat, and the search only for the rest.
    const platform::EntryStatus exact = platform::entryStatus(platform::encodePath(path));
    if (exact.kind != platform::EntryKind::Missing) {
        return exact.kind == platform::EntryKind::Regular;
    }
    return isRegularFile(locate(path));
}

bool isRegularFile(const DiskPath& path) {
    return platform::entryStatus(path.bytes).kind == platform::EntryKind::Regular;
}

FolderBounds::FolderBounds(const QString& folder)
    : m_root(platform::canonicalPath(platform::encodePath(folder))) {
    if (m_root && !m_root->endsWith('/') && !m_root->endsWith('\\')) {
        *m_root += '/';
    }
}

QString FolderBounds::leaves(const DiskPath& path) const {
    const std::optional<QByteArray> target = platform::canonicalPath(path.bytes);
    if (!target || (m_root && target->startsWith(*m_root))) {
        return QString();
    }
    return QStringLiteral("leva para fora da pasta do programa, a %1").arg(fileNameText(*target));
}

QString FolderBounds::leavesOpened(const std::optional<QByteArray>& resolved) const {
    if (!resolved) {
        return QStringLiteral("não se pode dizer onde está o arquivo aberto");
    }
    if (m_root && resolved->startsWith(*m_root)) {
        return QString();
    }
    return QStringLiteral("leva para fora da pasta do programa, a %1").arg(fileNameText(*resolved));
}

QString linkRefusal(const DiskPath& path) {
    if (!platform::isLink(path.bytes)) {
        return QString();
    }
    const std::optional<QByteArray> target = platform::canonicalPath(path.bytes);
    return (target ? QStringLiteral("é um link, para %1").arg(fileNameText(*target))
                   : QStringLiteral("é um link")) +
           QStringLiteral("; scripts não são lidos por links");
}

DiskPath locateFast(const QString& path) {
    const QByteArray exact = platform::encodePath(path);
    if (platform::entryStatus(exact).kind != platform::EntryKind::Missing) {
        return {exact, path};
    }
    return locate(path);
}

}  // namespace qm
