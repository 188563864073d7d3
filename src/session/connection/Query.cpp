/*
 * Runs the joined SQL lines on the connection and holds the answer in memory as QVariants. Open
 * hands the connection a reader that drains one result set at a time into m_later; NextResult
 * moves the front of that queue into m_columns and m_rows, which field reads. Values are converted
 * while their row is current, so nothing kept here points into the library's buffers.
 */
#include "session/connection/Query.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <cstring>

#include "common/Error.h"
#include "session/connection/Connection.h"
#include "session/library/DbLibrary.h"

namespace qm {

namespace {

// Copied rather than cast, because a column's bytes need not be aligned for T.
template <typename T>
T readAs(const BYTE* data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// A value that cannot be converted or split comes back as an invalid QVariant, just like a null.
QVariant readDateTime(const DbLibrary& lib, DBPROCESS* dbproc, int type, const BYTE* data,
                      DBINT length, bool monthsFromOne) {
    DBDATETIME dt{};
    if (type == SYBDATETIME && length == static_cast<DBINT>(sizeof dt)) {
        std::memcpy(&dt, data, sizeof dt);
    } else if (QM_DBCALL(lib, dbconvert)(dbproc, type, data, length, SYBDATETIME,
                                         reinterpret_cast<BYTE*>(&dt), sizeof dt) < 0) {
        return {};
    }
    DBDATEREC rec{};
    if (QM_DBCALL(lib, dbdatecrack)(dbproc, &rec, &dt) != SUCCEED) {
        return {};
    }
    // QDate counts months from 1: December cracked as 11 gets 1 added, while a library already
    // counting from 1 gives 12 and is left alone.
    const QDate date(rec.dateyear, rec.datemonth + (monthsFromOne ? 0 : 1), rec.datedmonth);
    const QTime time(rec.datehour, rec.dateminute, rec.datesecond, rec.datemsecond);
    return QDateTime(date, time);
}

QVariant readAsText(const DbLibrary& lib, DBPROCESS* dbproc, int type, const BYTE* data,
                    DBINT length) {
    // Leaves room for two characters a byte, as binary shown in hex needs, plus 256 for short
    // values with long texts: 16 bytes get 288.
    QByteArray text(256 + 2 * length, '\0');
    const DBINT n = QM_DBCALL(lib, dbconvert)(dbproc, type, data, length, SYBCHAR,
                                              reinterpret_cast<BYTE*>(text.data()), text.size());
    return n < 0 ? QVariant() : QVariant(QString::fromUtf8(text.constData(), n).trimmed());
}

QVariant readValue(const DbLibrary& lib, DBPROCESS* dbproc, int column, bool monthsFromOne) {
    const BYTE* data = QM_DBCALL(lib, dbdata)(dbproc, column);
    const DBINT length = QM_DBCALL(lib, dbdatlen)(dbproc, column);
    // The pointer decides, not the length: text of length 0 with a pointer is an empty string, not
    // a null.
    if (!data) {
        return {};
    }
    const int type = QM_DBCALL(lib, dbcoltype)(dbproc, column);
    switch (type) {
        case SYBINT1:
            // Unsigned: the byte 0xFF reads as 255, not -1.
            return int(readAs<uint8_t>(data));
        case SYBBIT:
            return int(readAs<uint8_t>(data) != 0);
        case SYBINT2:
            return int(readAs<int16_t>(data));
        case SYBINT4:
            return int(readAs<int32_t>(data));
        case SYBINT8:
            return qlonglong(readAs<int64_t>(data));
        // The login asks for UTF-8, so the bytes are decoded directly, and blanks at the ends
        // stay, unlike in readAsText.
        case SYBCHAR:
        case SYBVARCHAR:
        case SYBTEXT:
        case SYBNTEXT:
        case SYBNVARCHAR:
            return QString::fromUtf8(reinterpret_cast<const char*>(data), length);
        case SYBDATETIME:
        case SYBDATETIME4:
        case SYBDATETIMN:
            return readDateTime(lib, dbproc, type, data, length, monthsFromOne);
        default:
            return readAsText(lib, dbproc, type, data, length);
    }
}

}  // namespace

Query::Query(Connection& connection) : m_connection(connection) {}

QString Query::sql() const {
    return m_sql.join(QStringLiteral("\r\n"));
}

void Query::Open() {
    Close();
    const bool monthsFromOne = m_connection.monthsFromOne();
    auto reader = [&](const DbLibrary& lib, DBPROCESS* dbproc) {
        const int columns = QM_DBCALL(lib, dbnumcols)(dbproc);
        ResultSet result;
        for (int c = 1; c <= columns; ++c) {
            result.columns << QString::fromUtf8(QM_DBCALL(lib, dbcolname)(dbproc, c));
        }
        const auto nextRow = QM_DBCALL(lib, dbnextrow);
        for (STATUS st = nextRow(dbproc); st != NO_MORE_ROWS && st != FAIL; st = nextRow(dbproc)) {
            // Compute rows carry another status and are skipped, as their columns are not those
            // counted above.
            if (columns > 0 && st == REG_ROW) {
                std::vector<QVariant> row;
                for (int c = 1; c <= columns; ++c) {
                    row.push_back(readValue(lib, dbproc, c, monthsFromOne));
                }
                result.rows.push_back(std::move(row));
            }
        }
        // A statement without columns queues nothing: an update between two selects still leaves
        // two result sets.
        if (columns > 0) {
            m_later.push_back(std::move(result));
        }
    };
    try {
        m_connection.run(sql().toUtf8(), reader);
    } catch (...) {
        // Sets queued before the failure are dropped, so a failed Open leaves the query closed and
        // empty.
        Close();
        throw;
    }
    m_open = true;
    NextResult();
}

// The current set is cleared first, so a call past the last one leaves no rows; isOpen stays true.
bool Query::NextResult() {
    m_columns.clear();
    m_rows.clear();
    if (m_later.empty()) {
        return false;
    }
    m_columns = std::move(m_later.front().columns);
    m_rows = std::move(m_later.front().rows);
    m_later.pop_front();
    return true;
}

void Query::ExecSQL() {
    m_connection.execute(sql().toUtf8());
}

void Query::Close() {
    m_open = false;
    m_columns.clear();
    m_rows.clear();
    m_later.clear();
}

// With duplicate column names the first match wins. Rows count from 0, and an unknown column and a
// row out of range raise the same error.
QVariant Query::field(int row, const QString& name) const {
    qsizetype column = 0;
    while (column < m_columns.size() && m_columns[column].compare(name, Qt::CaseInsensitive) != 0) {
        ++column;
    }
    if (column == m_columns.size() || row < 0 || row >= RecordCount()) {
        throw Error(QStringLiteral("EDatabaseError"),
                    QStringLiteral("Field '%1' not found in row %2").arg(name).arg(row));
    }
    return m_rows[row][column];
}

}  // namespace qm
