#include "console/ReleaseFolder.h"

#include <QDir>
#include <QFileInfo>

namespace qm {

namespace {

const QString kRecentKey = QStringLiteral("releaseFolders/recent");

}  // namespace

bool isInstalledProgram(const QString& ownProgramFile) {
    const QFileInfo program(ownProgramFile);
    return QFileInfo(QDir(program.absolutePath()).filePath(QLatin1String(kInstalledMarker)))
        .isFile();
}

QString programFileIn(const QString& folder, const QString& ownProgramFile) {
    return QDir::toNativeSeparators(QDir(QFileInfo(folder).absoluteFilePath())
                                        .absoluteFilePath(QFileInfo(ownProgramFile).fileName()));
}

RecentReleaseFolders::RecentReleaseFolders()
    : m_settings(QStringLiteral("Quillmark"), QStringLiteral("Quillmark")) {}

RecentReleaseFolders::RecentReleaseFolders(const QString& iniFile)
    : m_settings(iniFile, QSettings::IniFormat) {}

QStringList RecentReleaseFolders::list() const {
    return m_settings.value(kRecentKey).toStringList();
}

void RecentReleaseFolders::remember(const QString& folder) {
    const QString path =
        QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
    QStringList folders = list();
    folders.removeAll(path);
    folders.prepend(path);
    while (folders.size() > Kept) {
        folders.removeLast();
    }
    m_settings.setValue(kRecentKey, folders);
    m_settings.sync();
}

}  // namespace qm
