#pragma once

#include <QString>

namespace qm {

// The text of the error dialog for an error that left a handler: the message with a full stop
// (unless empty or already ending with "."), then the OK/Abort sentences.
QString errorDialogText(const QString& message);

// The program file's name without folder and extension.
QString applicationTitle(const QString& programFilePath);

}  // namespace qm
