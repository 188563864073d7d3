#include "TdsTestServer.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <csignal>
#include <stdexcept>

namespace qm::test {

namespace {

constexpr int kStartTimeoutMs = 15000;
const QByteArray kListening = "listening on 127.0.0.1:";

QString encryptionName(TdsTestServer::Encryption e) {
    switch (e) {
        case TdsTestServer::Encryption::Off:
            return QStringLiteral("off");
        case TdsTestServer::Encryption::Required:
            return QStringLiteral("required");
        case TdsTestServer::Encryption::NotSupported:
            break;
    }
    return QStringLiteral("not-supported");
}

QString strictName(TdsTestServer::Strict s) {
    switch (s) {
        case TdsTestServer::Strict::Offered:
            return QStringLiteral("offered");
        case TdsTestServer::Strict::Forced:
            return QStringLiteral("forced");
        case TdsTestServer::Strict::Off:
            break;
    }
    return QStringLiteral("off");
}

void runOpenssl(const QStringList& arguments) {
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        throw std::runtime_error(
            "TDS test server: no certificate: " + openssl.readAll().toStdString() +
            openssl.errorString().toStdString());
    }
}

void writeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        throw std::runtime_error("TDS test server: cannot write " + path.toStdString());
    }
}

void makeAuthority(const QTemporaryDir& dir, const QString& name, const QString& commonName) {
    runOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                "/O=Quillmark tests/CN=" + commonName, "-days", "30", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign", "-keyout", dir.filePath(name + ".key"),
                "-out", dir.filePath(name + ".pem")});
}

QString opensslTime(int days) {
    // A minute back, so that a certificate valid from now is valid by the time it is shown.
    return QDateTime::currentDateTimeUtc().addDays(days).addSecs(-60).toString("yyyyMMddHHmmss'Z'");
}

// The extensions of the server's certificate: its names and what it is meant for.
QByteArray extensions(const QStringList& names, const TdsTestServer::Certificate& c) {
    QStringList alternatives;
    for (const QString& name : names) {
        const bool address = !name.isEmpty() && (name[0].isDigit() || name.contains(':'));
        alternatives << (address ? "IP:" : "DNS:") + name;
    }
    QByteArray out = "basicConstraints=CA:FALSE\n";
    if (c.subjectAltName) {
        out += "subjectAltName=" + alternatives.join(',').toUtf8() + "\n";
    }
    if (!c.extendedKeyUsage.isEmpty()) {
        out += "extendedKeyUsage=" + c.extendedKeyUsage.toUtf8() + "\n";
    }
    return out;
}

// A certificate authority (caFile()) and a server certificate for `names`, made at test time in
// the server's own temporary folder; RSA keys, as SQL Server takes. No key is kept elsewhere.
// The server's certificate is issued with openssl's own CA command, which can date it anywhere.
void makeCertificates(const QTemporaryDir& dir, const QStringList& names,
                      const TdsTestServer::Certificate& c) {
    makeAuthority(dir, "ca", "Quillmark Test CA");
    const QString signer = c.signedByTestAuthority ? "ca" : "other-ca";
    if (!c.signedByTestAuthority) {
        makeAuthority(dir, signer, "Unknown Test CA");
    }
    runOpenssl({"req", "-newkey", "rsa:" + QString::number(c.keyBits), "-nodes", "-subj",
                "/CN=" + names.value(0, "localhost"), "-keyout", dir.filePath("key.pem"), "-out",
                dir.filePath("cert.csr")});
    writeFile(dir.filePath("cert.ext"), extensions(names, c));
    writeFile(dir.filePath("index.txt"), "");
    writeFile(dir.filePath("ca.cnf"),
              ("[ca]\ndefault_ca = test\n[test]\ndatabase = " + dir.filePath("index.txt") +
               "\nnew_certs_dir = " + dir.path() + "\nserial = " + dir.filePath("serial") +
               "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
               "[any]\ncommonName = supplied\n")
                  .toUtf8());
    writeFile(dir.filePath("serial"), "1000\n");
    runOpenssl({"ca", "-batch", "-notext", "-config", dir.filePath("ca.cnf"), "-cert",
                dir.filePath(signer + ".pem"), "-keyfile", dir.filePath(signer + ".key"),
                "-extfile", dir.filePath("cert.ext"), "-startdate", opensslTime(c.validFromDays),
                "-enddate", opensslTime(c.validToDays), "-in", dir.filePath("cert.csr"), "-out",
                dir.filePath("cert.pem")});
}

