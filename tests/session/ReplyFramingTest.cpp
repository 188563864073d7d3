// Following a reply's packets as the client library decrypts them: how many messages ended and
// whether the last one ended in an attention's acknowledgement, whatever pieces the bytes come in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReplyBytes.h"
#include "session/replies/ReplyFraming.h"

namespace qm {
namespace {

using test::Bytes;
using test::packet;
using test::operator+;

Bytes done(unsigned char token, unsigned status) {
    Bytes d{token, static_cast<unsigned char>(status & 0xFF),
            static_cast<unsigned char>(status >> 8), 0xC1, 0x00};
    d.resize(13, 0);
    return d;
}

constexpr unsigned char Done = 0xFD, DoneInProc = 0xFF;
constexpr unsigned More = 0x01, Count = 0x10, Attention = 0x20, Error = 0x02;
// A row whose data holds what looks like an acknowledgement, so only the position can tell.
const Bytes RowLikeAnAcknowledgement = Bytes{0xD1, 0xFD, 0x20, 0x00} + Bytes(20, 0xFD);

struct Case {
    const char* name;
    Bytes stream;
    int messages;
    bool acknowledged;
    bool garbled;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"completed, then the acknowledgement on its own",
         packet(true, done(DoneInProc, More | Count) + done(Done, Count)) +
             packet(true, done(Done, Attention)),
         2, true, false},
        {"cut: the acknowledgement ends the batch's message",
         packet(true, done(DoneInProc, More) + done(DoneInProc, More) + done(Done, Attention)), 1,
         true, false},
        {"cut before anything ran", packet(true, done(Done, Attention)), 1, true, false},
        {"cut across packets",
         packet(false, done(DoneInProc, More) + RowLikeAnAcknowledgement) +
             packet(true, done(Done, Attention | Error)),
         1, true, false},
        {"completed with no acknowledgement",
         packet(true, RowLikeAnAcknowledgement + done(Done, Count)), 1, false, false},
        {"an acknowledgement's bytes inside a row do not count",
         packet(true, done(Done, Count) + RowLikeAnAcknowledgement + done(Done, 0)), 1, false,
         false},
        {"a packet with no payload ends the message",
         packet(false, done(DoneInProc, More) + done(Done, Attention)) + packet(true, {}), 1, true,
         false},
        {"a TLS record is not a reply packet", Bytes{0x17, 0x03, 0x03, 0x00, 0x20, 0, 0, 0}, 0,
         false, true},
        {"a packet longer than TDS allows",
         Bytes{0x04, 0x01, 0x80, 0x00, 0, 0, 0, 0} + done(Done, Attention), 0, false, true},
    };
    return all;
}

void expectRead(const Case& c, const ReplyFraming& f) {
    EXPECT_EQ(f.messagesEnded(), c.messages);
    EXPECT_EQ(f.lastEndedInAcknowledgement(), c.acknowledged);
    EXPECT_EQ(f.garbled(), c.garbled);
}

TEST(ReplyFraming, WholeAndByteByByte) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ReplyFraming whole;
        whole.feed(c.stream.data(), c.stream.size());
        expectRead(c, whole);
        ReplyFraming bytes;
        for (unsigned char b : c.stream) {
            bytes.feed(&b, 1);
        }
        expectRead(c, bytes);
    }
}

TEST(ReplyFraming, EveryCutIntoTwoPieces) {
    for (const Case& c : cases()) {
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
            ReplyFraming f;
            f.feed(c.stream.data(), cut);
            f.feed(c.stream.data() + cut, c.stream.size() - cut);
            expectRead(c, f);
        }
    }
}

}  // namespace
}  // namespace qm
