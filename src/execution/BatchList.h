#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <vector>

namespace qm {

// The batch texts of one cut, stored back to back in one buffer: a script with many small
// batches costs an offset per batch, not an allocation per batch.
class BatchList {
public:
    void clear();
    // Room for the batches of a script of this many bytes; they never hold more than the script.
    void reserve(qsizetype scriptSize);

    // Adds bytes to the batch under way; endBatch() closes it.
    void append(QByteArrayView bytes) { m_text.append(bytes); }
    void endBatch() { m_ends.push_back(m_text.size()); }
    void squeeze();

    int count() const { return static_cast<int>(m_ends.size()); }
    // Valid until the list changes.
    QByteArrayView at(int index) const;

private:
    QByteArray m_text;
    std::vector<qsizetype> m_ends;
};

}  // namespace qm
