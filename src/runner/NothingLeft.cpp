/*
 * Turns the state of the runner's last run into evidence of what stayed in the database, and that
 * evidence into the log's Portuguese wording.
 */
#include "runner/NothingLeft.h"

#include "runner/ScriptRunner.h"

namespace qm {

NothingLeft nothingLeftBy(const ScriptRunner& script) {
    // Must come before the footprint: with no batch sent that is still Nothing, which would read
    // as OnlyOptions.
    if (!script.anyBatchSent()) {
        return NothingLeft::NothingSent;
    }
    switch (script.footprint()) {
        case ScriptFootprint::Nothing:
            return NothingLeft::OnlyOptions;
        case ScriptFootprint::InTransaction:
            // Conditional until the rollback has found the transaction open;
            // holdsOnlyIfRolledBack() marks this value.
            return NothingLeft::InRolledBackWork;
        case ScriptFootprint::Unknown:
            break;
    }
    return NothingLeft::Unknown;
}

QString nothingLeftReason(NothingLeft why) {
    switch (why) {
        case NothingLeft::NothingSent:
            return QStringLiteral("nenhum lote dele foi enviado ao servidor");
        case NothingLeft::OnlyOptions:
            return QStringLiteral(
                "só opções da sessão foram enviadas (o texto só tem SET de opções e as respostas "
                "do servidor não mostram comando que tenha feito algo)");
        case NothingLeft::InRolledBackWork:
            return QStringLiteral(
                "tudo o que ele fez estava na transação desfeita (o texto abre a transação antes "
                "de qualquer outro comando, e as respostas do servidor mostram seu início sem "
                "fim até o rollback)");
        case NothingLeft::Unknown:
            break;
    }
    // Unknown has no reason to give, so its text is empty.
    return QString();
}

}  // namespace qm
