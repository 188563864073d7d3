#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <vector>

namespace qm {

// The batch texts of one cut, kept as ranges of the script instead of copies: cutting costs no
// copying of the text. A batch with whitespace left out inside it is several ranges; stretches
// shorter than a range entry are copied into a small buffer of the list's own. The script text
// is shared, so replacing the script later leaves the list intact.
class BatchList {
public:
    BatchList() = default;
    explicit BatchList(const QByteArray& script) : m_script(script) {}

    // Adds the script bytes [begin, end) to the batch under way; endBatch() closes it.
    void append(qsizetype begin, qsizetype end) {
        if (m_pending.end == begin) {
            m_pending.end = end;  // the common case: the next unit of the same stretch
            return;
        }
        appendSlow(begin, end);
    }
    void endBatch();
    void squeeze();

    int count() const { return static_cast<int>(m_batches.size()); }
    qsizetype size(int index) const;
    QByteArray text(int index) const;  // empty for an index out of range

private:
    // A stretch of the script; begin < 0 marks one of m_own starting at -1 - begin. As a batch
    // entry, begin < 0 and end < 0 mark the pieces [-1 - begin, -1 - end) of m_pieces.
    struct Range {
        qsizetype begin;
        qsizetype end;
    };
    static constexpr qsizetype kShortPiece = 2 * sizeof(Range);

    void appendSlow(qsizetype begin, qsizetype end);
    void flushPending();
    QByteArrayView view(const Range& piece) const;
    Range entry(int index) const;

    QByteArray m_script;
    QByteArray m_own;
    std::vector<Range> m_pieces;   // pieces of batches made of more than one
    std::vector<Range> m_batches;  // one entry per batch
    Range m_pending{-1, -1};       // stretch under way, not yet a piece
    std::size_t m_firstPiece = 0;  // first piece of the batch under way
};

}  // namespace qm
