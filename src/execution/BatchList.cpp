#include "execution/BatchList.h"

namespace qm {

void BatchList::clear() {
    m_text = QByteArray();
    m_ends = {};
}

void BatchList::reserve(qsizetype scriptSize) {
    m_text.reserve(scriptSize);
}

void BatchList::squeeze() {
    m_text.squeeze();
    m_ends.shrink_to_fit();
}

QByteArrayView BatchList::at(int index) const {
    if (index < 0 || index >= count()) {
        return {};
    }
    const qsizetype begin = index == 0 ? 0 : m_ends[static_cast<std::size_t>(index) - 1];
    return QByteArrayView(m_text).sliced(begin, m_ends[static_cast<std::size_t>(index)] - begin);
}

}  // namespace qm
