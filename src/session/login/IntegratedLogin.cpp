#include "session/login/IntegratedLogin.h"

#include "platform/KerberosTicket.h"
#include "platform/SocketWait.h"

namespace qm {

namespace {

constexpr int DefaultPort = 1433;
// The server could not verify the login (the security exchange failed).
constexpr int UntrustedDomain = 18452;
// The client library's "Unable to connect" (with the socket's error) and "Unknown host machine
// name".
constexpr int UnableToConnect = 20009;
constexpr int UnknownHost = 20013;

const DbErrorRecord* clientError(const DbRecords& records, int number) {
    for (const DbErrorRecord& e : records.errors) {
        if (e.dberr == number) {
            return &e;
        }
    }
    return nullptr;
}

QString portText(const ServerAddress& server) {
    return !server.instance.isEmpty()
               ? QStringLiteral("the port of instance %1").arg(server.instance)
               : QStringLiteral("port %1").arg(server.port != 0 ? server.port : DefaultPort);
}

// Why no connection was made, one line; empty when the server was reached. Kerberos comes in
// only once connected, so nothing can be told of the ticket then.
QString connectionFailure(const ServerAddress& server, const DbRecords& records) {
    if (clientError(records, UnknownHost) != nullptr) {
        return QStringLiteral(
                   "The host %1 was not found: check the server's name (or give its address) "
                   "and this computer's name resolution; no connection was made, so the "
                   "Kerberos ticket was not asked for")
            .arg(server.host);
    }
    const DbErrorRecord* failed = clientError(records, UnableToConnect);
    if (failed == nullptr) {
        return QString();
    }
    if (platform::connectionRefused(failed->oserr)) {
        return QStringLiteral(
                   "The server %1 refused the TCP connection on %2: check that SQL Server runs "
                   "there and takes TCP connections on that port, and that no firewall rejects "
                   "them; no connection was made, so the Kerberos ticket was not asked for")
            .arg(server.host, portText(server));
    }
    return QStringLiteral(
               "No TCP connection to the server %1 on %2 could be made (%3): check the address, "
               "the port and the network between; no connection was made, so the Kerberos "
               "ticket was not asked for")
        .arg(server.host, portText(server),
             failed->oserrstr.isEmpty() ? QStringLiteral("no reason given") : failed->oserrstr);
}

bool serverSent(const DbRecords& records, int number) {
    for (const DbMessageRecord& m : records.messages) {
        if (m.msgno == number) {
            return true;
        }
    }
    return false;
}

}  // namespace

QString servicePrincipalName(const ServerAddress& server) {
    // A named instance's port comes from the server's browser service at login time.
    const QString port = !server.instance.isEmpty()
                             ? QStringLiteral("<the port of instance %1>").arg(server.instance)
                             : QString::number(server.port != 0 ? server.port : DefaultPort);
    return QStringLiteral("MSSQLSvc/%1:%2").arg(server.host, port);
}

QStringList integratedLoginAdvice(const ServerAddress& server, const DbRecords& records) {
    if (const QString failure = connectionFailure(server, records); !failure.isEmpty()) {
        return {failure};
    }
    QString principal = servicePrincipalName(server);
    if (serverSent(records, UntrustedDomain)) {
        return {QStringLiteral(
                    "The server could not verify the Kerberos ticket for %1: the server's "
                    "service account must hold that principal's current key (a keytab or the "
                    "SPN registered for that account), and the client's realm must be the "
                    "server's or one it trusts")
                    .arg(principal)};
    }
    if (!records.messages.empty()) {
        return {};
    }
    // The library gave up before sending the login: asking for a ticket the same way tells
    // whether it had none to send. When one is given, the ticket was not the cause: the
    // library's own reason stands alone.
    QStringList lines;
    if (server.instance.isEmpty()) {
        const platform::KerberosTicketCheck check = platform::checkKerberosTicket(
            server.host, server.port != 0 ? server.port : DefaultPort);
        if (!check.principal.isEmpty()) {
            principal = check.principal;
            if (check.problem.isEmpty()) {
                return {};
            }
        }
        if (!check.problem.isEmpty()) {
            lines << QStringLiteral("Kerberos: ") + check.problem;
        }
    }
    lines << QStringLiteral(
                 "Windows Autentication needs a Kerberos ticket for the server's principal %1: "
                 "log on with a domain account (on Linux: kinit user@REALM) and check with klist "
                 "that the ticket has not expired and comes from the server's realm or one it "
                 "trusts")
                 .arg(principal);
    return lines;
}

}  // namespace qm
