#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <deque>
#include <vector>

namespace qm {

class Connection;

// The query component: one statement at a time on the connection. Open() reads every row of a
// statement that returns rows; ExecSQL() runs one that returns none. A batch of several selects
// gives several result sets: the first is current after Open(), NextResult() moves on.
class Query {
public:
    explicit Query(Connection& connection);

    void clearSQL() { m_sql.clear(); }
    void addSQL(const QString& line) { m_sql.append(line); }
    QString sql() const;

    void Open();     // throws DatabaseError
    void ExecSQL();  // throws DatabaseError
    void Close();
    // Makes the next result set of the batch current; false (and none current) when there is none.
    bool NextResult();

    bool isOpen() const { return m_open; }
    int RecordCount() const { return static_cast<int>(m_rows.size()); }
    bool IsEmpty() const { return m_rows.empty(); }
    // A field of a row by column name (case-insensitive); a null is an invalid QVariant; int
    // columns give int, text columns QString, datetime columns QDateTime.
    QVariant field(int row, const QString& name) const;
    QStringList columnNames() const { return m_columns; }

private:
    struct ResultSet {
        QStringList columns;
        std::vector<std::vector<QVariant>> rows;
    };

    Connection& m_connection;
    QStringList m_sql;
    bool m_open = false;
    QStringList m_columns;
    std::vector<std::vector<QVariant>> m_rows;
    std::deque<ResultSet> m_later;  // the batch's result sets after the current one
};

}  // namespace qm
