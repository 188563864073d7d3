#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/WindowOps.h"

namespace qm::test {

// The test server offers no encryption unless a test asks for it: logins of tests about other
// things take what it offers.
inline LoginSecurity optionalEncryption() {
    LoginSecurity security;
    security.encryption = Encryption::Optional;
    return security;
}

// A window stand-in for tests: records every call in order (as readable texts in `calls`, and
// the state each call leaves behind in the fields) and answers message dialogs from a queue.
class RecordingWindowOps : public WindowOps {
public:
    struct Dialog {
        std::optional<QString> title;
        QString text;
        MsgKind kind;
        MsgButtons buttons;
    };

    // Operator inputs returned by inputs().
    OperatorInputs operatorInputs;
    // Answers for messageDialog, taken front first; an empty queue is a test error.
    std::deque<MsgButton> answers;
    // Called inside catchUp(), to act while a handler yields.
    std::function<void()> onCatchUp;

    // inputs() and loginFlag() are const in the interface but are recorded too.
    mutable QStringList calls;
    std::vector<Dialog> dialogs;
    int showLogPageCount = 0;
    int catchUpCount = 0;
    QString loginCaption;
    int loginFlagValue = 0;
    bool loginCursorBusy = false;
    bool patchEnabled = false;
    QStringList statusTexts{QString(), QString()};
    int progressMaximum = 0;
    int progressPosition = 0;
    int progressStep = 0;
    std::optional<QString> headerText;

    void answer(MsgButton button) { answers.push_back(button); }

    void showLogPage() override {
        ++showLogPageCount;
        calls << QStringLiteral("showLogPage");
    }
    void catchUp() override {
        ++catchUpCount;
        calls << QStringLiteral("catchUp");
        if (onCatchUp) {
            onCatchUp();
        }
    }
    OperatorInputs inputs() const override {
        calls << QStringLiteral("inputs");
        return operatorInputs;
    }
    void setLoginButton(const QString& caption, int loggedInFlag) override {
        loginCaption = caption;
        loginFlagValue = loggedInFlag;
        calls << QStringLiteral("setLoginButton(%1,%2)").arg(caption).arg(loggedInFlag);
    }
    int loginFlag() const override {
        calls << QStringLiteral("loginFlag");
        return loginFlagValue;
    }
    void setLoginCursorBusy(bool busy) override {
        loginCursorBusy = busy;
        calls << QStringLiteral("setLoginCursorBusy(%1)").arg(busy);
    }
    void setPatchEnabled(bool enabled) override {
        patchEnabled = enabled;
        calls << QStringLiteral("setPatchEnabled(%1)").arg(enabled);
    }
    void setStatusText(int panel, const QString& text) override {
        while (statusTexts.size() <= panel) {
            statusTexts.append(QString());
        }
        statusTexts[panel] = text;
        calls << QStringLiteral("setStatusText(%1,%2)").arg(panel).arg(text);
    }
    void setProgress(int maximum, int position, int step) override {
        progressMaximum = maximum;
        progressPosition = position;
        progressStep = step;
        calls << QStringLiteral("setProgress(%1,%2,%3)").arg(maximum).arg(position).arg(step);
    }
    void setProgressPosition(int position) override {
        progressPosition = position;
        calls << QStringLiteral("setProgressPosition(%1)").arg(position);
    }
    void setHeaderText(const QString& text) override {
        headerText = text;
        calls << QStringLiteral("setHeaderText(%1)").arg(text);
    }
    MsgButton messageDialog(const std::optional<QString>& title, const QString& text, MsgKind kind,
                            MsgButtons buttons) override {
        dialogs.push_back({title, text, kind, buttons});
        calls << QStringLiteral("messageDialog(%1)").arg(text);
        if (answers.empty()) {
            throw std::logic_error("RecordingWindowOps: no answer queued for: " +
                                   text.toStdString());
        }
        const MsgButton button = answers.front();
        answers.pop_front();
        return button;
    }
};

}  // namespace qm::test
