#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <optional>

#include "common/WindowOps.h"

namespace qm {

// The modal question and warning box: buttons always in the order Yes, No, OK, Cancel; Escape
// and the title bar's close button answer Cancel.
class MessageDialog : public QDialog {
    Q_OBJECT
public:
    struct Shown {
        std::optional<QString> title;
        QString text;
        MsgKind kind;
        MsgButtons buttons;
    };

    // Shows the dialog and returns the button pressed. An empty button set means OK.
    static MsgButton ask(QWidget* parent, const std::optional<QString>& title, const QString& text,
                         MsgKind kind, MsgButtons buttons);

    // Test hook: while answers are queued, ask() returns the next one without opening anything
    // and records the dialog it would have shown.
    static void setNextAnswer(MsgButton answer);
    static QList<Shown> takeShown();
    static void clearTestHook();

    static QString kindTitle(MsgKind kind);
    // CR LF, LF CR, lone CR and lone LF each become one LF.
    static QString uniformLineBreaks(const QString& text);
    // The buttons in display order, with the empty set read as OK.
    static QList<MsgButton> orderedButtons(MsgButtons buttons);
    static MsgButton defaultButton(MsgButtons buttons);

    MsgButton answer() const { return m_answer; }

protected:
    void reject() override;

private:
    MessageDialog(QWidget* parent, const std::optional<QString>& title, const QString& text,
                  MsgKind kind, MsgButtons buttons);
    void addButtons(MsgButtons buttons);

    MsgButton m_answer = mbCancel;
};

}  // namespace qm
