#pragma once

#include <QFileDialog>
#include <memory>
#include <optional>

#include "console/ReleaseFolder.h"

namespace qm {

// The folder chooser the installed program opens when started without --dir (from the desktop's
// menu): it starts in the release folder opened last and lists the recent ones in its side bar
// and its history.
class ReleaseFolderDialog {
public:
    explicit ReleaseFolderDialog(const RecentReleaseFolders& recent);

    QFileDialog& dialog() { return *m_dialog; }
    // The folder chosen; nullopt when the operator cancelled.
    std::optional<QString> choose();

private:
    std::unique_ptr<QFileDialog> m_dialog;
};

// The program file the window's form takes its release folder from: inside `dir` (--dir), inside
// the folder the operator chooses (the installed program without --dir), or `ownProgramFile`
// itself. A release folder opened is remembered; nullopt when the operator cancelled.
std::optional<QString> windowProgramFile(const QString& dir, const QString& ownProgramFile,
                                         RecentReleaseFolders& recent);

}  // namespace qm
