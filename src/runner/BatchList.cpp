/*
 * Gathers the kept stretches of a script into batches and rebuilds a batch's text on request. A
 * stretch waits in m_pending, becomes a piece, and endBatch() turns the pieces into one entry;
 * until then count() and text() don't see the batch. Negative offsets tell the kinds of range
 * apart.
 */
#include "runner/BatchList.h"

namespace qm {

void BatchList::appendSlow(qsizetype begin, qsizetype end) {
    flushPending();
    m_pending = {begin, end};
}

// Turns the pending stretch into a piece of the batch under way.
void BatchList::flushPending() {
    if (m_pending.begin < 0) {
        return;
    }
    const qsizetype length = m_pending.end - m_pending.begin;
    if (length >= kShortPiece) {
        m_pieces.push_back(m_pending);
    } else {
        // Neighbouring short stretches share one piece: 3 then 5 bytes copied into an empty m_own
        // give {-1, 3}, then {-1, 8}. The m_firstPiece test keeps a piece from growing across
        // batches.
        const bool extendsLast = m_pieces.size() > m_firstPiece && m_pieces.back().begin < 0 &&
                                 m_pieces.back().end == m_own.size();
        m_own.append(QByteArrayView(m_script).sliced(m_pending.begin, length));
        if (extendsLast) {
            m_pieces.back().end = m_own.size();
        } else {
            m_pieces.push_back({-1 - (m_own.size() - length), m_own.size()});
        }
    }
    m_pending = {-1, -1};
}

void BatchList::endBatch() {
    flushPending();
    const std::size_t pieces = m_pieces.size() - m_firstPiece;
    if (pieces == 1) {
        m_batches.push_back(m_pieces.back());
        m_pieces.pop_back();
    } else {
        // Both ends are negative here, while a lone piece keeps end >= 0. Pieces 2 to 4 give {-3,
        // -6}; a batch without pieces gets equal ends and reads as empty.
        m_batches.push_back({-1 - static_cast<qsizetype>(m_firstPiece),
                             -1 - static_cast<qsizetype>(m_pieces.size())});
    }
    m_firstPiece = m_pieces.size();
}

void BatchList::squeeze() {
    m_own.squeeze();
    m_pieces.shrink_to_fit();
    m_batches.shrink_to_fit();
}

QByteArrayView BatchList::view(const Range& piece) const {
    if (piece.begin >= 0) {
        return QByteArrayView(m_script).sliced(piece.begin, piece.end - piece.begin);
    }
    const qsizetype begin = -1 - piece.begin;
    return QByteArrayView(m_own).sliced(begin, piece.end - begin);
}

BatchList::Range BatchList::entry(int index) const {
    if (index < 0 || index >= count()) {
        // An empty script range, so size() gives 0 and text() an empty array.
        return {0, 0};
    }
    return m_batches[static_cast<std::size_t>(index)];
}

qsizetype BatchList::size(int index) const {
    const Range e = entry(index);
    if (e.begin >= 0 || e.end >= 0) {
        return view(e).size();
    }
    qsizetype total = 0;
    for (qsizetype i = -1 - e.begin; i < -1 - e.end; ++i) {
        total += view(m_pieces[static_cast<std::size_t>(i)]).size();
    }
    return total;
}

QByteArray BatchList::text(int index) const {
    const Range e = entry(index);
    if (e.begin >= 0 || e.end >= 0) {
        return view(e).toByteArray();
    }
    QByteArray text;
    // The exact total, so the appends need no regrowth.
    text.reserve(size(index));
    for (qsizetype i = -1 - e.begin; i < -1 - e.end; ++i) {
        text.append(view(m_pieces[static_cast<std::size_t>(i)]));
    }
    return text;
}

}  // namespace qm
