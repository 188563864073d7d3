#include "execution/BatchCutter.h"

namespace qm {

namespace {

class BatchCollector {
public:
    explicit BatchCollector(const QByteArray& text) : m_batches(text) {}

    void keep(const LexUnit& unit) { m_batches.append(unit.begin, unit.end); }
    void drop(const LexUnit&) {}
    void separator(const LexUnit&) {}
    void endBatch() { m_batches.endBatch(); }

    BatchList take() {
        m_batches.squeeze();
        return std::move(m_batches);
    }

private:
    BatchList m_batches;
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

BatchList cutBatches(const QByteArray& text) {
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
