#pragma once

#include <QByteArrayView>
#include <cstdint>
#include <vector>

#include "runner/BatchList.h"
#include "runner/Lexer.h"

namespace qm {

// What became of one unit when a script was cut.
enum class PieceRole : std::uint8_t {
    Kept,       // part of a batch text
    Separator,  // a GO word
    Dropped,    // whitespace left out of every batch
};

struct CutPiece {
    LexUnit unit;
    PieceRole role;
    int batch;  // index of the batch a kept unit belongs to, -1 otherwise
};

// The word GO in any letter case; only a word unit can be one.
inline bool isGoUnit(QByteArrayView text, const LexUnit& unit) {
    if (unit.kind != UnitKind::Word || unit.size() != 2) {
        return false;
    }
    return (text[unit.begin] == 'G' || text[unit.begin] == 'g') &&
           (text[unit.begin + 1] == 'O' || text[unit.begin + 1] == 'o');
}

// A NUL byte counts as whitespace to the lexer, but a run holding one is never left out: the
// batch that takes it is refused instead of being sent without it.
inline bool holdsNul(QByteArrayView text, const LexUnit& unit) {
    return text.sliced(unit.begin, unit.size()).contains('\0');
}

// Cuts text into batches at GO, telling the sink what becomes of each unit:
// keep(unit), drop(unit), separator(unit), and endBatch() after the last unit of each batch.
// Whitespace is left out at the start of a batch, at the end of the text and before ";",
// unless it holds a NUL byte.
template <typename Sink>
void cutScript(QByteArrayView text, Sink& sink) {
    Lexer lexer(text);
    bool hasText = false;
    for (LexUnit unit = lexer.next(); unit.kind != UnitKind::End;) {
        const LexUnit next = lexer.next();
        if (isGoUnit(text, unit)) {
            if (hasText) {
                sink.endBatch();
            }
            sink.separator(unit);
            hasText = false;
        } else if (unit.kind == UnitKind::Whitespace &&
                   (!hasText || next.kind == UnitKind::End ||
                    (next.size() == 1 && text[next.begin] == ';')) &&
                   !holdsNul(text, unit)) {
            sink.drop(unit);
        } else {
            sink.keep(unit);
            hasText = true;
        }
        unit = next;
    }
    if (hasText) {
        sink.endBatch();
    }
}

// The batch texts, byte for byte as cut (the tail, if any, is the last one). The list shares
// the text instead of copying it.
BatchList cutBatches(const QByteArray& text);

// Every unit of the text in order with its fate; for checking the cut as a whole.
std::vector<CutPiece> cutPieces(QByteArrayView text);

}  // namespace qm
