#pragma once

#include <QString>

#include "common/WindowOps.h"
#include "console/cli/Terminal.h"

namespace qm {
class CatalogueTree;
}

namespace qm::cli {

class ProgressLine;

// How the command line answers the run's confirmations.
struct ConsoleAnswers {
    bool yes = false;                // --yes: every confirmation answered with yes
    bool allowOlderRelease = false;  // --allow-older-release: the version guard may pass
    bool rerunInterrupted = false;   // --rerun-interrupted: interrupted scripts may run again
};

// The window operations on a terminal: the inputs come from the command line, message dialogs
// become questions on standard error answered on standard input, and the status and progress
// settings feed the progress line. There are no window events to catch up with.
class ConsoleWindowOps : public WindowOps {
public:
    ConsoleWindowOps(OperatorInputs inputs, ConsoleAnswers answers, ConsoleStreams streams,
                     ProgressLine& progress);

    // The catalogue the progress line counts scripts in.
    void setCatalogue(const CatalogueTree* tv) { m_tv = tv; }

    void showLogPage() override {}
    void catchUp() override {}
    OperatorInputs inputs() const override { return m_inputs; }
    // After the login the password is not needed again: its copy here is wiped.
    void forgetPassword();

    void setLoginButton(const QString&, int loggedInFlag) override { m_loginFlag = loggedInFlag; }
    int loginFlag() const override { return m_loginFlag; }
    void setLoginCursorBusy(bool) override {}
    void setPatchEnabled(bool) override {}

    void setStatusText(int panel, const QString& text) override;
    void setProgress(int maximum, int position, int step) override;
    void setProgressPosition(int position) override { m_position = position; }

    void setHeaderText(const QString&) override {}
    void setServerMessage(const QString& text) override;
    // On a terminal only, as the script line.
    void setWaitText(const QString& text) override;

    MsgButton messageDialog(const std::optional<QString>& title, const QString& text, MsgKind kind,
                            MsgButtons buttons) override;

private:
    // A yes/no question on the terminal, "[s/N]"; --yes answers it, no terminal refuses it.
    bool ask(const QString& question);
    bool isVersionGuard(const QString& text) const;
    int scriptNumber(int upToPosition) const;

    OperatorInputs m_inputs;
    ConsoleAnswers m_answers;
    ConsoleStreams m_streams;
    ProgressLine& m_progress;
    const CatalogueTree* m_tv = nullptr;
    int m_loginFlag = 0;
    int m_position = 0;
};

}  // namespace qm::cli
