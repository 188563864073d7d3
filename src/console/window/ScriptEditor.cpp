#include "console/window/ScriptEditor.h"

#include <Qsci/qscilexersql.h>

#include <QFontDatabase>
#include <QKeyEvent>

namespace qm {

namespace {

const QColor kModified(252, 233, 0);
const QColor kSaved(0, 176, 0);
constexpr int kBookmarkMask = 0x3FF;
constexpr int kChangeMask = (1 << ScriptEditor::ModifiedMarker) | (1 << ScriptEditor::SavedMarker);

QFont viewerFont() {
    // Courier New where it is installed, else a fixed-pitch face of similar build.
    const QStringList installed = QFontDatabase::families();
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (const char* family : {"Courier New", "Liberation Mono", "DejaVu Sans Mono"}) {
        if (installed.contains(QLatin1String(family))) {
            font = QFont(QLatin1String(family));
            break;
        }
    }
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    // 13 pixels at 96 dots per inch; the editor takes sizes in points.
    font.setPointSizeF(13 * 72.0 / 96.0);
    font.setStyleStrategy(QFont::NoAntialias);
    return font;
}

// Digits 0 to 9 of a key, also when Shift turned them into punctuation.
int digitOf(const QKeyEvent* event) {
    if (event->key() >= Qt::Key_0 && event->key() <= Qt::Key_9) {
        return event->key() - Qt::Key_0;
    }
    const quint32 native = event->nativeVirtualKey();
    if (native >= '0' && native <= '9') {
        return static_cast<int>(native - '0');
    }
    return -1;
}

}  // namespace

ScriptEditor::ScriptEditor(QWidget* parent) : QsciScintilla(parent) {
    setObjectName(QStringLiteral("Memo2"));
    // The SQL highlighter is kept as a child, but not active: scripts show as plain text.
    auto* sql = new QsciLexerSQL(this);
    sql->setObjectName(QStringLiteral("SynSQLSyn1"));
    setUtf8(true);
    setUpFont();
    setUpGutter();
    setWrapMode(WrapNone);
    connect(this, &QsciScintillaBase::SCN_MODIFIED, this,
            [this](int position, int type, const char* text, int length, int linesAdded, int, int,
                   int, int, int) { onModified(position, type, text, length, linesAdded); });
    connect(this, &QsciScintilla::linesChanged, this, &ScriptEditor::fitLineNumbers);
    connect(this, &QsciScintilla::marginClicked, this,
            [this](int margin, int line, Qt::KeyboardModifiers) {
                if (margin == BookmarkColumn) {
                    onBookmarkColumnClicked(line);
                }
            });
}

void ScriptEditor::setUpFont() {
    const QFont font = viewerFont();
    setFont(font);
    setMarginsFont(font);
    SendScintilla(SCI_SETFONTQUALITY, SC_EFF_QUALITY_NON_ANTIALIASED);
}

void ScriptEditor::setUpGutter() {
    setMargins(ColumnCount);
    setMarginsBackgroundColor(palette().color(QPalette::Button));
    setMarginsForegroundColor(palette().color(QPalette::ButtonText));

    setMarginType(BookmarkColumn, SymbolMargin);
    setMarginWidth(BookmarkColumn, 24);
    setMarginMarkerMask(BookmarkColumn, kBookmarkMask);
    setMarginSensitivity(BookmarkColumn, true);
    for (int n = 0; n < 10; ++n) {
        markerDefine(static_cast<char>('0' + n), n);
        setMarkerBackgroundColor(QColor(0, 0, 128), n);
        setMarkerForegroundColor(Qt::white, n);
    }

    setMarginType(NumberColumn, NumberMargin);
    setMarginLineNumbers(NumberColumn, true);
    setMarginMarkerMask(NumberColumn, 0);
    fitLineNumbers();

    setMarginType(ChangeColumn, SymbolMarginColor);
    setMarginBackgroundColor(ChangeColumn, palette().color(QPalette::Button));
    setMarginWidth(ChangeColumn, 4);
    setMarginMarkerMask(ChangeColumn, kChangeMask);
    markerDefine(FullRectangle, ModifiedMarker);
    setMarkerBackgroundColor(kModified, ModifiedMarker);
    markerDefine(FullRectangle, SavedMarker);
    setMarkerBackgroundColor(kSaved, SavedMarker);

    // The separator: a grey line, then white.
    for (auto [margin, colour] : {std::pair{SeparatorDarkColumn, QColor(Qt::gray)},
                                  std::pair{SeparatorLightColumn, QColor(Qt::white)}}) {
        setMarginType(margin, SymbolMarginColor);
        setMarginBackgroundColor(margin, colour);
        setMarginWidth(margin, 1);
        setMarginMarkerMask(margin, 0);
    }

    setFolding(BoxedTreeFoldStyle, FoldColumn);
    setFoldMarginColors(palette().color(QPalette::Base), palette().color(QPalette::Base));
    setMarginWidth(FoldColumn, 10);
    // The horizontal scroll bar follows the longest line shown.
    SendScintilla(SCI_SETSCROLLWIDTH, 1);
    SendScintilla(SCI_SETSCROLLWIDTHTRACKING, true);
}

// By length, not as a C string, so that a NUL byte in a script shows and the text goes on after
// it; the editor draws control characters as visible marks.
void ScriptEditor::replaceText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    SendScintilla(SCI_CLEARALL);
    SendScintilla(SCI_APPENDTEXT, static_cast<uintptr_t>(utf8.size()), utf8.constData());
}

