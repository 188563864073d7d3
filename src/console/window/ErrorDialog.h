#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace qm {

// The application's dialog for an error that left an event handler: OK goes on, Abort ends the
// program.
class ErrorDialog {
public:
    enum Answer { Continue, Abort };

    // title: the program's name; text: the full dialog text.
    static Answer ask(QWidget* parent, const QString& title, const QString& text);

    // Test hook: while answers are queued, ask() returns the next one without opening anything
    // and records the text it would have shown.
    static void setNextAnswer(Answer answer);
    static QStringList takeShown();
    static void clearTestHook();
};

}  // namespace qm
