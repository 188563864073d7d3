#include "execution/BatchCutter.h"

#include <array>

namespace qm {

namespace {

// Bytes the batch scan must look at; runs of anything else (other letters, whitespace, plain
// symbols) are passed over without being cut into units.
constexpr std::array<bool, 256> makeStops() {
    std::array<bool, 256> t{};
    for (int c : {'\'', '"', ']', '[', '-', '/', ';', '.', 'G', 'g'}) {
        t[c] = true;
    }
    for (int c = '0'; c <= '9'; ++c) {
        t[c] = true;
    }
    return t;
}

inline constexpr std::array<bool, 256> kStop = makeStops();

// Cuts text straight into a batch list. Same result as cutScript with a collector, but jumps
// from stop byte to stop byte: per-unit work on a large script made cutting slower than
// reading the file.
class BatchScanner {
public:
    explicit BatchScanner(const QByteArray& text)
        : m_batches(text), m_begin(text.data()), m_end(text.data() + text.size()) {}

    BatchList run() {
        const char* p = m_begin;
        for (;;) {
            while (p < m_end && lexer_detail::byteAt(p) <= 32) {
                ++p;
            }
            if (p == m_end) {
                break;
            }
            p = isGoAt(p) ? p + 2 : scanBatch(p);
        }
        m_batches.squeeze();
        return std::move(m_batches);
    }

private:
    // p starts a unit: it is GO when it is a two-letter word "go" in any case.
    bool isGoAt(const char* p) const {
        return (p[0] == 'G' || p[0] == 'g') && p + 1 < m_end && (p[1] == 'O' || p[1] == 'o') &&
               (p + 2 == m_end || !lexer_detail::kWordChar[lexer_detail::byteAt(p + 2)]);
    }

    const char* skipWord(const char* p) const {
        while (p < m_end && lexer_detail::kWordChar[lexer_detail::byteAt(p)]) {
            ++p;
        }
        return p;
    }

    // Start of the whitespace run that ends at p, no further back than floor.
    static const char* spaceStart(const char* p, const char* floor) {
        while (p > floor && lexer_detail::byteAt(p - 1) <= 32) {
            --p;
        }
        return p;
    }

    void keep(const char* from, const char* to) {
        if (to > from) {
            m_batches.append(from - m_begin, to - m_begin);
        }
    }

    // One batch from its first unit (not whitespace, not GO) up to the GO that ends it or the
    // end of the text; returns where the scan goes on. unitStart is the last known unit start.
    const char* scanBatch(const char* p) {
        const char* kept = p;
        const char* unitStart = p;
        for (;;) {
            while (p < m_end && !kStop[lexer_detail::byteAt(p)]) {
                ++p;
            }
            if (p == m_end) {
                keep(kept, spaceStart(p, unitStart));
                m_batches.endBatch();
                return p;
            }
            if (p > unitStart && lexer_detail::kWordChar[lexer_detail::byteAt(p - 1)] &&
                lexer_detail::kWordChar[lexer_detail::byteAt(p)]) {
                p = skipWord(p);  // a digit or G inside a word
            } else if (*p == ';') {
                keep(kept, spaceStart(p, unitStart));
                kept = p++;
            } else if ((*p == 'G' || *p == 'g') && isGoAt(p)) {
                keep(kept, p);
                m_batches.endBatch();
                return p + 2;
            } else {
                Lexer lexer(QByteArrayView(p, m_end - p));
                p += lexer.next().end;
            }
            unitStart = p;
        }
    }

    BatchList m_batches;
    const char* m_begin;
    const char* m_end;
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
    return BatchScanner(text).run();
}

std::vector<CutPiece> cutPieces(QByteArrayView text) {
    PieceCollector collector;
    cutScript(text, collector);
    return collector.take();
}

}  // namespace qm
