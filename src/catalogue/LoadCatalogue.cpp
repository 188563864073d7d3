#include "catalogue/LoadCatalogue.h"

#include <QStringList>
#include <algorithm>
#include <memory>
#include <vector>

#include "common/DiskPath.h"
#include "common/SqlText.h"
#include "common/TextFile.h"

namespace qm {

namespace {

// A list file by the bytes of its name on disk and by its name as text.
struct ListFile {
    QByteArray bytes;
    QString name;
};

bool isListFileName(const QString& name) {
    return name.endsWith(QStringLiteral(".patch"), Qt::CaseInsensitive);
}

// The "*.patch" entries of the folder, every kind, in a fixed order so that every machine
// applies the sets alike. A folder that cannot be listed has no entries.
std::vector<ListFile> listFiles(const QString& appDir) {
    std::vector<ListFile> files;
    const std::optional<QList<QByteArray>> entries =
        platform::folderEntries(platform::encodePath(appDir));
    if (!entries) {
        return files;
    }
    for (const QByteArray& bytes : *entries) {
        QString name = fileNameText(bytes);
        if (isListFileName(name)) {
            files.push_back({std::move(bytes), std::move(name)});
        }
    }
    std::sort(files.begin(), files.end(), [](const ListFile& a, const ListFile& b) {
        const int folded = a.name.compare(b.name, Qt::CaseInsensitive);
        if (folded != 0) {
            return folded < 0;
        }
        const int cased = a.name.compare(b.name, Qt::CaseSensitive);
        return cased != 0 ? cased < 0 : a.bytes < b.bytes;
    });
    return files;
}

// A line holding only characters 0 to 32 names no script.
bool isBlankLine(const QString& line) {
    return std::all_of(line.begin(), line.end(), [](QChar c) { return c.unicode() <= 32; });
}

// The list file is opened by the bytes of its name, so a name that is not UTF-8 still opens.
void loadListFile(const QString& appDir, const FolderBounds& bounds, const ListFile& file,
                  CatalogueTree& catalogue) {
    const QStringList lines =
        readTextLines(DiskPath{platform::encodePath(appDir) + file.bytes, appDir + file.name});
    const QString setName = file.name.left(file.name.indexOf(u'.'));
    const int set = catalogue.addSet(setName);
    for (const QString& line : lines) {
        if (isBlankLine(line)) {
            continue;
        }
        const int script = catalogue.addScript(set, line);
        // A NUL is in no file's name: such a name is not looked up, and the tracking view finds
        // it unrecordable, which says more than a missing file would.
        if (firstUnsendable(line)) {
            continue;
        }
        // Looked up exactly as the patch run and the viewer will open it. A name that leads
        // out of the program folder is never read: a release archive must not reach the
        // machine's other files. Nor is a link, wherever it leads: a run never reads one.
        const DiskPath path = locateFast(catalogue.scriptPath(appDir, script));
        QString leaves = bounds.leaves(path);
        if (leaves.isEmpty()) {
            leaves = linkRefusal(path);
        }
        if (!leaves.isEmpty()) {
            catalogue.setReason(script, leaves);
        }
        if (!leaves.isEmpty() || !isRegularFile(path)) {
            catalogue.setState(script, nsMissing);
            catalogue.setState(set, nsMissing);
        }
    }
}

}  // namespace

void LoadCatalogue(const QString& appDir, CatalogueTree& catalogue) {
    const FolderBounds bounds(appDir);
    for (const ListFile& file : listFiles(appDir)) {
        loadListFile(appDir, bounds, file, catalogue);
    }
}

}  // namespace qm
