// Following a script's replies for the server's transaction changes: a transaction vouched for
// only when its begin went by with nothing before it but the DONEs of statements that did no
// work, no end since, and every expected reply to its end, whatever pieces the bytes come in and
// wherever a packet's header falls inside a token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReplyBytes.h"
#include "session/replies/ReplyTrail.h"

namespace qm {
namespace {

using test::Bytes;
using test::packet;
using test::operator+;

// A reply of one message cut into packets at the given payload offsets.
Bytes message(const Bytes& payload, std::vector<std::size_t> cuts = {}) {
    Bytes out;
    std::size_t from = 0;
    cuts.push_back(payload.size());
    for (const std::size_t to : cuts) {
        out = out + packet(to == payload.size(), Bytes(payload.begin() + static_cast<long>(from),
                                                       payload.begin() + static_cast<long>(to)));
        from = to;
    }
    return out;
}

const Bytes Descriptor{0x01, 0, 0, 0, 0x33, 0, 0, 0};
// ENVCHANGE: token, length, type, new value, old value (as SQL Server sends them since 7.2).
const Bytes Begin = Bytes{0xE3, 0x0B, 0x00, 0x08, 0x08} + Descriptor + Bytes{0x00};
const Bytes Commit = Bytes{0xE3, 0x0B, 0x00, 0x09, 0x00, 0x08} + Descriptor;
const Bytes Rollback = Bytes{0xE3, 0x0B, 0x00, 0x0A, 0x00, 0x08} + Descriptor;
const Bytes Database = {0xE3, 0x07, 0x00, 0x01, 0x01, 'x', 0x00, 0x01, 'y', 0x00, 0x00};
Bytes done(unsigned status) {
    Bytes d{0xFD, static_cast<unsigned char>(status), 0x00, 0xC3, 0x00, 0x01};
    d.resize(13, 0);
    return d;
}
const Bytes Done = done(0x10);
const Bytes More = done(0x11);
// What a SET statement leaves: a DONE with no count, more to follow; and a batch's last DONE.
const Bytes Quiet = done(0x01);
const Bytes Final = done(0x00);
// A message token (ERROR or INFO) with a body that does not matter here.
Bytes messageToken(unsigned char token) {
    return Bytes{token, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04};
}
const Bytes Row = {0xD1, 0x01, 0x00, 0x00, 0x00};
// A row of a varbinary column whose value holds what looks like a rollback's start.
const Bytes RowLikeRollback = {0xD1, 0x04, 0x00, 0xE3, 0x0B, 0x00, 0x0A};

Bytes cutShort(Bytes reply) {
    reply.resize(reply.size() - 4);
    return reply;
}

struct Case {
    const char* name;
    std::vector<Bytes> replies;  // each expected, fed in order
    bool unbroken;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"begun, then work", {message(Begin + More + Done), message(More + Done)}, true},
        {"begun in a header-split token after options",
         {message(Quiet + Begin + Done, {Quiet.size() + 1, Quiet.size() + 2})},
         true},
        {"options in an earlier reply", {message(Quiet + Final), message(Begin + Done)}, true},
        {"a count before the begin", {message(More + Begin + Done)}, false},
        {"a count in an earlier reply", {message(Done), message(Begin + Done)}, false},
        {"an error before the begin", {message(messageToken(0xAA) + Begin + Done)}, false},
        {"a message before the begin", {message(messageToken(0xAB) + Begin + Done)}, false},
        {"a failed statement before the begin", {message(done(0x03) + Begin + Done)}, false},
        {"a row before the begin", {message(Row + Begin + Done)}, false},
        {"a database change before the begin", {message(Database + Begin + Done)}, false},
        {"committed", {message(Begin + More + Commit + Done)}, false},
        {"rolled back in a later reply", {message(Begin + Done), message(Rollback + Done)}, false},
        {"a commit split by a packet header",
         {message(Begin + Commit + Done, {Begin.size() + 2})},
         false},
        {"no begin seen", {message(More + Done)}, false},
        {"a row that looks like an end", {message(Begin + RowLikeRollback + Done)}, false},
        {"a reply cut short", {cutShort(message(Begin + More + Done, {Begin.size()}))}, false},
        {"not TDS", {Bytes{0x17, 0x03, 0x03, 0x00, 0x20} + message(Begin + Done)}, false},
    };
    return all;
}