QString offerName(TdsTestServer::TlsOffer offer) {
    switch (offer) {
        case TdsTestServer::TlsOffer::Tls10Only:
            return QStringLiteral("tls1.0");
        case TdsTestServer::TlsOffer::RsaKeyExchangeOnly:
            return QStringLiteral("rsa-key-exchange");
        case TdsTestServer::TlsOffer::Current:
            break;
    }
    return QStringLiteral("current");
}

QStringList serverArguments(const TdsTestServer::Options& o, const QString& recordFile,
                            const QString& cert, const QString& key) {
    QStringList args{QStringLiteral(QUILLMARK_TDS_SERVER),
                     "--port",
                     "0",
                     "--user",
                     o.user,
                     "--password",
                     o.password,
                     "--record",
                     recordFile};
    if (o.allowIntegrated) {
        args << "--allow-integrated";
    }
    if (!o.kerberosKeytab.isEmpty()) {
        args << "--kerberos-keytab" << o.kerberosKeytab;
    }
    for (const QString& login : o.windowsLogins) {
        args << "--windows-login" << login;
    }
    for (const QString& db : o.databases) {
        args << "--database" << db;
    }
    if (!o.seedFile.isEmpty()) {
        args << "--seed" << o.seedFile;
    }
    if (!o.stateFile.isEmpty()) {
        args << "--state" << o.stateFile;
    }
    if (o.streamMs > 0) {
        args << "--stream-ms" << QString::number(o.streamMs);
    }
    if (!o.fault.isEmpty()) {
        args << "--fault" << o.fault;
    }
    if (o.replyDelayMs > 0) {
        args << "--reply-delay-ms" << QString::number(o.replyDelayMs);
    }
    if (o.encryption != TdsTestServer::Encryption::NotSupported) {
        args << "--encryption" << encryptionName(o.encryption);
    }
    if (o.strict != TdsTestServer::Strict::Off) {
        args << "--strict" << strictName(o.strict);
    }
    if (o.encryption != TdsTestServer::Encryption::NotSupported ||
        o.strict != TdsTestServer::Strict::Off) {
        args << "--tls-cert" << cert << "--tls-key" << key << "--tls-offer"
             << offerName(o.tlsOffer);
    }
    return args;
}

// Reads the first stdout line; the server prints it once it accepts connections.
int waitForPort(QProcess& process) {
    QDeadlineTimer deadline(kStartTimeoutMs);
    while (!process.canReadLine()) {
        if (process.state() == QProcess::NotRunning || deadline.hasExpired()) {
            throw std::runtime_error(
                "TDS test server did not start: " + process.readAllStandardError().toStdString() +
                process.errorString().toStdString());
        }
        process.waitForReadyRead(100);
    }
    const QByteArray line = process.readLine().trimmed();
    if (!line.startsWith(kListening)) {
        throw std::runtime_error("TDS test server printed an unexpected first line: " +
                                 line.toStdString());
    }
    return line.mid(kListening.size()).toInt();
}

// Whether every thread of the process has stopped: the signal is only queued when kill()
// returns, and a thread busy on the other core may still answer a request meanwhile.
bool allThreadsStopped(qint64 pid) {
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList ids = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& id : ids) {
        QFile stat(tasks + "/" + id + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;  // the thread has ended
        }
        const QByteArray line = stat.readAll();
        // The state follows the command name, which is in parentheses.
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0 || close + 2 >= line.size() || line[close + 2] != 'T') {
            return false;
        }
    }
    return !ids.isEmpty();
}

}  // namespace

TdsTestServer::TdsTestServer() : TdsTestServer(Options{}) {}

TdsTestServer::TdsTestServer(Options options)
    : options_(std::move(options)), process_(std::make_unique<QProcess>()) {
    if (!dir_.isValid()) {
        throw std::runtime_error("TDS test server: no temporary folder");
    }
    const QString cert = dir_.filePath("cert.pem");
    const QString key = dir_.filePath("key.pem");
    if (options_.encryption != Encryption::NotSupported || options_.strict != Strict::Off) {
        makeCertificates(dir_, options_.certificateNames, options_.certificate);
    }
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(options_.environment);
    process_->setProcessEnvironment(env);
    process_->start(QStringLiteral(QUILLMARK_PYTHON),
                    serverArguments(options_, dir_.filePath("record.jsonl"), cert, key));
    try {
        port_ = waitForPort(*process_);
    } catch (...) {
        stop();
        throw;
    }
}

