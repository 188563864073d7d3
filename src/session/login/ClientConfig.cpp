#include "session/login/ClientConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cctype>
#include <cstring>
#include <utility>

#include "common/Error.h"

namespace qm {

namespace {

// The library reads its settings with fgets into 256 bytes: a longer line is read as two.
constexpr qsizetype LineLimit = 255;

const char* const MinimumCiphers =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL:@SECLEVEL=2";

bool librarySpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Appends the non-space characters from `from` up to one of `stopAt` (or the end) to `out`, one
// space where a run of white space stood between two of them, lower-cased when asked: how the
// library takes a name or a value. Returns where it stopped.
const char* collapsed(const char* from, const char* stopAt, QByteArray& out, bool lower) {
    char previous = 0;
    for (; *from != '\0' && std::strchr(stopAt, *from) == nullptr; ++from) {
        if (!librarySpace(*from)) {
            if (librarySpace(previous) && !out.isEmpty()) {
                out += ' ';
            }
            out +=
                lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(*from))) : *from;
        }
        previous = *from;
    }
    return from;
}

// One line as the library reads it: {option, value}; a section line gives {"[name", ""}.
std::pair<QByteArray, QByteArray> readAsLibrary(const QByteArray& line) {
    const char* s = line.constData();
    while (*s != '\0' && librarySpace(*s)) {
        ++s;
    }
    QByteArray option;
    QByteArray value;
    if (*s == ';' || *s == '#') {
        return {};
    }
    s = collapsed(s, "=", option, true);
    if (*s == '=') {
        ++s;
    }
    collapsed(s, ";#", value, false);
    if (option.startsWith('[')) {
        const qsizetype close = option.indexOf(']');
        return {close < 0 ? option : option.left(close), QByteArray()};
    }
    return {option, value};
}

// Refuses what the library would read otherwise than written: the line's length, and every
// character that its reader takes apart, drops or changes.
void checkWritable(const QString& what, const QString& value, bool asciiOnly = false) {
    static const QString forbidden = QStringLiteral(";#[]=");
    bool ok = value == value.trimmed() && !value.contains(QStringLiteral("  "));
    for (QChar c : value) {
        const bool control = c.unicode() < 0x20 || c.unicode() == 0x7f;
        const bool otherSpace = c.isSpace() && c != QLatin1Char(' ');
        ok = ok && !control && !otherSpace && !forbidden.contains(c) &&
             !(asciiOnly && c.unicode() > 0x7e);
    }
    if (!ok) {
        throw DatabaseError(
            QStringLiteral("The %1 \"%2\" holds a character the client library cannot take "
                           "(; # [ ] =, a tab, a line break, other white space than single "
                           "spaces%3)")
                .arg(what, value,
                     asciiOnly ? QStringLiteral(", or a character outside ASCII") : QString()));
    }
}

// A settings line, checked to be read back by the library as exactly this option and value.
QByteArray checkedLine(const QString& what, const QString& shown, const QByteArray& line,
                       const std::pair<QByteArray, QByteArray>& meant) {
    if (line.size() > LineLimit) {
        throw DatabaseError(QStringLiteral("The %1 \"%2\" is too long for the client library: "
                                           "its settings line would have %3 bytes, and the "
                                           "library reads lines of at most %4")
                                .arg(what, shown)
                                .arg(line.size())
                                .arg(LineLimit));
    }
    if (readAsLibrary(line) != meant) {
        throw DatabaseError(
            QStringLiteral("The %1 \"%2\" would not reach the client library as written")
                .arg(what, shown));
    }
    return line;
}

QByteArray line(const char* option, const QString& value, const QString& what = {}) {
    const QByteArray bytes = value.toUtf8();
    return checkedLine(what.isEmpty() ? QLatin1String(option) : what, value,
                       QByteArray("    ") + option + " = " + bytes + '\n',
                       {QByteArray(option), bytes});
}

QByteArray sectionLine(const QString& name) {
    checkWritable(QStringLiteral("server name"), name, true);
    const QByteArray bytes = name.toUtf8();
    return checkedLine(QStringLiteral("server name"), name, "[" + bytes + "]\n",
                       {"[" + bytes.toLower(), QByteArray()});
}

const char* encryptionValue(Encryption encryption) {
    switch (encryption) {
        case Encryption::Optional:
            return "request";
        case Encryption::Strict:
            return "strict";
        case Encryption::Mandatory:
            break;
    }
    return "require";
}

