#pragma once

#include <QIcon>
#include <QPixmap>

namespace qm {

// The window's pictures, drawn at start-up.
QIcon windowIconPicture();
QPixmap logoPicture();     // Image2, 217 x 96
QPixmap closePicture();    // Image1, 52 x 49
QPixmap presentPicture();  // state picture 0, 16 x 16
QPixmap missingPicture();  // state picture 1, 16 x 16
QPixmap appliedPicture();  // a script the tracking table records as it is, 16 x 16
QPixmap changedPicture();  // a script changed since it was recorded, 16 x 16
// A script whose last run ended between its first batch and its record, 16 x 16.
QPixmap interruptedPicture();

}  // namespace qm
