#pragma once

#include <QByteArray>

namespace qm {

// What the script runner needs of a connection: open it, and run one batch of SQL text.
class BatchExecutor {
public:
    virtual ~BatchExecutor() = default;
    // Opens the connection when it is not open; an open one stays as it is.
    virtual void open() = 0;
    // Runs the UTF-8 text as one command batch; throws qm::DatabaseError when it fails.
    virtual void execute(const QByteArray& utf8Text) = 0;
    // A batch of a script the runner runs; an executor may watch these (a stop, a time-out)
    // where it leaves its own statements alone.
    virtual void executeScriptBatch(const QByteArray& utf8Text) { execute(utf8Text); }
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