bool follow(const std::vector<Bytes>& replies, std::size_t slice, bool encrypted) {
    ReplyTrail trail;
    trail.start(encrypted);
    for (const Bytes& reply : replies) {
        trail.expectReply();
        for (std::size_t at = 0; at < reply.size(); at += slice) {
            const std::size_t n = std::min(slice, reply.size() - at);
            if (encrypted) {
                trail.decrypted(reply.data() + at, n);
            } else {
                trail.received(reply.data() + at, n);
            }
        }
    }
    return trail.transactionUnbroken();
}

TEST(ReplyTrail, VouchesOnlyForATransactionSeenBegunAndNeverEnded) {
    for (const Case& c : cases()) {
        for (const std::size_t slice : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(slice));
            EXPECT_EQ(follow(c.replies, slice, false), c.unbroken);
            EXPECT_EQ(follow(c.replies, slice, true), c.unbroken);
        }
    }
}

// Batches that only set the session's options: their replies must hold nothing but DONEs of
// statements that did no work, each reply whole, and no transaction.
TEST(ReplyTrail, CallsRepliesQuietOnlyWhenNoStatementDidWork) {
    const struct {
        const char* name;
        std::vector<Bytes> replies;
        bool quiet;
    } cases[] = {
        {"two option batches", {message(Quiet + Final), message(Final)}, true},
        // A stop whose attention came after the reply's end: its acknowledgement, a message of
        // its own, as the library reads it on an encrypted session.
        {"an attention acknowledged after the reply", {message(Final) + message(done(0x20))},
         true},
        {"an attention cutting a count", {message(done(0x31))}, false},
        {"a count", {message(Quiet + done(0x10))}, false},
        {"an error", {message(messageToken(0xAA) + done(0x02))}, false},
        {"a begun transaction", {message(Begin + Final)}, false},
        {"a reply cut short", {cutShort(message(Quiet + Final))}, false},
        {"a reply not seen", {message(Final), Bytes{}}, false},
    };
    for (const auto& c : cases) {
        for (const std::size_t slice : {std::size_t{1}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(slice));
            ReplyTrail trail;
            trail.start(false);
            for (const Bytes& reply : c.replies) {
                trail.expectReply();
                for (std::size_t at = 0; at < reply.size(); at += slice) {
                    trail.received(reply.data() + at, std::min(slice, reply.size() - at));
                }
            }
            EXPECT_EQ(trail.repliesQuiet(), c.quiet);
        }
    }
}

// On an encrypted session the socket's bytes are TLS records, on a plain one nothing is
// decrypted: each trail takes only its own session's kind.
TEST(ReplyTrail, TakesOnlyWhatItsSessionCarries) {
    const Bytes reply = message(Begin + Done);
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        ReplyTrail trail;
        trail.start(encrypted);
        trail.expectReply();
        if (encrypted) {
            trail.received(reply.data(), reply.size());
        } else {
            trail.decrypted(reply.data(), reply.size());
        }
        EXPECT_FALSE(trail.transactionUnbroken());
    }
    ReplyTrail stopped;
    stopped.start(false);
    stopped.expectReply();
    stopped.received(reply.data(), reply.size());
    ASSERT_TRUE(stopped.transactionUnbroken());
    stopped.stop();
    EXPECT_FALSE(stopped.transactionUnbroken()) << "a trail no longer followed vouches for nothing";
}

}  // namespace
}  // namespace qm
