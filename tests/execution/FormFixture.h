#pragma once

// What the tests that drive the main window object share: a program directory with its
// patch.ver, the test server, the recording window, the two memos and the form, and the login
// and run as the operator makes them. Each fixture says what a login resets.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <memory>
#include <utility>
#include <vector>

#include "RecordingWindowOps.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "catalogue/FileMD5.h"
#include "common/TextLines.h"
#include "console/TForm1.h"

namespace qm::test {

struct FormFixtureOptions {
    // A login forgets the window calls, dialogs and counters recorded so far.
    bool loginResetsWindow = false;
    // A login forgets the dialogs shown so far (implied by loginResetsWindow).
    bool loginResetsDialogs = false;
    // login() keeps a session that is already open instead of logging out.
    bool loginKeepsSession = false;
};

class FormFixture : public testing::Test {
protected:
    explicit FormFixture(FormFixtureOptions options = {}) : m_options(options) {}

    void SetUp() override {
        dir.write(QStringLiteral("patch.ver"), "7\r\n");
        form = std::make_unique<TForm1>(ops, memo1, memo2);
    }

    // A patch set: its list file and its scripts, in order.
    void addSet(const QString& set, const std::vector<std::pair<QString, QByteArray>>& scripts) {
        dir.writeSet(set, scripts);
    }

    void show() { form->FormShow(dir.path(QStringLiteral("quillmark"))); }

    void showAndLogin() {
        show();
        login();
    }

    // The login button with the test server's inputs. batchesAtLogin marks the server's batches
    // before it, runStart and memoStart what follows it.
    void login() {
        ops.operatorInputs = {
            server.host(),         QString::number(server.port()), 0,
            server.options().user, server.options().password,      optionalEncryption()};
        batchesAtLogin = server.batches().size();
        if (!(m_options.loginKeepsSession && ops.loginFlagValue == 1)) {
            form->btnLoginClick();
        }
        ASSERT_EQ(ops.loginFlagValue, 1) << memo1.lines().join(u'\n').toStdString();
        runStart = server.batches().size();
        memoStart = memo1.lines().size();
        if (m_options.loginResetsWindow) {
            ops.calls.clear();
            ops.showLogPageCount = 0;
            ops.catchUpCount = 0;
        }
        if (m_options.loginResetsWindow || m_options.loginResetsDialogs) {
            ops.dialogs.clear();
        }
    }

    // The two confirmations answered with go-ahead (then `more`), and the run.
    void patch(const std::vector<MsgButton>& more = {}) {
        ops.answer(mbOK);
        ops.answer(mbYes);
        for (MsgButton b : more) {
            ops.answer(b);
        }
        form->btnPatchClick();
        EXPECT_TRUE(ops.answers.empty());
    }

    // The flat index of the first script node listed as `script`; -1 when there is none.
    int flatIndexOf(const QString& script) const {
        for (int i = 0; i < form->tv.count(); ++i) {
            if (!form->tv.isSet(i) && form->tv.node(i).text == script) {
                return i;
            }
        }
        return -1;
    }

    QString md5(const QString& set, const QString& name) const {
        return FileMD5(dir.path(set + QStringLiteral("/") + name));
    }

    TempFolder dir;
    TdsTestServer server;
    RecordingWindowOps ops;
    MemoryLines memo1;
    MemoryLines memo2;
    std::unique_ptr<TForm1> form;
    qsizetype batchesAtLogin = 0;
    qsizetype runStart = 0;
    qsizetype memoStart = 0;

private:
    FormFixtureOptions m_options;
};

}  // namespace qm::test