TdsTestServer::~TdsTestServer() {
    stop();
}

void TdsTestServer::stop() {
    if (!process_ || process_->state() == QProcess::NotRunning) {
        return;
    }
    resume();
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

void TdsTestServer::suspend() {
    if (process_ && process_->state() == QProcess::Running) {
        const qint64 pid = process_->processId();
        ::kill(static_cast<pid_t>(pid), SIGSTOP);
        QDeadlineTimer deadline(5000);
        while (!allThreadsStopped(pid) && !deadline.hasExpired()) {
            QThread::msleep(2);
        }
    }
}

void TdsTestServer::resume() {
    if (process_ && process_->state() == QProcess::Running) {
        ::kill(static_cast<pid_t>(process_->processId()), SIGCONT);
    }
}

std::vector<QJsonObject> TdsTestServer::records() const {
    std::vector<QJsonObject> out;
    QFile file(dir_.filePath("record.jsonl"));
    if (!file.open(QIODevice::ReadOnly)) {
        return out;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject()) {  // a line still being written is not complete JSON yet
            out.push_back(doc.object());
        }
    }
    return out;
}

std::vector<QJsonObject> TdsTestServer::records(const QString& event) const {
    std::vector<QJsonObject> out;
    for (const QJsonObject& r : records()) {
        if (r.value("event").toString() == event) {
            out.push_back(r);
        }
    }
    return out;
}

QStringList TdsTestServer::batches() const {
    QStringList out;
    for (const QJsonObject& r : records("batch")) {
        out << r.value("text").toString();
    }
    return out;
}

QJsonObject TdsTestServer::lastLogin() const {
    const std::vector<QJsonObject> logins = records("login");
    return logins.empty() ? QJsonObject() : logins.back();
}

int TdsTestServer::requestCount(int connection) const {
    int count = 0;
    for (const QJsonObject& r : records()) {
        const QString event = r.value("event").toString();
        if (r.value("conn").toInt() == connection && (event == "batch" || event == "rpc")) {
            ++count;
        }
    }
    return count;
}

TdsRelay::TdsRelay(const TdsTestServer& target, Attack attack)
    : process_(std::make_unique<QProcess>()) {
    const QString relay = QFileInfo(QStringLiteral(QUILLMARK_TDS_SERVER))
                              .dir()
                              .filePath(QStringLiteral("tds_relay.py"));
    QStringList args{relay, QStringLiteral("--target-port"), QString::number(target.port())};
    if (attack == Attack::DropAtHandshake) {
        args << QStringLiteral("--drop-at-handshake");
    } else if (attack == Attack::ResetAtHandshake) {
        args << QStringLiteral("--reset-at-handshake");
    } else if (attack == Attack::Capture) {
        args << QStringLiteral("--capture") << dir_.path();
    }
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    process_->start(QStringLiteral(QUILLMARK_PYTHON), args);
    try {
        port_ = waitForPort(*process_);
    } catch (...) {
        process_->kill();
        process_->waitForFinished(5000);
        throw;
    }
}

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

QByteArray TdsRelay::fromClient(int connection) const {
    return readAll(dir_.filePath(QString::number(connection) + QStringLiteral(".client")));
}

QByteArray TdsRelay::fromServer(int connection) const {
    return readAll(dir_.filePath(QString::number(connection) + QStringLiteral(".server")));
}

TdsRelay::~TdsRelay() {
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

namespace {

QByteArray readStateFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

std::vector<QJsonObject> TdsTestServer::tableRows(const QString& stateFile, const QString& table) {
    std::vector<QJsonObject> rows;
    const QJsonDocument state = QJsonDocument::fromJson(readStateFile(stateFile));
    for (const QJsonValue db : state.object().value(QStringLiteral("databases")).toArray()) {
        if (db[QStringLiteral("name")].toString() != QStringLiteral("dbVantorel")) {
            continue;
        }
        for (const QJsonValue object : db[QStringLiteral("objects")].toArray()) {
            if (object[QStringLiteral("name")].toString() != table) {
                continue;
            }
            const QJsonArray columns = object[QStringLiteral("columns")].toArray();
            for (const QJsonValue row : object[QStringLiteral("rows")].toArray()) {
                QJsonObject named;
                for (qsizetype c = 0; c < columns.size(); ++c) {
                    named.insert(columns[c][QStringLiteral("name")].toString(), row[c]);
                }
                rows.push_back(named);
            }
        }
    }
    return rows;
}

}  // namespace qm::test
