// The login panel: the operator's inputs, the authentication switch, the encryption choices
// remembered per server and the authority file.
#include "console/window/MainWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>

#include "console/AuthSwitch.h"
#include "ui_MainWindow.h"

namespace qm {

// A server logged in to before gets the encryption choices made for it then.
void MainWindow::recallSecurity() {
    // The lookup goes by the server text as it stands in the box. For a server with no remembered
    // choices nothing is touched, so whatever the controls held before stays in force.
    const std::optional<LoginSecurity> known = m_securityMemory.recall(m_ui->edtInstancia->text());
    if (known) {
        // The cast needs the box's items in the order of Encryption's values, counted from 0;
        // inputs() casts back the same way.
        m_ui->cbEncrypt->setCurrentIndex(static_cast<int>(known->encryption));
        m_ui->chkTrustCert->setChecked(known->trustServerCertificate);
        setCaFile(known->caFile);
    }
}

// Keeps the path, the button's caption, its tooltip and the clear button in step, so a change of
// authority should come through here. With "/etc/pki/corp.pem" the button reads "CA: corp.pem" and
// the tooltip has the whole path; an empty path brings back the initial caption and disables
// clearing.
void MainWindow::setCaFile(const QString& path) {
    m_caFile = path;
    const QString shown = QDir::toNativeSeparators(path);
    const QString name = QFileInfo(path).fileName();
    m_ui->btnCaFile->setText(path.isEmpty() ? QStringLiteral("Autoridade (CA)...")
                                            : QStringLiteral("CA: ") + name);
    m_ui->btnCaFile->setToolTip(
        path.isEmpty() ? QStringLiteral("Arquivo PEM de uma autoridade certificadora confiada "
                                        "além das do sistema, como a da empresa, para verificar "
                                        "o certificado do servidor.")
                       : QStringLiteral("Autoridade confiada além das do sistema: ") + shown);
    m_ui->btnCaClear->setEnabled(!path.isEmpty());
}

void MainWindow::chooseCaFile() {
    const QString start = m_caFile.isEmpty() ? QString() : QFileInfo(m_caFile).absolutePath();
    const QString chosen = QFileDialog::getOpenFileName(
        this, QStringLiteral("Autoridade certificadora (PEM)"), start,
        QStringLiteral("Certificados PEM (*.pem *.crt *.cer);;Todos os arquivos (*)"));
    // A cancelled dialog returns an empty path, which setCaFile would take as a request to clear
    // the current authority.
    if (!chosen.isEmpty()) {
        setCaFile(chosen);
    }
}

// switchAuthentication gets the boxes' present contents and enabled state and returns what they
// should hold next. The user and password boxes are enabled or disabled together.
void MainWindow::cbAuthChange() {
    const CredentialBoxes boxes = switchAuthentication(
        inputs().authIndex,
        {m_ui->edtUsername->text(), m_ui->edtPassword->text(), m_ui->edtUsername->isEnabled()},
        systemAccountSource());
    m_ui->edtPassword->setText(boxes.password);
    m_ui->edtUsername->setText(boxes.user);
    m_ui->edtUsername->setEnabled(boxes.enabled);
    m_ui->edtPassword->setEnabled(boxes.enabled);
}

OperatorInputs MainWindow::inputs() const {
    // An item counts as selected only while the box shows exactly its text.
    const int authIndex = m_ui->cbAuth->findText(m_ui->cbAuth->currentText(), Qt::MatchExactly);
    LoginSecurity security;
    // A box with nothing selected has index -1, which is raised to 0 so that the cast gets the
    // first item's value.
    security.encryption = static_cast<Encryption>(std::max(0, m_ui->cbEncrypt->currentIndex()));
    security.trustServerCertificate = m_ui->chkTrustCert->isChecked();
    security.caFile = m_caFile;
    // This repeats the caption setCaFile gives the button when no file is set; change both
    // together.
    security.names.caFile = QStringLiteral("\"Autoridade (CA)...\"");
    security.names.trust = QStringLiteral("\"Confiar no certificado do servidor\"");
    security.names.hostName = QStringLiteral("the command line's --host-name-in-certificate");
    return {m_ui->edtInstancia->text(), m_ui->edtPorta->text(),    authIndex,
            m_ui->edtUsername->text(),  m_ui->edtPassword->text(), security};
}

void MainWindow::setLoginButton(const QString& caption, int loggedInFlag) {
    m_ui->btnLogin->setText(caption);
    // The flag lives on the button as a dynamic property, under the same key loginFlag() reads.
    m_ui->btnLogin->setProperty("tag", loggedInFlag);
}

int MainWindow::loginFlag() const {
    // A property that was never set reads as 0.
    return m_ui->btnLogin->property("tag").toInt();
}

void MainWindow::setLoginCursorBusy(bool busy) {
    if (busy) {
        m_ui->btnLogin->setCursor(Qt::WaitCursor);
    } else {
        m_ui->btnLogin->unsetCursor();
    }
}

void MainWindow::setPatchEnabled(bool enabled) {
    m_ui->btnPatch->setEnabled(enabled);
}

}  // namespace qm
