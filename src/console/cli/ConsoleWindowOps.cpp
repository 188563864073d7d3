#include "console/cli/ConsoleWindowOps.h"

#include "common/Secret.h"

#include "catalogue/CatalogueTree.h"
#include "console/cli/ProgressLine.h"
#include "execution/PatchRun.h"
#include "execution/Refusals.h"

namespace qm::cli {

namespace {

// Dialog texts break lines with CR, which a terminal would print over.
QString terminalText(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

bool isYes(const QString& answer) {
    const QString a = answer.trimmed().toLower();
    return a == QStringLiteral("s") || a == QStringLiteral("sim") || a == QStringLiteral("y") ||
           a == QStringLiteral("yes");
}

}  // namespace

void ConsoleWindowOps::forgetPassword() {
    wipe(m_inputs.password);
}

ConsoleWindowOps::ConsoleWindowOps(OperatorInputs inputs, ConsoleAnswers answers,
                                   ConsoleStreams streams, ProgressLine& progress)
    : m_inputs(std::move(inputs)), m_answers(answers), m_streams(streams), m_progress(progress) {}

void ConsoleWindowOps::setStatusText(int panel, const QString& text) {
    if (panel != 0) {
        m_progress.redraw();
    } else if (text.isEmpty()) {
        m_progress.finish();
    } else {
        m_progress.show(scriptNumber(m_position), scriptNumber(m_tv ? m_tv->count() : 0), text);
    }
}

void ConsoleWindowOps::setServerMessage(const QString& text) {
    m_progress.setMessage(text);
}

void ConsoleWindowOps::setWaitText(const QString& text) {
    m_progress.showWait(text);
}

void ConsoleWindowOps::setProgress(int, int position, int) {
    m_position = position;
}

// Script nodes among the first `upToPosition` nodes (the progress position is the flat index
// plus one).
int ConsoleWindowOps::scriptNumber(int upToPosition) const {
    int number = 0;
    for (int i = 0; m_tv && i < upToPosition && i < m_tv->count(); ++i) {
        number += m_tv->isSet(i) ? 0 : 1;
    }
    return number;
}

bool ConsoleWindowOps::isVersionGuard(const QString& text) const {
    return isOlderReleaseText(text);
}

MsgButton ConsoleWindowOps::messageDialog(const std::optional<QString>&, const QString& text,
                                          MsgKind, MsgButtons buttons) {
    const bool question = (buttons & (mbCancel | mbNo)) != 0;
    if (!question) {
        m_progress.hide();
        writeLine(m_streams.err, terminalText(text));
        m_progress.redraw();
        return mbOK;
    }
    const MsgButton positive = (buttons & mbYes) != 0 ? mbYes : mbOK;
    const MsgButton negative = (buttons & mbCancel) != 0 ? mbCancel : mbNo;
    if (isVersionGuard(text) && !m_answers.allowOlderRelease) {
        writeLine(m_streams.err, terminalText(text));
        writeLine(m_streams.err,
                  QStringLiteral("Refused: the database holds a newer release than this program "
                                 "directory; pass --allow-older-release to run it anyway."));
        return negative;
    }
    if (text.startsWith(PatchRun::rerunQuestionStart())) {
        // Only the option answers this one: --yes alone never reruns a script that may have run
        // in part.
        writeLine(m_streams.err, terminalText(text));
        writeLine(m_streams.err,
                  m_answers.rerunInterrupted
                      ? QStringLiteral("s (--rerun-interrupted)")
                      : QStringLiteral("Refused: a script was interrupted in an earlier run; check "
                                       "it, then pass --rerun-interrupted to run it again or mark "
                                       "it with 'quillmark resolve --applied SET\\SCRIPT'."));
        return m_answers.rerunInterrupted ? positive : negative;
    }
    return ask(terminalText(text)) ? positive : negative;
}

bool ConsoleWindowOps::ask(const QString& question) {
    m_progress.hide();
    writeText(m_streams.err, question + QStringLiteral(" [s/N] "));
    bool yes = false;
    if (m_answers.yes) {
        writeLine(m_streams.err, QStringLiteral("s (--yes)"));
        yes = true;
    } else if (!m_streams.inTerminal) {
        writeLine(m_streams.err, QString());
        writeLine(m_streams.err, QStringLiteral("Refused: no terminal to answer on; pass --yes "
                                                "to answer the confirmations."));
    } else {
        yes = isYes(readLine(m_streams.in).value_or(QString()));
    }
    m_progress.redraw();
    return yes;
}

}  // namespace qm::cli
