// Cuts arbitrary bytes into batches and checks that the cut accounts for every byte: each lands in
// exactly one unit, in order, and each unit is kept in a batch, is a GO separator, or is
// whitespace left out where the cutting rules allow it. The batch list must equal the kept units.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "execution/BatchCutter.h"
#include "execution/LineBreaks.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

bool isSpace(char c) {
    return static_cast<unsigned char>(c) <= 32;
}
bool isWordChar(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' ||
           b == '$' || b == '@' || b == '#' || b >= 192;
}

void checkUnitShape(QByteArrayView text, const qm::LexUnit& u) {
    const QByteArrayView s = text.sliced(u.begin, u.size());
    check(!s.isEmpty(), "empty unit");
    switch (u.kind) {
        case qm::UnitKind::Whitespace:
            for (char c : s) {
                check(isSpace(c), "whitespace unit holds a non-space byte");
            }
            break;
        case qm::UnitKind::Word:
            for (char c : s) {
                check(isWordChar(c), "word unit holds a non-word byte");
            }
            break;
        case qm::UnitKind::LineComment:
            check(s.startsWith("--"), "line comment without --");
            break;
        case qm::UnitKind::BlockComment:
            check(s.startsWith("/*"), "block comment without /*");
            break;
        case qm::UnitKind::Bracketed:
            check(s.front() == '[', "bracketed name without [");
            break;
        case qm::UnitKind::Quoted:
            check(s.front() == '\'' || s.front() == '"' || s.front() == ']',
                  "quoted without quote");
            break;
        default:
            break;
    }
}

// Units are maximal: whitespace and words swallow every byte of their kind that follows.
void checkBoundary(QByteArrayView text, const qm::LexUnit& u, const qm::LexUnit* next) {
    if (next == nullptr) {
        return;
    }
    const char first = text[next->begin];
    if (u.kind == qm::UnitKind::Whitespace) {
        check(!isSpace(first), "whitespace unit stops early");
    }
    if (u.kind == qm::UnitKind::Word) {
        check(!isWordChar(first), "word unit stops early");
    }
}

void checkRoles(QByteArrayView text, const std::vector<qm::CutPiece>& pieces) {
    int lastBatch = -1;
    bool batchOpen = false;  // a kept unit since the last GO
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const qm::CutPiece& p = pieces[i];
        const qm::LexUnit* next = i + 1 < pieces.size() ? &pieces[i + 1].unit : nullptr;
        const bool beforeSemicolon =
            next != nullptr && next->size() == 1 && text[next->begin] == ';';
        switch (p.role) {
            case qm::PieceRole::Separator:
                check(qm::isGoUnit(text, p.unit), "separator is not GO");
                batchOpen = false;
                break;
            case qm::PieceRole::Dropped:
                check(p.unit.kind == qm::UnitKind::Whitespace, "dropped a non-whitespace unit");
                check(!qm::holdsNul(text, p.unit), "dropped a NUL byte");
                check(!batchOpen || next == nullptr || beforeSemicolon, "dropped kept whitespace");
                break;
            case qm::PieceRole::Kept:
                check(!qm::isGoUnit(text, p.unit), "GO kept in a batch");
                // A NUL stays in whatever batch takes it, so that batch is refused, not sent.
                check(p.unit.kind != qm::UnitKind::Whitespace || qm::holdsNul(text, p.unit) ||
                          (batchOpen && next != nullptr && !beforeSemicolon),
                      "kept whitespace that had to go");
                check(p.batch == (batchOpen ? lastBatch : lastBatch + 1), "batch numbering");
                lastBatch = p.batch;
                batchOpen = true;
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::vector<qm::CutPiece> pieces = qm::cutPieces(text);

    QByteArray whole;
    std::vector<QByteArray> batches;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const qm::LexUnit& u = pieces[i].unit;
        check(u.begin == whole.size(), "units leave a gap or overlap");
        checkUnitShape(text, u);
        checkBoundary(text, u, i + 1 < pieces.size() ? &pieces[i + 1].unit : nullptr);
        whole += text.sliced(u.begin, u.size());
        if (pieces[i].role == qm::PieceRole::Kept) {
            batches.resize(static_cast<std::size_t>(pieces[i].batch) + 1);
            batches.back() += text.sliced(u.begin, u.size());
        }
    }
    check(whole == text, "units do not rebuild the text");
    checkRoles(text, pieces);

    const qm::BatchList list = qm::cutBatches(text);
    check(list.count() == static_cast<int>(batches.size()), "batch count differs");
    for (int i = 0; i < list.count(); ++i) {
        const QByteArray batch = list.text(i);
        check(list.size(i) == batch.size(), "batch size differs");
        check(batch == batches[static_cast<std::size_t>(i)], "batch text differs");
        const QByteArray joined = qm::joinLinesCrLf(batch);
        check(qm::isCrLfJoined(joined) && joined.endsWith("\r\n"), "joined text not CR LF");
        check(joined.size() >= batch.size(), "joining lost bytes");
    }
    return 0;
}