void ScriptEditor::loadLines(const QStringList& lines) {
    m_loading = true;
    replaceText(lines.join(u'\n'));
    m_noLines = lines.isEmpty();
    m_loading = false;
    forgetChanges();
}

void ScriptEditor::appendLoadedLine(const QString& line) {
    m_loading = true;
    // An empty editor shows one empty line; the first line loaded takes its place.
    if (m_noLines) {
        replaceText(line);
    } else {
        append(u'\n' + line);
    }
    m_noLines = false;
    m_loading = false;
    forgetChanges();
}

QStringList ScriptEditor::textLines() const {
    // The document's bytes with their length: text() would stop at a NUL.
    const auto* bytes = reinterpret_cast<const char*>(SendScintilla(SCI_GETCHARACTERPOINTER));
    const auto length = static_cast<qsizetype>(SendScintilla(SCI_GETLENGTH));
    const QString all = QString::fromUtf8(bytes, length);
    if (all.isEmpty() && m_noLines) {
        return {};
    }
    QStringList result = all.split(u'\n');
    for (QString& line : result) {
        if (line.endsWith(u'\r')) {
            line.chop(1);
        }
    }
    return result;
}

bool ScriptEditor::lineModified(int line) const {
    return (markersAtLine(line) & (1 << ModifiedMarker)) != 0;
}

int ScriptEditor::bookmarkLine(int number) const {
    return number < 0 || number > 9 ? -1 : markerFindNext(0, 1 << number);
}

void ScriptEditor::toggleBookmark(int number, int line) {
    const int current = bookmarkLine(number);
    markerDeleteAll(number);
    if (current != line) {
        markerAdd(line, number);
    }
}

void ScriptEditor::onBookmarkColumnClicked(int line) {
    // A click on a bookmark removes it; elsewhere it sets the first free bookmark.
    for (int n = 0; n < 10; ++n) {
        if (markersAtLine(line) & (1 << n)) {
            toggleBookmark(n, line);
            return;
        }
    }
    for (int n = 0; n < 10; ++n) {
        if (bookmarkLine(n) < 0) {
            toggleBookmark(n, line);
            return;
        }
    }
}

void ScriptEditor::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const int digit = digitOf(event);
    if (digit >= 0 &&
        (mods == Qt::ControlModifier || mods == (Qt::ControlModifier | Qt::ShiftModifier))) {
        int line = 0;
        int index = 0;
        getCursorPosition(&line, &index);
        if (mods & Qt::ShiftModifier) {
            toggleBookmark(digit, line);
        } else if (bookmarkLine(digit) >= 0) {
            setCursorPosition(bookmarkLine(digit), 0);
            ensureLineVisible(bookmarkLine(digit));
        }
        event->accept();
        return;
    }
    QsciScintilla::keyPressEvent(event);
}

void ScriptEditor::onModified(int position, int type, const char*, int, int linesAdded) {
    if (m_loading || (type & (SC_MOD_INSERTTEXT | SC_MOD_DELETETEXT)) == 0) {
        return;
    }
    const int first = static_cast<int>(SendScintilla(SCI_LINEFROMPOSITION, position));
    for (int line = first; line <= first + std::max(linesAdded, 0); ++line) {
        if (!lineModified(line)) {
            markerAdd(line, ModifiedMarker);
        }
    }
}

void ScriptEditor::fitLineNumbers() {
    // At least two digits; 17 pixels at 96 dots per inch.
    const int digits = std::max(2, static_cast<int>(QString::number(lines()).size()));
    const int width = fontMetrics().horizontalAdvance(QString(digits, u'9')) + 1;
    setMarginWidth(NumberColumn, std::max(17, width));
}

void ScriptEditor::forgetChanges() {
    markerDeleteAll(ModifiedMarker);
    markerDeleteAll(SavedMarker);
    SendScintilla(SCI_EMPTYUNDOBUFFER);
    setModified(false);
}

}  // namespace qm
