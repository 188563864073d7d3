#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

namespace qm {

// Beside the installed program (the package puts it in a folder of its own, with a link on
// the PATH): no release ever lies in that folder, so the release is named instead.
inline constexpr char kInstalledMarker[] = "quillmark.installed";

// Whether `ownProgramFile`, the file this process runs, is the installed program. A copy of
// the program placed in a release folder is not: its own folder is the release.
bool isInstalledProgram(const QString& ownProgramFile);

// A program file inside `folder`, under the name of `ownProgramFile`: the form takes the
// release folder from the program file's folder.
QString programFileIn(const QString& folder, const QString& ownProgramFile);

// The release folders the window opened last, most recent first, kept in the program's
// settings for this account.
class RecentReleaseFolders {
public:
    static constexpr int Kept = 8;

    RecentReleaseFolders();  // the program's settings for this account
    explicit RecentReleaseFolders(const QString& iniFile);

    QStringList list() const;
    // Puts `folder` first; the oldest beyond Kept are forgotten.
    void remember(const QString& folder);

private:
    mutable QSettings m_settings;
};

}  // namespace qm
