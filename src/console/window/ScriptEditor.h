#pragma once

#include <Qsci/qsciscintilla.h>

#include <QStringList>

namespace qm {

// The script viewer Memo2: an editor with a gutter of bookmarks, line numbers, change bars, a
// separator and folding. The operator may edit the text; nothing is ever saved.
class ScriptEditor : public QsciScintilla {
    Q_OBJECT
public:
    enum Column {
        BookmarkColumn,
        NumberColumn,
        ChangeColumn,
        SeparatorDarkColumn,
        SeparatorLightColumn,
        FoldColumn,
        ColumnCount
    };
    // Markers 0 to 9 are the bookmarks.
    enum Marker { ModifiedMarker = 10, SavedMarker = 11 };

    explicit ScriptEditor(QWidget* parent = nullptr);

    // Replaces the whole text; the loaded lines count as unchanged and undo starts afresh.
    void loadLines(const QStringList& lines);
    void appendLoadedLine(const QString& line);
    QStringList textLines() const;

    bool lineModified(int line) const;
    // The line that holds bookmark 0 to 9, or -1.
    int bookmarkLine(int number) const;
    void toggleBookmark(int number, int line);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void replaceText(const QString& text);
    void setUpFont();
    void setUpGutter();
    void onModified(int position, int type, const char* text, int length, int linesAdded);
    void onBookmarkColumnClicked(int line);
    void fitLineNumbers();
    void forgetChanges();

    bool m_loading = false;
    bool m_noLines = true;
};

}  // namespace qm
