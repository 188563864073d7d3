#pragma once

#include <array>
#include <cstddef>

#include "platform/TlsReadTap.h"
#include "session/replies/ReplyPackets.h"
#include "session/replies/Tds.h"

namespace qm {

// Follows the replies to a script's batches, as the client library reads them, for what the
// server says of the session's transaction. Since TDS 7.2 the server reports every change of it
// with an ENVCHANGE token: a transaction begun (type 8), committed (9), rolled back (10), and
// the distributed kinds (11, 12, 17). The payload is searched for those tokens' first bytes
// rather than parsed: bytes of a row that happen to look like an end only make the trail give
// up, and a real end is never missed as long as every byte of every reply went by. So the trail
// vouches for a transaction only when it saw one begin, no end since, and each reply it was
// told to expect to its end.
// Before the begin the replies are read token by token, and may hold nothing but DONE tokens of
// statements that did no work (no row count, no error; an attention's acknowledgement is one): a
// row, a message, a count or any other token there means a statement may have changed the
// database before the transaction.
class ReplyTrail final : public platform::TlsReadObserver {
public:
    // Follows from now on, afresh. `encrypted`: the socket carries TLS records, and the replies
    // are seen as the library decrypts them. `version`: the TDS version the session speaks.
    void start(bool encrypted, tds::Version version = {});
    void stop() { m_following = false; }
    bool following() const { return m_following; }
    // A reply the trail must see to its end before it vouches for anything.
    void expectReply() { ++m_expected; }

    // Since the start: a transaction began, nothing ended it, and every expected reply was seen
    // whole and read as TDS.
    bool transactionUnbroken() const;
    // Since the start: no transaction began, and every expected reply was seen whole and held
    // nothing but the DONE tokens of statements that did no work.
    bool repliesQuiet() const;

    void beforeRead() noexcept override {}
    void received(const unsigned char* data, std::size_t size) noexcept override;
    void decrypted(const unsigned char* data, std::size_t size) noexcept override;

private:
    void feed(const unsigned char* data, std::size_t size) noexcept;
    void payloadByte(unsigned char byte) noexcept;
    void beforeBegin(unsigned char byte) noexcept;
    bool seenWhole() const;

    // Where the token reader stands before the begin.
    enum class Token { Start, DoneBody, EnvLength, EnvBody };

    bool m_following = false;
    bool m_encrypted = false;
    unsigned m_doneBodyLength = 0;  // a DONE's bytes after its token
    ReplyPackets m_packets;
    std::array<unsigned char, 4> m_window{};  // the payload's last four bytes, oldest first
    std::size_t m_windowFilled = 0;
    int m_expected = 0;
    int m_messagesEnded = 0;
    bool m_begun = false;
    bool m_ended = false;
    bool m_workBeforeBegin = false;  // before the begin, something else than a quiet DONE came
    Token m_token = Token::Start;
    unsigned m_tokenLength = 0;
    unsigned m_tokenRead = 0;  // bytes of the body read
};

}  // namespace qm
