#pragma once

#include <QString>
#include <QStringList>

#include "session/login/ClientConfig.h"
#include "session/library/DbMessages.h"

namespace qm {

// The service principal the client library asks a Kerberos ticket for: MSSQLSvc/host:port (the
// default port 1433 when none is given; for a named instance, the port its browser names).
QString servicePrincipalName(const ServerAddress& server);

// What the operator does about a failed integrated login: a connection that could not be made
// (refused, the host not found) said as such; else the ticket advice, one line, after the
// Kerberos library's reason, where no ticket could be had or the server refused it; empty when
// the server named the reason itself (an account it knows but does not let in) or a ticket
// was had and the client library's reason stands.
QStringList integratedLoginAdvice(const ServerAddress& server, const DbRecords& records);

}  // namespace qm
