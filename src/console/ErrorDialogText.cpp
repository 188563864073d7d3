#include "console/ErrorDialogText.h"

#include "common/TextFile.h"

namespace qm {

QString errorDialogText(const QString& message) {
    QString text = message;
    if (!text.isEmpty() && !text.endsWith(u'.')) {
        text += u'.';
    }
    return text + QStringLiteral(
                      "\n\nPress OK to ignore and risk data corruption.\n"
                      "Press Abort to kill the program.");
}

QString applicationTitle(const QString& programFilePath) {
    const QString name = programFilePath.mid(programFilePath.lastIndexOf(pathSeparator()) + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.left(dot) : name;
}

}  // namespace qm
