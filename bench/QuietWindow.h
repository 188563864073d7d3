#pragma once

#include "common/WindowOps.h"

// The test server offers no TLS: the benchmarks measure the run, not the encryption.
inline qm::LoginSecurity unencryptedLogin() {
    qm::LoginSecurity security;
    security.encryption = qm::Encryption::Optional;
    return security;
}

// A window that says yes to every question and remembers only the login flag.
class QuietWindow : public qm::WindowOps {
public:
    qm::OperatorInputs in;
    int flag = 0;

    void showLogPage() override {}
    void catchUp() override {}
    qm::OperatorInputs inputs() const override { return in; }
    void setLoginButton(const QString&, int loggedInFlag) override { flag = loggedInFlag; }
    int loginFlag() const override { return flag; }
    void setLoginCursorBusy(bool) override {}
    void setPatchEnabled(bool) override {}
    void setStatusText(int, const QString&) override {}
    void setProgress(int, int, int) override {}
    void setProgressPosition(int) override {}
    void setHeaderText(const QString&) override {}
    qm::MsgButton messageDialog(const std::optional<QString>&, const QString&, qm::MsgKind,
                                qm::MsgButtons buttons) override {
        return (buttons & qm::mbYes) ? qm::mbYes : qm::mbOK;
    }
};
