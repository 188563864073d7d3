#include "console/window/ReleaseFolderDialog.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace qm {

ReleaseFolderDialog::ReleaseFolderDialog(const RecentReleaseFolders& recent)
    : m_dialog(std::make_unique<QFileDialog>()) {
    const QStringList folders = recent.list();
    m_dialog->setWindowTitle(QStringLiteral("Escolha a pasta do release (a que tem o patch.ver)"));
    m_dialog->setFileMode(QFileDialog::Directory);
    // The system's own dialog would show neither the side bar nor the history below.
    m_dialog->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    m_dialog->setDirectory(folders.isEmpty() ? QDir::homePath() : folders.first());
    QList<QUrl> places{QUrl::fromLocalFile(QDir::homePath())};
    for (const QString& folder : folders) {
        places << QUrl::fromLocalFile(folder);
    }
    m_dialog->setSidebarUrls(places);
    m_dialog->setHistory(folders);
}

std::optional<QString> ReleaseFolderDialog::choose() {
    if (m_dialog->exec() != QDialog::Accepted || m_dialog->selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return QDir::toNativeSeparators(m_dialog->selectedFiles().first());
}

std::optional<QString> windowProgramFile(const QString& dir, const QString& ownProgramFile,
                                         RecentReleaseFolders& recent) {
    std::optional<QString> folder = dir.isEmpty() ? std::nullopt : std::optional<QString>(dir);
    if (!folder) {
        if (!isInstalledProgram(ownProgramFile)) {
            return ownProgramFile;
        }
        folder = ReleaseFolderDialog(recent).choose();
        if (!folder) {
            return std::nullopt;
        }
    }
    if (QFileInfo(QDir(*folder).filePath(QStringLiteral("patch.ver"))).isFile()) {
        recent.remember(*folder);
    }
    return programFileIn(*folder, ownProgramFile);
}

}  // namespace qm
