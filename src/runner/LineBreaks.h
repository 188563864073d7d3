#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace qm {

// Cuts text into lines at CR LF, lone CR and lone LF and joins them again with CR LF after every
// line: each line break becomes CR LF, and a text not ending with a line break gains one.
// An empty text stays empty.
QByteArray joinLinesCrLf(QByteArrayView text);
// The same in the text's own buffer, grown as needed: no second copy of a large text.
void joinLinesCrLfInPlace(QByteArray& text);
// True when joinLinesCrLf would return the text unchanged.
bool isCrLfJoined(QByteArrayView text);

// The lines of a CR LF-joined text (every line followed by CR LF).
QList<QByteArray> splitCrLfLines(QByteArrayView text);

}  // namespace qm
