#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

namespace qm {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(QByteArrayView bytes);
// Windows-1252, the code page Windows editors save "ANSI" text in. The five bytes it leaves
// undefined become the C1 control characters of the same code.
QString decodeWindows1252(QByteArrayView bytes);
// Text without a byte-order mark: UTF-8 when the bytes are valid UTF-8, else Windows-1252.
QString decodeUnmarked(QByteArrayView bytes);

// Byte-order mark rule: UTF-16 LE (FF FE), UTF-16 BE (FE FF), UTF-8 (EF BB BF), tested in that
// order; the mark is dropped. Without a mark, valid UTF-8 is returned unchanged and anything
// else is decoded, whole, as Windows-1252.
// Decodes in the buffer it is given where it can: pass it a buffer no one else holds.
QByteArray decodeToUtf8(QByteArray bytes);
QString decodeText(const QByteArray& bytes);

// Lines end at CR LF, a lone CR or a lone LF; text after the last line end is a line only when
// it is not empty.
QStringList splitLines(const QString& text);
QList<QByteArray> splitLines(const QByteArray& text);

}  // namespace qm
