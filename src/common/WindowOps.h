#pragma once

#include <QString>
#include <optional>

#include "common/LoginSecurity.h"

namespace qm {

enum class MsgKind { Warning, Error, Information, Confirmation };

enum MsgButton : int { mbNone = 0, mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8 };
using MsgButtons = int;  // a set of MsgButton values

// What the operator typed into the connection panel.
struct OperatorInputs {
    QString server;          // edtInstancia
    QString port;            // edtPorta
    int authIndex = -1;      // cbAuth: -1 none, 0 SQL Server, 1 Windows
    QString user;            // edtUsername
    QString password;        // edtPassword
    LoginSecurity security;  // cbEncrypt, chkTrustCert
};

// The one interface through which the logic touches the screen. The Qt window implements it;
// tests implement it with scripted answers.
class WindowOps {
public:
    virtual ~WindowOps() = default;

    virtual void showLogPage() = 0;
    // Handle the window events already waiting, then return.
    virtual void catchUp() = 0;
    virtual OperatorInputs inputs() const = 0;

    virtual void setLoginButton(const QString& caption, int loggedInFlag) = 0;
    virtual int loginFlag() const = 0;
    virtual void setLoginCursorBusy(bool busy) = 0;
    virtual void setPatchEnabled(bool enabled) = 0;

    virtual void setStatusText(int panel, const QString& text) = 0;
    virtual void setProgress(int maximum, int position, int step) = 0;
    virtual void setProgressPosition(int position) = 0;

    virtual void setHeaderText(const QString& text) = 0;

    // The newest message the server sent while the running script's batches run (PRINT,
    // RAISERROR ... WITH NOWAIT); empty: none. Never part of the run's log. A presentation
    // without room for it leaves it out.
    virtual void setServerMessage(const QString& text) { static_cast<void>(text); }

    // How far a wait the operator sees is ("Lendo scripts: N de M"); empty: it is over. The
    // window shows it in the status bar's second panel.
    virtual void setWaitText(const QString& text) { setStatusText(1, text); }

    // Modal; returns the button pressed (mbCancel for Escape or the title bar).
    virtual MsgButton messageDialog(const std::optional<QString>& title, const QString& text,
                                    MsgKind kind, MsgButtons buttons) = 0;
};

}  // namespace qm
