#include "execution/BatchCutter.h"

namespace qm {

namespace {

// Copies runs of adjacent kept units in one go instead of unit by unit.
class BatchCollector {
public:
    explicit BatchCollector(QByteArrayView text) : m_text(text) { m_batches.reserve(text.size()); }

    void keep(const LexUnit& unit) {
        if (unit.begin != m_runEnd) {
            flush();
            m_runBegin = unit.begin;
        }
        m_runEnd = unit.end;
    }
    void drop(const LexUnit&) {}
    void separator(const LexUnit&) {}
    void endBatch() {
        flush();
        m_batches.endBatch();
    }

    BatchList take() {
        m_batches.squeeze();
        return std::move(m_batches);
    }

private:
    void flush() {
        if (m_runEnd > m_runBegin) {
            m_batches.append(m_text.sliced(m_runBegin, m_runEnd - m_runBegin));
        }
        m_runBegin = m_runEnd = -1;
    }

    QByteArrayView m_text;
    BatchList m_batches;
    qsizetype m_runBegin = -1;
    qsizetype m_runEnd = -1;
};

class PieceCollector {
public:
    void keep(const LexUnit& unit) { m_pieces.push_back({unit, PieceRole::Kept, m_batch}); }
    void drop(const LexUnit& unit) { m_pieces.push_back({unit, PieceRole::Dropped, -1}); }
    void separator(const LexUnit& unit) { m_pieces.push_back({unit, PieceRole::Separator, -1}); }
    void endBatch() { ++m_batch; }

    std::vector<CutPiece> take() { return std::move(m_pieces); }

private:
    std::vector<CutPiece> m_pieces;
    int m_batch = 0;
};

}  // namespace

BatchList cutBatches(QByteArrayView text) {
    BatchCollector collector(text);
    cutScript(text, collector);
    return collector.take();
}

std::vector<CutPiece> cutPieces(QByteArrayView text) {
    PieceCollector collector;
    cutScript(text, collector);
    return collector.take();
}

}  // namespace qm
