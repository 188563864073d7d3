#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <algorithm>

namespace qm {

// Appends to a buffer that may grow large. QByteArray's own growth allocates a new block and
// copies into it, so a buffer of 1 GB briefly takes 2 GB; reserve() grows it with realloc, which
// moves a large block without copying it.
inline void appendGrowing(QByteArray& to, QByteArrayView bytes) {
    const qsizetype needed = to.size() + bytes.size();
    if (needed > to.capacity()) {
        to.reserve(std::max(needed, to.capacity() * 2));
    }
    to.append(bytes);
}

}  // namespace qm
