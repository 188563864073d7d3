#pragma once

#include <QByteArray>
#include <QString>

namespace qm {

struct RunPlan;

// The text the plan identifier is the SHA-256 of, UTF-8, every line ended by LF:
//   quillmark-plan 2
//   batches<TAB>N                      (the program's batch-making version, batchMakingVersion)
//   server<TAB>SERVER
//   database<TAB>DATABASE
//   releaseFolder<TAB>N
//   releaseDatabase<TAB>N
//   script<TAB>SET<TAB>NAME<TAB>MD5<TAB>SHA256<TAB>ACTION     (one per listed script, in run order)
// Text fields are written as escapeField writes them, so no name can break a line or a field.
// The time and the batches' text stay out: the script's bytes (SHA-256) and the way batches are
// made of them stand for the batches.
QByteArray planCanonicalText(const RunPlan& plan);

// The first line of the identifier's text, and that of the form before (which bound MD5 only).
const QByteArray& planFormLine();
const QByteArray& oldPlanFormLine();

// 64 lower-case hexadecimal digits.
QString planDigest(const RunPlan& plan);

// Whether the text has the form of a plan identifier.
bool isPlanId(const QString& text);

}  // namespace qm
