#include "console/window/MessageDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <deque>
#include <utility>

namespace qm {

namespace {

std::deque<MsgButton>& queuedAnswers() {
    static std::deque<MsgButton> answers;
    return answers;
}

QList<MessageDialog::Shown>& shownDialogs() {
    static QList<MessageDialog::Shown> shown;
    return shown;
}

QStyle::StandardPixmap kindIcon(MsgKind kind) {
    switch (kind) {
        case MsgKind::Warning:
            return QStyle::SP_MessageBoxWarning;
        case MsgKind::Error:
            return QStyle::SP_MessageBoxCritical;
        case MsgKind::Information:
            return QStyle::SP_MessageBoxInformation;
        case MsgKind::Confirmation:
            break;
    }
    return QStyle::SP_MessageBoxQuestion;
}

// The platform's usual caption for a standard button.
QString caption(MsgButton button) {
    QDialogButtonBox box;
    switch (button) {
        case mbYes:
            return box.addButton(QDialogButtonBox::Yes)->text();
        case mbNo:
            return box.addButton(QDialogButtonBox::No)->text();
        case mbOK:
            return box.addButton(QDialogButtonBox::Ok)->text();
        default:
            return box.addButton(QDialogButtonBox::Cancel)->text();
    }
}

const char* buttonName(MsgButton button) {
    switch (button) {
        case mbYes:
            return "btnYes";
        case mbNo:
            return "btnNo";
        case mbOK:
            return "btnOK";
        default:
            return "btnCancel";
    }
}

}  // namespace

MsgButton MessageDialog::ask(QWidget* parent, const std::optional<QString>& title,
                             const QString& text, MsgKind kind, MsgButtons buttons) {
    if (!queuedAnswers().empty()) {
        const MsgButton answer = queuedAnswers().front();
        queuedAnswers().pop_front();
        shownDialogs().append({title, text, kind, buttons});
        return answer;
    }
    MessageDialog dialog(parent, title, text, kind, buttons);
    dialog.exec();
    return dialog.answer();
}

void MessageDialog::setNextAnswer(MsgButton answer) {
    queuedAnswers().push_back(answer);
}

QList<MessageDialog::Shown> MessageDialog::takeShown() {
    return std::exchange(shownDialogs(), {});
}

void MessageDialog::clearTestHook() {
    queuedAnswers().clear();
    shownDialogs().clear();
}

QString MessageDialog::kindTitle(MsgKind kind) {
    switch (kind) {
        case MsgKind::Warning:
            return QStringLiteral("Warning");
        case MsgKind::Error:
            return QStringLiteral("Error");
        case MsgKind::Information:
            return QStringLiteral("Information");
        case MsgKind::Confirmation:
            break;
    }
    return QStringLiteral("Confirmation");
}

QString MessageDialog::uniformLineBreaks(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'\r' && c != u'\n') {
            out.append(c);
            continue;
        }
        out.append(u'\n');
        // The other break character right after this one belongs to the same break.
        const QChar pair = c == u'\r' ? u'\n' : u'\r';
        if (i + 1 < text.size() && text[i + 1] == pair) {
            ++i;
        }
    }
    return out;
}

QList<MsgButton> MessageDialog::orderedButtons(MsgButtons buttons) {
    if ((buttons & (mbYes | mbNo | mbOK | mbCancel)) == 0) {
        buttons = mbOK;
    }
    QList<MsgButton> ordered;
    for (MsgButton b : {mbYes, mbNo, mbOK, mbCancel}) {
        if (buttons & b) {
            ordered.append(b);
        }
    }
    return ordered;
}

MsgButton MessageDialog::defaultButton(MsgButtons buttons) {
    const QList<MsgButton> present = orderedButtons(buttons);
    for (MsgButton b : {mbYes, mbOK, mbCancel, mbNo}) {
        if (present.contains(b)) {
            return b;
        }
    }
    return mbOK;
}

MessageDialog::MessageDialog(QWidget* parent, const std::optional<QString>& title,
                             const QString& text, MsgKind kind, MsgButtons buttons)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("MessageDialog"));
    setModal(true);
    setWindowTitle(title.value_or(kindTitle(kind)));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(kindIcon(kind), nullptr, this).pixmap(size, size));
    icon->setAlignment(Qt::AlignTop);

    // Plain text: messages carry SQL and server texts, never markup.
    auto* label = new QLabel(uniformLineBreaks(text), this);
    label->setObjectName(QStringLiteral("text"));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* body = new QHBoxLayout;
    body->addWidget(icon);
    body->addSpacing(12);
    body->addWidget(label, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addLayout(body);
    addButtons(buttons);
}

void MessageDialog::addButtons(MsgButtons buttons) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    const MsgButton preferred = defaultButton(buttons);
    for (MsgButton b : orderedButtons(buttons)) {
        auto* button = new QPushButton(caption(b), this);
        button->setObjectName(QLatin1String(buttonName(b)));
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, b] {
            m_answer = b;
            done(QDialog::Accepted);
        });
        row->addWidget(button);
        if (b == preferred) {
            button->setDefault(true);
            button->setFocus(Qt::OtherFocusReason);
        }
    }
    static_cast<QVBoxLayout*>(layout())->addLayout(row);
}

void MessageDialog::reject() {
    m_answer = mbCancel;
    QDialog::reject();
}

}  // namespace qm
