#include "execution/Refusals.h"

#include "catalogue/CatalogueTree.h"
#include "session/tracking/TrackingView.h"

namespace qm {

namespace {

const QString& olderReleaseStart() {
    static const QString text = QStringLiteral("O banco está com o patch ");
    return text;
}

}  // namespace

bool isOlderReleaseText(const QString& text) {
    return text.startsWith(olderReleaseStart());
}

QString refusalText(Refusal refusal, int32_t dbRelease) {
    switch (refusal) {
        case Refusal::OlderRelease:
            return olderReleaseStart() + QString::number(dbRelease);
        case Refusal::Missing:
            return QStringLiteral("Atenção, existe arquivo faltando !");
        case Refusal::Unrecordable:
            return QStringLiteral("Atenção, existe script que não pode ser registrado !");
        case Refusal::Unreadable:
            return QStringLiteral("Atenção, existe script que não pode ser lido !");
        case Refusal::Interrupted:
            return QStringLiteral("Patch cancelado: existe script interrompido.");
        case Refusal::PlanChanged:
            return QStringLiteral("Atenção, o plano mudou desde a revisão !");
    }
    return QString();
}

std::optional<Refusal> viewRefusal(const CatalogueTree& catalogue, const TrackingView& view,
                                   int index) {
    if (catalogue.node(index).state == nsMissing) {
        return Refusal::Missing;
    }
    switch (view.at(index).state) {
        case ScriptState::Unrecordable:
            return Refusal::Unrecordable;
        case ScriptState::Undecodable:
        case ScriptState::None:
            return Refusal::Unreadable;
        case ScriptState::Applied:
        case ScriptState::Changed:
        case ScriptState::New:
        case ScriptState::Interrupted:
            break;
    }
    return std::nullopt;
}

}  // namespace qm
