// What a batch's text says it does first: only session options, a transaction opened before
// anything else, or anything that may change the database at once.
#include <gtest/gtest.h>

#include "runner/BatchShape.h"

namespace qm {
namespace {

TEST(BatchShape, ReadsOnlyWhatIsPlainlyHarmlessOrATransactionFirst) {
    const struct {
        const char* text;
        BatchShape shape;
    } cases[] = {
        {"", BatchShape::SessionOptions},
        {"-- nothing\r\n/* at all */\r\n", BatchShape::SessionOptions},
        {"set nocount on", BatchShape::SessionOptions},
        {"SET ANSI_NULLS, QUOTED_IDENTIFIER ON;\r\nset xact_abort off", BatchShape::SessionOptions},
        {"set transaction isolation level repeatable read\r\nset lock_timeout -1\r\n"
         "set deadlock_priority low",
         BatchShape::SessionOptions},
        {"set nocount on\r\nbegin tran\r\ninsert into t values (1)", BatchShape::OpensTransaction},
        {"/* header */ BEGIN TRANSACTION upgrade\r\nupdate t set a = 1",
         BatchShape::OpensTransaction},
        {"-- begin tran\r\ninsert into t values (1)", BatchShape::Other},
        {"insert into t values (1)\r\nbegin tran", BatchShape::Other},
        {"begin try\r\nbegin tran\r\nend try", BatchShape::Other},
        {"begin distributed tran", BatchShape::Other},
        {"set @n = (select count(*) from t)", BatchShape::Other},
        {"set identity_insert dbo.t on", BatchShape::Other},
        {"set nocount on exec dbo.upgrade", BatchShape::Other},
        {"set nocount", BatchShape::Other},
        {"'begin tran'", BatchShape::Other},
        {"create procedure p as begin tran", BatchShape::Other},
        // The server nests block comments and ends "--" at the line's end only: where the
        // cutter's reading of a comment differs, nothing is judged.
        {"/* header\r\n   /* inner note */\r\n   BEGIN TRAN was removed from here\r\n*/\r\n"
         "insert into tW values (1)\r\nbegin tran\r\ninsert into tW values (2)",
         BatchShape::Other},
        {"/* /* */ SET NOCOUNT ON -- */ INSERT INTO tW VALUES (1)", BatchShape::Other},
        {"/* one /* two /* three */ */ */ set nocount on\r\nbegin tran", BatchShape::Other},
        {"-- note\rinsert into tW values (1)\r\nbegin tran", BatchShape::Other},
        {"/* it's here */ set nocount on", BatchShape::SessionOptions},
        {"/* 'a */' */ begin tran", BatchShape::Other},
        {"begin tran\r\nselect '/*'\r\ninsert into t values (1)", BatchShape::OpensTransaction},
        {"begin tran\r\nselect '-- */'\r\ninsert into t values (1)", BatchShape::OpensTransaction},
        // Only the grammar's own bytes before the transaction: no other space, no name quoted,
        // no option it does not know.
        {"set nocount\xc2\xa0on", BatchShape::Other},
        {"set nocount on\x0c begin tran", BatchShape::Other},
        {"set [nocount] on", BatchShape::Other},
        {"set noexec on", BatchShape::Other},
        {"set nocount$ on", BatchShape::Other},
        {"set deadlock_priority @p", BatchShape::Other},
        {"set lock_timeout 1e3", BatchShape::Other},
        {"begin tran;", BatchShape::OpensTransaction},
        {"begin tran/* why */", BatchShape::OpensTransaction},
        {"begin transaction@t", BatchShape::Other},
        {"begin tran.x", BatchShape::Other},
        {"save tran s", BatchShape::Other},
        {"exec('commit')\r\nbegin tran", BatchShape::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(batchShape(c.text), c.shape) << c.text;
    }
}

}  // namespace
}  // namespace qm
