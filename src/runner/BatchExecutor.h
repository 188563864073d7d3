#pragma once

#include <QByteArray>

namespace qm {

// What the script runner needs of a connection: open it, and run one batch of SQL text.
class BatchExecutor {
public:
    virtual ~BatchExecutor() = default;
    // Opens the connection when it is not open; an open one stays as it is.
    virtual void open() = 0;
    // Runs the program's own UTF-8 statement as one command batch, sent as statementWireText
    // makes it; throws qm::DatabaseError when it fails.
    virtual void execute(const QByteArray& utf8Text) = 0;
    // A batch of a script the runner runs, already in its wire text (batchWireText): sent as it
    // is. An executor may watch these (a stop, a time-out) where it leaves its own statements
    // alone. By default taken as an own statement: right for an executor that escapes nothing.
    virtual void executeScriptBatch(const QByteArray& wireText) { execute(wireText); }
    // From the next script batch on, the replies are followed for the transaction that batch
    // opens; false stops following. An executor that cannot follow replies never vouches.
    virtual void followTransaction(bool on) { static_cast<void>(on); }
    // Since following began, the server's replies show that transaction begun and never ended,
    // every one of them seen to its end.
    virtual bool transactionUnbroken() const { return false; }
    // Since following began, every reply was seen to its end and showed no statement that did
    // work (no rows, no row count, no error) and no transaction.
    virtual bool repliesQuiet() const { return false; }
};

}  // namespace qm
