// "Estrita" in the window, in a process of its own: the client library is loaded once per
// process, from beside the process's own program (the build copies the library it ships beside
// the test programs too), never from the release folder.
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

#include "TdsTestServer.h"
#include "WindowFixture.h"

using namespace qm;
using namespace qm::test;

namespace {

QStringList logLines(WindowUnderTest& w) {
    return w.get<QPlainTextEdit>("Memo1")->toPlainText().split('\n');
}

void typeConnection(WindowUnderTest& w, const TdsTestServer& server) {
    QTest::keyClicks(w.get<QLineEdit>("edtInstancia"), server.host());
    QTest::keyClicks(w.get<QLineEdit>("edtPorta"), QString::number(server.port()));
    w.get<QComboBox>("cbAuth")->setCurrentIndex(0);
    QTest::keyClicks(w.get<QLineEdit>("edtUsername"), server.options().user);
    QTest::keyClicks(w.get<QLineEdit>("edtPassword"), server.options().password);
}

void chooseAuthority(WindowUnderTest& w, const QString& file) {
    QTimer::singleShot(0, [file] {
        QTRY_VERIFY(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        dialog->selectFile(file);
        static_cast<QDialog*>(dialog)->accept();
    });
    QTest::mouseClick(w.get<QPushButton>("btnCaFile"), Qt::LeftButton);
}

}  // namespace

class StrictWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Against a server that forces strict encryption: "Estrita" with the certificate trusted is
    // refused before connecting, naming the window's controls; with the authority chosen it
    // logs in, TLS from the first byte. Without a library that can, the refusal says so.
    void estritaLogsInToAServerThatForcesIt() {
        TdsTestServer::Options options;
        options.strict = TdsTestServer::Strict::Forced;
        TdsTestServer server(options);
        TempFolder folder;
        writeDemoProgramFolder(folder);
        QSettings(QStringLiteral("Quillmark"), QStringLiteral("Quillmark")).remove("servers");
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        typeConnection(w, server);
        auto* encrypt = w.get<QComboBox>("cbEncrypt");
        encrypt->setCurrentIndex(2);
        QCOMPARE(encrypt->currentText(), QString("Estrita"));
        w.get<QCheckBox>("chkTrustCert")->setChecked(true);
        QTest::mouseClick(w.get<QPushButton>("btnLogin"), Qt::LeftButton);
        const QString refused = logLines(w).join('\n');
        QVERIFY2(refused.contains("always checks the server's certificate") &&
                     refused.contains("\"Confiar no certificado do servidor\"") &&
                     refused.contains("\"Autoridade (CA)...\""),
                 qPrintable(refused));
        QVERIFY(server.records().empty());

        w.get<QCheckBox>("chkTrustCert")->setChecked(false);
        chooseAuthority(w, server.caFile());
        QTest::mouseClick(w.get<QPushButton>("btnLogin"), Qt::LeftButton);
        if (QStringLiteral(QUILLMARK_SHIPPED_FREETDS).isEmpty()) {
            QVERIFY2(
                logLines(w).join('\n').contains("Strict encryption (TDS 8.0) needs FreeTDS 1.5"),
                qPrintable(logLines(w).join('|')));
            QVERIFY(server.records().empty());
            return;
        }
        QVERIFY2(logLines(w).filter(QRegularExpression(" -> Login OK!$")).size() == 1,
                 qPrintable(logLines(w).join('|')));
        const std::vector<QJsonObject> tls = server.records(QStringLiteral("tls"));
        QCOMPARE(tls.size(), std::size_t(1));
        QCOMPARE(tls[0].value("alpn").toString(), QString("tds/8.0"));
        QVERIFY(tls[0].value("first_bytes").toString().startsWith("16"));
        QVERIFY(server.records(QStringLiteral("prelogin"))[0].value("tds8").toBool());
        QVERIFY(server.lastLogin().value("session_encrypted").toBool());
        saveScreenshot(*w.window, "11-estrita-logged-in");
    }
};

QTEST_MAIN(StrictWindowTest)
#include "strict_window_test.moc"
