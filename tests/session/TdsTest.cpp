// The one reading of TDS packet headers and DONE tokens: the limits of a packet, a header cut
// short, the DONE's length by TDS version, and what the readers built on it make of replies
// at those edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReplyBytes.h"
#include "session/replies/ReplyFraming.h"
#include "session/replies/ReplyPeek.h"
#include "session/replies/ReplyTrail.h"
#include "session/replies/Tds.h"

namespace qm {
namespace {

using test::Bytes;
using test::packet;
using test::operator+;

Bytes header(unsigned char type, unsigned char status, std::size_t length) {
    return Bytes{type,
                 status,
                 static_cast<unsigned char>(length >> 8),
                 static_cast<unsigned char>(length & 0xFF),
                 0x00,
                 0x34,
                 0x01,
                 0x00};
}

TEST(TdsPacketHeader, ReadsOnlyReplyPacketsWithinTheLimits) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool read;
        std::size_t payload;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"a header alone", header(0x04, 0x01, 8), true, 0, true},
        {"the longest packet", header(0x04, 0x00, 32767), true, 32759, false},
        {"a byte over the limit", header(0x04, 0x01, 32768), false, 0, false},
        {"the largest length the field holds", header(0x04, 0x01, 0xFFFF), false, 0, false},
        {"shorter than its own header", header(0x04, 0x01, 7), false, 0, false},
        {"no length", header(0x04, 0x01, 0), false, 0, false},
        {"a TLS record", Bytes{0x17, 0x03, 0x03, 0x00, 0x20, 0, 0, 0}, false, 0, false},
        {"an attention, which only a client sends", header(0x06, 0x01, 8), false, 0, false},
        {"a status with other bits than the end", header(0x04, 0x09, 20), true, 12, true},
        {"a length over 255", header(0x04, 0x00, 0x0123), true, 0x011B, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<tds::PacketHeader> h = tds::replyHeader(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(h.has_value(), c.read);
        if (h) {
            EXPECT_EQ(h->payloadSize(), c.payload);
            EXPECT_EQ(h->endsMessage(), c.ends);
        }
    }
}

TEST(TdsPacketHeader, ReadsNothingFromAHeaderCutShort) {
    const Bytes whole = header(0x04, 0x01, 21);
    for (std::size_t size = 0; size < whole.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(tds::replyHeader(whole.data(), size).has_value());
    }
    EXPECT_TRUE(tds::replyHeader(whole.data(), whole.size()).has_value());
}

TEST(TdsDone, IsThirteenBytesSinceTds72AndNineBefore) {
    const std::vector<std::pair<tds::Version, std::size_t>> cases = {
        {{7, 0}, 9}, {{7, 1}, 9}, {{7, 2}, 13}, {{7, 3}, 13}, {{7, 4}, 13}, {{8, 0}, 13},
    };
    for (const auto& [version, length] : cases) {
        SCOPED_TRACE(std::to_string(version.major) + "." + std::to_string(version.minor));
        EXPECT_EQ(tds::doneLength(version), length);
        EXPECT_LE(tds::doneLength(version), tds::LongestDone);
    }
    EXPECT_EQ(tds::doneLength({}), 13u);  // what the login asks for
}

Bytes done(std::size_t length, unsigned char token, unsigned status) {
    Bytes d{token, static_cast<unsigned char>(status & 0xFF),
            static_cast<unsigned char>(status >> 8), 0xC1, 0x00};
    d.resize(length, 0);
    return d;
}

constexpr unsigned char Done = 0xFD, DoneInProc = 0xFF;
constexpr unsigned More = 0x01, Count = 0x10, Attention = 0x20;

// The acknowledgement is found where a DONE of the session's own length starts, and nowhere
// else: a 13-byte reading of a TDS 7.1 reply would miss it, and the other way round.
TEST(TdsDone, TheFramingFindsTheAcknowledgementAtTheSessionsDoneLength) {
    struct Case {
        const char* name;
        tds::Version version;
        Bytes stream;
        int messages;
        bool acknowledged;
    };
    const std::vector<Case> cases = {
        {"7.1: cut",
         {7, 1},
         packet(true, done(9, DoneInProc, More) + done(9, Done, Attention)),
         1,
         true},
        {"7.1: completed, then the acknowledgement",
         {7, 1},
         packet(true, done(9, Done, Count)) + packet(true, done(9, Done, Attention)),
         2,
         true},
        {"7.1: completed",
         {7, 1},
         packet(true, done(9, DoneInProc, More) + done(9, Done, Count)),
         1,
         false},
        {"7.4: cut",
         {7, 4},
         packet(true, done(13, DoneInProc, More) + done(13, Done, Attention)),
         1,
         true},
        {"7.4 read as 7.1", {7, 1}, packet(true, done(13, Done, Attention)), 1, false},
        {"7.1 read as 7.4",
         {7, 4},
         packet(true, done(9, DoneInProc, More) + done(9, Done, Attention)),
         1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyFraming whole(c.version);
        whole.feed(c.stream.data(), c.stream.size());
        EXPECT_EQ(whole.messagesEnded(), c.messages);
        EXPECT_EQ(whole.lastEndedInAcknowledgement(), c.acknowledged);
        ReplyFraming bytes(c.version);
        for (unsigned char b : c.stream) {
            bytes.feed(&b, 1);
        }
        EXPECT_EQ(bytes.lastEndedInAcknowledgement(), c.acknowledged);
    }
}

// Before the begin the trail reads DONE tokens one by one: at the session's length, the next
// token is read where it starts.
TEST(TdsDone, TheTrailReadsQuietDonesAtTheSessionsLength) {
    struct Case {
        const char* name;
        tds::Version version;
        Bytes payload;
        bool quiet;
    };
    const std::vector<Case> cases = {
        {"7.1: options only", {7, 1}, done(9, Done, More) + done(9, Done, 0), true},
        {"7.1: a count after an option", {7, 1}, done(9, Done, More) + done(9, Done, Count), false},
        {"7.4: options only", {7, 4}, done(13, Done, More) + done(13, Done, 0), true},
        {"7.4 DONEs read as 7.1", {7, 1}, done(13, Done, More) + done(13, Done, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyTrail trail;
        trail.start(false, c.version);
        trail.expectReply();
        const Bytes reply = packet(true, c.payload);
        trail.received(reply.data(), reply.size());
        EXPECT_EQ(trail.repliesQuiet(), c.quiet);
    }
}

// What the look at the socket takes for a reply already whole.
TEST(TdsPeek, TakesOnlyWholeRepliesOfPacketsWithinTheLimit) {
    const Bytes longest = header(0x04, 0x01, 32767) + Bytes(32767 - 8, 0);
    const Bytes overLimit = header(0x04, 0x01, 32768) + Bytes(32768 - 8, 0);
    struct Case {
        const char* name;
        Bytes bytes;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"one packet", packet(true, done(13, Done, 0)), true},
        {"two packets", packet(false, done(13, Done, More)) + packet(true, done(13, Done, 0)),
         true},
        {"the longest packet", longest, true},
        {"a packet over the limit", overLimit, false},
        {"the message not ended", packet(false, done(13, Done, More)), false},
        {"a packet cut short", header(0x04, 0x01, 21) + Bytes(2, 0), false},
        {"a header cut short", packet(false, done(13, Done, More)) + Bytes{0x04, 0x01, 0x00},
         false},
        {"bytes after the end", packet(true, done(13, Done, 0)) + Bytes{0x04}, false},
        {"a TLS record", Bytes{0x17, 0x03, 0x03, 0x00, 0x08, 0, 0, 0}, false},
        {"nothing", Bytes{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wholeReply(c.bytes.data(), c.bytes.size()), c.whole);
    }
}

}  // namespace
}  // namespace qm
