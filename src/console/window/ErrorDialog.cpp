#include "console/window/ErrorDialog.h"

#include <QMessageBox>
#include <deque>
#include <utility>

namespace qm {

namespace {

std::deque<ErrorDialog::Answer>& queuedAnswers() {
    static std::deque<ErrorDialog::Answer> answers;
    return answers;
}

QStringList& shownTexts() {
    static QStringList shown;
    return shown;
}

}  // namespace

ErrorDialog::Answer ErrorDialog::ask(QWidget* parent, const QString& title, const QString& text) {
    if (!queuedAnswers().empty()) {
        const Answer answer = queuedAnswers().front();
        queuedAnswers().pop_front();
        shownTexts().append(text);
        return answer;
    }
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok | QMessageBox::Abort,
                    parent);
    box.setObjectName(QStringLiteral("ErrorDialog"));
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    // Escape and the title bar's close button go on, as OK does.
    box.setEscapeButton(QMessageBox::Ok);
    return box.exec() == QMessageBox::Abort ? Abort : Continue;
}

void ErrorDialog::setNextAnswer(Answer answer) {
    queuedAnswers().push_back(answer);
}

QStringList ErrorDialog::takeShown() {
    return std::exchange(shownTexts(), {});
}

void ErrorDialog::clearTestHook() {
    queuedAnswers().clear();
    shownTexts().clear();
}

}  // namespace qm
