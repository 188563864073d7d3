#pragma once

#include <QByteArrayView>

namespace qm {

// What a batch's text says it does first, as far as the database's contents go.
enum class BatchShape {
    SessionOptions,    // only SET statements of the session's options (and comments): no data
    OpensTransaction,  // such statements at most, then BEGIN TRAN[SACTION]: what follows is in it
    Other,             // anything else, which may change the database at once
};

// Read from the text's words, never guessed: anything not plainly one of the first two is Other.
BatchShape batchShape(QByteArrayView text);

}  // namespace qm