QByteArray readAuthority(const QString& path) {
    // Opening a FIFO or a device would wait for a writer, or read without end.
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        throw DatabaseError(
            QStringLiteral("The certificate authority file %1 is not a regular file")
                .arg(QDir::toNativeSeparators(path)));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw DatabaseError(QStringLiteral("The certificate authority file %1 cannot be read: %2")
                                .arg(QDir::toNativeSeparators(path), file.errorString()));
    }
    QByteArray pem = file.readAll();
    if (!pem.contains("-----BEGIN CERTIFICATE-----")) {
        throw DatabaseError(
            QStringLiteral("The certificate authority file %1 holds no PEM certificate")
                .arg(QDir::toNativeSeparators(path)));
    }
    return pem;
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
        !file.flush()) {
        throw DatabaseError(QStringLiteral("The client library's settings could not be written "
                                           "to %1: %2")
                                .arg(QDir::toNativeSeparators(path), file.errorString()));
    }
}

}  // namespace

ServerAddress ServerAddress::of(const QString& hostName, int32_t port) {
    ServerAddress a;
    const qsizetype slash = hostName.indexOf(QLatin1Char('\\'));
    if (slash >= 0) {
        a.name = hostName;
        a.host = hostName.left(slash);
        a.instance = hostName.mid(slash + 1);
        return a;
    }
    a.host = hostName;
    a.port = port;
    a.name = port == 0 ? hostName : hostName + QLatin1Char(':') + QString::number(port);
    return a;
}

QByteArray ClientConfig::text(const ServerAddress& server, const LoginSecurity& security,
                              const QString& authoritiesPath, NameCheck nameCheck) {
    QByteArray out = sectionLine(server.name);
    out += line("host", server.host, QStringLiteral("server name"));
    if (server.port != 0) {
        out += line("port", QString::number(server.port));
    }
    if (!server.instance.isEmpty()) {
        out += line("instance", server.instance, QStringLiteral("instance name"));
    }
    out += line("encryption", QLatin1String(encryptionValue(security.encryption)));
    // The channel's minimum where the library's TLS is OpenSSL: no TLS 1.0, and only
    // forward-secret AEAD suites (TLS 1.2 and later) with keys of 2048 bits or more. A GnuTLS
    // build ignores the cipher line; the program's handshake watcher holds it there.
    out += line("enable tls v1", QStringLiteral("no"));
    out += line("openssl ciphers", QLatin1String(MinimumCiphers));
    if (!authoritiesPath.isEmpty()) {
        checkWritable(QStringLiteral("settings folder"), authoritiesPath);
        out += line("ca file", QDir::toNativeSeparators(authoritiesPath),
                    QStringLiteral("settings folder"));
        out += line("check certificate hostname",
                    nameCheck == NameCheck::On ? QStringLiteral("yes") : QStringLiteral("no"));
        if (nameCheck == NameCheck::On && !security.hostNameInCertificate.isEmpty()) {
            checkWritable(QStringLiteral("host name in the certificate"),
                          security.hostNameInCertificate);
            out += line("certificate hostname", security.hostNameInCertificate,
                        QStringLiteral("host name in the certificate"));
        }
    }
    return out;
}

ClientConfig::ClientConfig(const ServerAddress& server, const LoginSecurity& security,
                           const QByteArray& systemAuthorities, NameCheck nameCheck)
    : m_dir(QDir::tempPath() + QStringLiteral("/quillmark-tds-XXXXXX")) {
    if (!m_dir.isValid()) {
        throw DatabaseError(
            QStringLiteral("No private folder for the client library's settings: %1")
                .arg(m_dir.errorString()));
    }
    QString authorities;
    if (!security.trustServerCertificate) {
        QByteArray pem = systemAuthorities;
        if (!security.caFile.isEmpty()) {
            pem += '\n' + readAuthority(security.caFile);
        }
        if (pem.isEmpty()) {
            authorities = QStringLiteral("system");  // the TLS library's own default store
        } else {
            authorities = m_dir.filePath(QStringLiteral("authorities.pem"));
            writeFile(authorities, pem);
        }
    }
    m_path = m_dir.filePath(QStringLiteral("freetds.conf"));
    writeFile(m_path, text(server, security, authorities, nameCheck));
}

}  // namespace qm
