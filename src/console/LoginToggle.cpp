#include "console/LoginToggle.h"

#include "catalogue/VersionNumber.h"
#include "common/Error.h"
#include "common/RunLog.h"
#include "common/Secret.h"
#include "common/WindowOps.h"
#include "runner/ScriptRunner.h"
#include "platform/TlsFacts.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"
#include "session/login/TlsRefusal.h"
#include "session/tracking/TrackingStore.h"

namespace qm {

namespace {

// Keeps the login button's cursor busy until released, also when an error leaves the handler.
class BusyCursor {
public:
    explicit BusyCursor(WindowOps& window) : m_window(window) { m_window.setLoginCursorBusy(true); }
    ~BusyCursor() { release(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

    void release() {
        if (m_busy) {
            m_busy = false;
            m_window.setLoginCursorBusy(false);
        }
    }

private:
    WindowOps& m_window;
    bool m_busy = true;
};

// "Logout OK!" only for a logout the server answered.
void logout(LoginContext& ctx) {
    ctx.window.setLoginButton(QStringLiteral("Login"), 0);
    // Logged out means no patch run, even when closing the session failed.
    struct DisablePatch {
        WindowOps& window;
        ~DisablePatch() { window.setPatchEnabled(false); }
    } disablePatch{ctx.window};
    const QString unconfirmed = QStringLiteral("Logout não confirmado pelo servidor");
    bool answered = false;
    try {
        answered = ctx.DBConn.disconnect();
    } catch (const Error& e) {
        ctx.log.AddLog(unconfirmed + QStringLiteral(": ") + e.text());
        throw;
    }
    ctx.log.AddLog(answered ? QStringLiteral("Logout OK!")
                            : unconfirmed + QStringLiteral(": a conexão já estava perdida."));
}

void resetRunDisplay(LoginContext& ctx) {
    for (int panel = 0; panel < 3; ++panel) {
        ctx.window.setStatusText(panel, QString());
    }
    ctx.window.setProgressPosition(0);
    ctx.log.ClearLog();
}

// Steps up to the connect; false (with the reason logged) when the inputs are not usable.
bool applyInputs(LoginContext& ctx, BusyCursor& cursor) {
    const OperatorInputs in = ctx.window.inputs();
    auto refuse = [&](const QString& message) {
        cursor.release();
        ctx.log.AddLog(message);
        return false;
    };
    if (in.authIndex < 0) {
        return refuse(QStringLiteral("Atenção, escolha o método de autenticação !"));
    }
    if (in.server.isEmpty()) {
        return refuse(QStringLiteral("Atenção, digite o nome ou IP do servidor !"));
    }
    ctx.DBConn.HostName = in.server;
    const std::optional<int32_t> port = tryParseVersionNumber(in.port);
    if (!port) {
        return refuse(QStringLiteral("Atenção, porta do SQL Server inválida !"));
    }
    ctx.DBConn.Port = *port;
    ctx.DBConn.Properties.clear();
    ctx.DBConn.Security = in.security;
    ctx.DBConn.User = in.user;
    if (in.authIndex != 0) {
        ctx.DBConn.Properties << QStringLiteral("Trusted=yes");
    } else {
        ctx.DBConn.Password = in.password;
    }
    return true;
}

QString serverLogin(Connection& conn) {
    Query query(conn);
    query.addSQL(QStringLiteral("select SUSER_SNAME() as login_name"));
    query.Open();
    const QString name =
        query.IsEmpty() ? QString() : query.field(0, QStringLiteral("login_name")).toString();
    query.Close();
    return name;
}

void login(LoginContext& ctx) {
    BusyCursor cursor(ctx.window);
    resetRunDisplay(ctx);
    ctx.DBConn.disconnect();
    if (!applyInputs(ctx, cursor)) {
        return;
    }
    if (ctx.DBConn.Security.trustServerCertificate) {
        ctx.log.AddLog(QStringLiteral(
            "Atenção, o certificado do servidor não é verificado (confiar no certificado do "
            "servidor): a sessão é cifrada, mas o servidor pode não ser quem diz ser !"));
    }
    auto logNotices = [&] {
        for (const QString& line : ctx.DBConn.loginNotices()) {
            ctx.log.AddLog(line);
        }
    };
    // The session is open or refused: the password is not needed again.
    struct WipePassword {
        QString& password;
        ~WipePassword() { wipe(password); }
    } wipePassword{ctx.DBConn.Password};
    try {
        ctx.DBConn.connect();
    } catch (const Error& e) {
        cursor.release();
        logNotices();
        ctx.log.AddLog(e.text());
        return;
    }
    logNotices();
    if (const QString note = tlsAcceptanceNote(platform::tlsFacts()); !note.isEmpty()) {
        ctx.log.AddLog(note);
    }
    ctx.log.AddLog(QString());
    ctx.log.AddLog(QStringLiteral("Verificando a tabela tQuillmark !!!"));
    ctx.tQuillmark.run();
    cursor.release();
    ctx.log.AddLog(QStringLiteral("Login OK!"));
    ctx.window.setLoginButton(QStringLiteral("Logout"), 1);
    ctx.window.setPatchEnabled(true);
    if (ctx.DBConn.trusted()) {
        // The account the server verified, which the window's user box (taken from the
        // environment) need not be.
        ctx.log.AddLog(QStringLiteral("Usuário no servidor: ") + serverLogin(ctx.DBConn));
    }
    ctx.DbPatchVersion = 0;
    ctx.DbPatchVersion = ctx.store.readRecordedVersion();
    if (ctx.DbPatchVersion > 0) {
        ctx.log.AddLog(QStringLiteral("Versão do patch do banco de dados: ") +
                       QString::number(ctx.DbPatchVersion));
    }
}

}  // namespace

void loginToggle(LoginContext& ctx) {
    ctx.window.showLogPage();
    ctx.window.catchUp();
    if (ctx.window.loginFlag() != 0) {
        logout(ctx);
    } else {
        login(ctx);
    }
}

}  // namespace qm
