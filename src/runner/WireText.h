#pragma once

#include <QByteArray>
#include <utility>
#include <vector>

namespace qm {

// What the program does to a script's bytes before they leave, in one place: the plan shows
// these texts and the run sends them, so a reviewer reads exactly what the server gets.

// Bumped whenever the texts below change for the same script: a plan's identifier carries it,
// so a plan made by a program that cuts or sends batches otherwise no longer matches.
int batchMakingVersion();

// A backslash directly before a CR is doubled: the server would read it as a line joiner and
// drop the line break from a string.
QByteArray escapeLineJoins(QByteArray text);

// One cut batch as it goes to the server: every line ended by CR LF, line joiners escaped.
QByteArray batchWireText(QByteArray batch);

// The script's batches (its decoded text, lines joined with CR LF) cut at GO, as they go to the
// server, in order.
std::vector<QByteArray> scriptWireBatches(const QByteArray& scriptText);

// A statement of the program's own as it goes to the server: only its line joiners escaped.
inline QByteArray statementWireText(QByteArray statement) {
    return escapeLineJoins(std::move(statement));
}

}  // namespace qm
