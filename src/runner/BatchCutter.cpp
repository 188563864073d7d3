#include "runner/BatchCutter.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace qm {

namespace {

// Bytes the batch scan must look at; runs of anything else (other letters, whitespace, plain
// symbols) are passed over without being cut into units.
constexpr std::array<std::uint8_t, 256> makeStops() {
    std::array<std::uint8_t, 256> t{};
    for (int c : {'\'', '"', ']', '[', '-', '/', ';', '.', 'G', 'g'}) {
        t[c] = 1;
    }
    for (int c = '0'; c <= '9'; ++c) {
        t[c] = 1;
    }
    return t;
}

inline constexpr std::array<std::uint8_t, 256> kStop = makeStops();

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
            const char* space = p;
            while (p < m_end && lexer_detail::byteAt(p) <= 32) {
                ++p;
            }
            if (holdsNul(space, p)) {
                p = scanBatch(space);
            } else if (p == m_end) {
                break;
            } else {
                p = isGoAt(p) ? p + 2 : scanBatch(p);
            }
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

    // Four bytes a step while none of them is a stop byte.
    const char* skipPlain(const char* p) const {
        using lexer_detail::byteAt;
        while (m_end - p >= 4 && !(kStop[byteAt(p)] | kStop[byteAt(p + 1)] | kStop[byteAt(p + 2)] |
                                   kStop[byteAt(p + 3)])) {
            p += 4;
        }
        while (p < m_end && !kStop[byteAt(p)]) {
            ++p;
        }
        return p;
    }

    // Most strings and names are short: a plain loop beats a library search call here.
    const char* skipQuoted(const char* p) const {
        const char quote = *p++;
        for (;;) {
            while (p < m_end && *p != quote) {
                ++p;
            }
            if (p == m_end || ++p == m_end || *p != quote) {
                return p;
            }
            ++p;  // a doubled quote stays inside
        }
    }

    const char* skipBracketed(const char* p) const {
        ++p;
        while (p < m_end && *p != ']') {
            ++p;
        }
        return p == m_end ? p : p + 1;
    }

    static bool holdsNul(const char* from, const char* to) {
        return std::memchr(from, '\0', to - from) != nullptr;
    }

    // Start of the whitespace run that ends at p, no further back than floor; p itself when
    // the run holds a NUL, which is never left out.
    static const char* spaceStart(const char* p, const char* floor) {
        const char* start = p;
        while (start > floor && lexer_detail::byteAt(start - 1) <= 32) {
            --start;
        }
        return holdsNul(start, p) ? p : start;
    }

    void keep(const char* from, const char* to) {
        if (to > from) {
            m_batches.append(from - m_begin, to - m_begin);
        }
    }

    // One batch from its first unit (not whitespace, not GO) up to the GO that ends it or the
    // end of the text; returns where the scan goes on. unitStart is the last known unit start:
    // a stop byte right after a word byte past it is inside that word.
    const char* scanBatch(const char* p) {
        const char* kept = p;
        const char* unitStart = p;
        for (;;) {
            p = skipPlain(p);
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
            } else if (*p == '\'' || *p == '"' || *p == ']') {
                p = skipQuoted(p);
            } else if (*p == '[') {
                p = skipBracketed(p);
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
