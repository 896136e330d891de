// relay_load's protocols: what the decoder makes of the bytes each server sends, whole or
// split over reads at every byte, and what a publication looks like on the wire.

#include "bench/relayload/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using RelayLoad::CProtocol;

// What a stream decoded to: the payloads, the replies counted, the answers, the error.
struct CResult
{
    std::vector<std::string> m_payloads;
    std::size_t m_replies = 0;
    std::string m_answer;
    std::string m_error;
    std::size_t m_left = 0; // bytes of an incomplete message at the end
};

// Feeds the stream in reads of at most chunk bytes, keeping what a read left for the next, as
// relay_load does.
CResult Feed(CProtocol protocol, const std::string &stream, std::size_t chunk)
{
    CResult result;
    std::string carried;
    for (std::size_t at = 0; at < stream.size() && result.m_error.empty(); at += chunk) {
        carried += stream.substr(at, chunk);
        const auto decoded = RelayLoad::Decode(
            protocol, carried.data(), carried.size(),
            [&](const char *p, std::size_t n) { result.m_payloads.emplace_back(p, n); });
        result.m_replies += decoded.m_replies;
        result.m_answer += decoded.m_answer;
        result.m_error = decoded.m_error;
        carried.erase(0, decoded.m_used);
    }
    result.m_left = carried.size();
    return result;
}

struct CCase
{
    const char *m_name;
    CProtocol m_protocol;
    std::string m_stream;
    std::vector<std::string> m_payloads;
    std::size_t m_replies;
    std::string m_answer;
};

std::string Frame(const std::string &payload)
{
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i)
        frame[std::size_t(i)] = char(payload.size() >> (8 * i) & 0xff);
    return frame + payload;
}

const std::string kBinary("a\r\nMSG x 1 3\r\n\0\xff", 17);

const std::vector<CCase> kCases = {
    {"frames",
     CProtocol::Frames,
     Frame("one") + Frame("") + Frame(kBinary),
     {"one", "", kBinary},
     0,
     ""},
    {"nats: INFO, MSG with and without reply subject, binary payload",
     CProtocol::Nats,
     "INFO {\"server_id\":\"x\",\"max_payload\":1048576}\r\n"
     "MSG room 1 5\r\nhello\r\n"
     "MSG room 1 _INBOX.a 2\r\nhi\r\n"
     "MSG room 1 17\r\n" +
         kBinary + "\r\n",
     {"hello", "hi", kBinary},
     0,
     ""},
    {"nats: PING in the middle of MSG traffic is answered, PONG and +OK ignored",
     CProtocol::Nats,
     "MSG room 1 3\r\nabc\r\nPING\r\n+OK\r\nMSG room 1 0\r\n\r\nPONG\r\nPING\r\n"
     "MSG room 1 3\r\ndef\r\n",
     {"abc", "", "def"},
     0,
     "PONG\r\nPONG\r\n"},
    {"redis: HELLO's map, the subscription, replies to PUBLISH, message pushes",
     CProtocol::Redis,
     "%3\r\n$6\r\nserver\r\n$5\r\nredis\r\n$5\r\nproto\r\n:3\r\n$7\r\nmodules\r\n*0\r\n"
     ">3\r\n$9\r\nsubscribe\r\n$4\r\nroom\r\n:1\r\n"
     ":10\r\n"
     ">3\r\n$7\r\nmessage\r\n$4\r\nroom\r\n$5\r\nhello\r\n"
     ":9\r\n"
     ">3\r\n$7\r\nmessage\r\n$4\r\nroom\r\n$17\r\n" +
         kBinary + "\r\n",
     {"hello", kBinary},
     2,
     ""},
    {"redis: an attribute before a push, nulls and other types skipped",
     CProtocol::Redis,
     "|1\r\n+key\r\n+value\r\n>3\r\n$7\r\nmessage\r\n$4\r\nroom\r\n$2\r\nok\r\n"
     "_\r\n$-1\r\n#t\r\n,1.5\r\n(12345678901234567890\r\n=7\r\ntxt:abc\r\n~1\r\n+x\r\n",
     {"ok"},
     0,
     ""},
};

// Every case decodes the same whether it comes in one read or one byte at a time, or in reads
// that split each message somewhere else; nothing is left over.
TEST(RelayLoadWire, DecodesWholeAndSplitStreamsAlike)
{
    for (const CCase &c : kCases) {
        for (const std::size_t chunk :
             {std::size_t(1), std::size_t(2), std::size_t(7), c.m_stream.size()}) {
            SCOPED_TRACE(std::string(c.m_name) + ", reads of " + std::to_string(chunk));
            const CResult result = Feed(c.m_protocol, c.m_stream, chunk);
            EXPECT_EQ(result.m_error, "");
            EXPECT_EQ(result.m_payloads, c.m_payloads);
            EXPECT_EQ(result.m_replies, c.m_replies);
            EXPECT_EQ(result.m_answer, c.m_answer);
            EXPECT_EQ(result.m_left, 0u);
        }
    }
}

// What the servers must not send: each stops the decoding with an error instead of a wrong
// payload or a wait for bytes that never come.
TEST(RelayLoadWire, RefusesWhatNoServerSends)
{
    const std::vector<std::pair<CProtocol, std::string>> bad = {
        {CProtocol::Nats, "-ERR 'Authorization Violation'\r\n"},
        {CProtocol::Nats, "MSG room 1 3\r\nabcX\r\n"},
        {CProtocol::Nats, "MSG room 1 many\r\n"},
        {CProtocol::Nats, "HELLO\r\n"},
        {CProtocol::Nats, std::string(RelayLoad::kMaxLine + 1, 'x')},
        {CProtocol::Redis, "-ERR unknown command\r\n"},
        {CProtocol::Redis, "$3\r\nabcd\r\n"},
        {CProtocol::Redis, "?1\r\n"},
        {CProtocol::Redis, ":ten\r\n"},
        {CProtocol::Frames, std::string("\xff\xff\xff\x7f", 4)},
    };
    for (const auto &[protocol, stream] : bad) {
        SCOPED_TRACE(stream.substr(0, 40));
        EXPECT_NE(Feed(protocol, stream, stream.size()).m_error, "");
    }
}

// A publication as each server takes it; its payload is where AppendPublish says, and the
// decoder reads back what a server relays of it.
TEST(RelayLoadWire, PublicationsAndTheirOverhead)
{
    const std::vector<std::pair<CProtocol, std::string>> want = {
        {CProtocol::Frames, std::string("\x05\0\0\0hello", 9)},
        {CProtocol::Nats, "PUB room 5\r\nhello\r\n"},
        {CProtocol::Redis, "*3\r\n$7\r\nPUBLISH\r\n$4\r\nroom\r\n$5\r\nhello\r\n"},
    };
    for (const auto &[protocol, bytes] : want) {
        std::vector<char> out = {'x'};
        char *payload = RelayLoad::AppendPublish(protocol, out, 5);
        std::memcpy(payload, "hello", 5);
        EXPECT_EQ(std::string(out.begin() + 1, out.end()), bytes);
        EXPECT_EQ(RelayLoad::Overhead(protocol, 5).m_publish, bytes.size() - 5);
    }
    EXPECT_EQ(RelayLoad::Overhead(CProtocol::Nats, 64).m_delivery,
              std::string("MSG room 1 64\r\n\r\n").size());
    EXPECT_EQ(RelayLoad::Overhead(CProtocol::Redis, 64).m_delivery,
              std::string(">3\r\n$7\r\nmessage\r\n$4\r\nroom\r\n$64\r\n\r\n").size());
}

} // namespace
