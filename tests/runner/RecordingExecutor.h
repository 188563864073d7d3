#pragma once

#include <QByteArray>
#include <QString>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/Error.h"
#include "runner/BatchExecutor.h"

// Readable failure output for byte texts, CR and LF shown as escapes.
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << '"';
    for (char c : bytes) {
        if (c == '\r') {
            *os << "\\r";
        } else if (c == '\n') {
            *os << "\\n";
        } else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
            *os << "\\x" << std::hex << (static_cast<unsigned>(c) & 0xFF) << std::dec;
        } else {
            *os << c;
        }
    }
    *os << '"';
}

// Bytes from a std::string literal, so embedded NUL bytes survive ("a\0b"s).
inline QByteArray bytes(const std::string& s) {
    return QByteArray::fromStdString(s);
}

namespace qm::test {

// Records what the runner asks of its connection; fails the executions it is told to.
class RecordingExecutor : public BatchExecutor {
public:
    void open() override {
        ++opens;
        if (!openFailure.isEmpty()) {
            throw DatabaseError(openFailure);
        }
    }

    void execute(const QByteArray& utf8Text) override {
        executed.push_back(utf8Text);
        const int call = static_cast<int>(executed.size());
        if (failCalls.count(call) != 0 ||
            (!failTextsContaining.isEmpty() && utf8Text.contains(failTextsContaining))) {
            throw DatabaseError(QStringLiteral("failure of execution %1").arg(call));
        }
    }

    int opens = 0;
    QString openFailure;             // open() throws this when set
    std::set<int> failCalls;         // 1-based numbers of the executions that fail
    QByteArray failTextsContaining;  // every execution whose text holds this fails
    std::vector<QByteArray> executed;
};

}  // namespace qm::test
