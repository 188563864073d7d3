// What a batch's text says it does first: only session options, a transaction opened before
// anything else, or anything that may change the database at once.
#include <gtest/gtest.h>

#include "execution/BatchShape.h"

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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(batchShape(c.text), c.shape) << c.text;
    }
}

}  // namespace
}  // namespace qm
