#pragma once

// The wire protocols relay_load speaks, so that one load runs against several kinds of server
// with the same timing and counting: our frames (4-byte little-endian length, payload), the
// NATS text protocol (CONNECT, SUB, PUB; MSG, PING/PONG, INFO, +OK, -ERR from the server) and
// RESP3 pub/sub (HELLO 3, SUBSCRIBE, PUBLISH; push replies, and the integer reply every
// PUBLISH gets). Every client subscribes to one subject and publishes to it.
//
// Decoding is a pure function of the bytes: Decode takes what has arrived (the rest of the last
// read first), hands on every complete message and says how many bytes it used; the caller
// keeps the rest for the next read. Nothing of a message is kept between calls, so a message
// split over any number of reads is decoded once it is whole.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RelayLoad {

enum class CProtocol { Frames, Nats, Redis };

/// "frames", "nats" or "redis".
inline std::optional<CProtocol> ParseProtocol(std::string_view name)
{
    if (name == "frames")
        return CProtocol::Frames;
    if (name == "nats")
        return CProtocol::Nats;
    if (name == "redis")
        return CProtocol::Redis;
    return std::nullopt;
}

/// The subject every client subscribes to and publishes to.
inline constexpr std::string_view kSubject = "room";

/// The longest message accepted from a server, payload included.
inline constexpr std::size_t kMaxMessage = std::size_t(1) << 26;
/// The longest protocol line (NATS's INFO is the longest one seen).
inline constexpr std::size_t kMaxLine = 64 * 1024;

/// What a client sends once connected: nothing for frames; CONNECT and SUB for NATS (verbose
/// off, so no +OK per PUB; echo on, so a publisher gets its own messages, as from our relay);
/// HELLO 3 and SUBSCRIBE for RESP3.
inline std::string Greeting(CProtocol protocol)
{
    const std::string subject(kSubject);
    switch (protocol) {
    case CProtocol::Frames:
        return {};
    case CProtocol::Nats:
        return "CONNECT {\"verbose\":false,\"pedantic\":false,\"echo\":true,\"protocol\":1,"
               "\"name\":\"relay_load\"}\r\nSUB " +
               subject + " 1\r\n";
    case CProtocol::Redis:
        return "*2\r\n$5\r\nHELLO\r\n$1\r\n3\r\n*2\r\n$9\r\nSUBSCRIBE\r\n$" +
               std::to_string(subject.size()) + "\r\n" + subject + "\r\n";
    }
    return {};
}

/// Appends the publication of a payload of size bytes to out and returns where its payload
/// goes (size bytes, for the caller to fill).
inline char *AppendPublish(CProtocol protocol, std::vector<char> &out, std::size_t size)
{
    std::string head;
    std::string_view tail;
    const std::string length = std::to_string(size);
    switch (protocol) {
    case CProtocol::Frames:
        head.resize(4);
        for (int i = 0; i < 4; ++i)
            head[std::size_t(i)] = char(std::uint32_t(size) >> (8 * i) & 0xff);
        break;
    case CProtocol::Nats:
        head = "PUB " + std::string(kSubject) + " " + length + "\r\n";
        tail = "\r\n";
        break;
    case CProtocol::Redis:
        head = "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(kSubject.size()) + "\r\n" +
               std::string(kSubject) + "\r\n$" + length + "\r\n";
        tail = "\r\n";
        break;
    }
    const std::size_t at = out.size();
    out.resize(at + head.size() + size + tail.size());
    std::memcpy(out.data() + at, head.data(), head.size());
    if (!tail.empty())
        std::memcpy(out.data() + at + head.size() + size, tail.data(), tail.size());
    return out.data() + at + head.size();
}

/// Bytes around a payload of size bytes: as published, and as delivered to a subscriber.
struct COverhead
{
    std::size_t m_publish = 0;
    std::size_t m_delivery = 0;
    std::size_t m_reply = 0; ///< what the publisher gets back per publication besides
};

inline COverhead Overhead(CProtocol protocol, std::size_t size)
{
    std::vector<char> publish;
    AppendPublish(protocol, publish, size);
    const std::string length = std::to_string(size);
    const std::string subject(kSubject);
    switch (protocol) {
    case CProtocol::Frames:
        return {4, 4, 0};
    case CProtocol::Nats:
        // MSG <subject> <sid> <bytes>\r\n payload \r\n
        return {publish.size() - size, ("MSG " + subject + " 1 " + length + "\r\n\r\n").size(), 0};
    case CProtocol::Redis:
        // >3 message, the channel, the payload; and ":N", N the subscribers (here 11)
        return {publish.size() - size,
                (">3\r\n$7\r\nmessage\r\n$" + std::to_string(subject.size()) + "\r\n" + subject +
                 "\r\n$" + length + "\r\n\r\n")
                    .size(),
                std::string(":11\r\n").size()};
    }
    return {};
}

/// What one Decode found besides the payloads.
struct CDecoded
{
    std::size_t m_used = 0;    ///< bytes consumed: whole messages only
    std::size_t m_replies = 0; ///< PUBLISH replies (RESP3 integers at the top level)
    std::string m_answer;      ///< to send back (PONG for every PING)
    std::string m_error;       ///< non-empty when the stream cannot be read on
};

namespace Detail {

// The line at p (up to its "\r\n"): its length without the "\r\n", or npos while incomplete.
inline std::size_t LineLength(const char *p, std::size_t size)
{
    const void *nl = std::memchr(p, '\n', size);
    if (!nl)
        return std::string_view::npos;
    const auto end = std::size_t(static_cast<const char *>(nl) - p);
    return end > 0 && p[end - 1] == '\r' ? end - 1 : end;
}

inline bool Number(std::string_view text, long long &value)
{
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size();
}

enum class CStep { Done, More, Bad };

// NATS: one server operation at p. Payloads of MSG go to onPayload.
template<typename F>
CStep NatsOne(const char *p, std::size_t size, std::size_t &used, CDecoded &out, F &onPayload)
{
    const std::size_t line = LineLength(p, size);
    if (line == std::string_view::npos)
        return size > kMaxLine ? CStep::Bad : CStep::More;
    const std::size_t lineEnd =
        std::size_t(static_cast<const char *>(std::memchr(p, '\n', size)) - p) + 1;
    const std::string_view text(p, line);
    if (text.starts_with("MSG ")) {
        // MSG <subject> <sid> [reply-to] <#bytes>
        const std::size_t space = text.rfind(' ');
        long long bytes = -1;
        if (!Number(text.substr(space + 1), bytes) || bytes < 0 ||
            std::size_t(bytes) > kMaxMessage) {
            out.m_error = "bad MSG line: " + std::string(text.substr(0, 80));
            return CStep::Bad;
        }
        const std::size_t need = lineEnd + std::size_t(bytes) + 2;
        if (size < need)
            return CStep::More;
        if (p[need - 2] != '\r' || p[need - 1] != '\n') {
            out.m_error = "MSG payload not followed by CRLF";
            return CStep::Bad;
        }
        onPayload(p + lineEnd, std::size_t(bytes));
        used = need;
        return CStep::Done;
    }
    if (text == "PING")
        out.m_answer += "PONG\r\n";
    else if (text.starts_with("-ERR")) {
        out.m_error = "server: " + std::string(text);
        return CStep::Bad;
    } else if (text != "PONG" && text != "+OK" && !text.starts_with("INFO")) {
        out.m_error = "unknown operation: " + std::string(text.substr(0, 80));
        return CStep::Bad;
    }
    used = lineEnd;
    return CStep::Done;
}

// RESP3: one value at p (depth levels down). A bulk string's bytes go to bulk when it is
// non-null; the values of an aggregate are counted in count.
struct CValue
{
    char m_type = 0;
    long long m_count = 0;       // elements of an aggregate, value of an integer
    std::string_view m_bulk;     // a blob's bytes
    std::string_view m_items[3]; // the first three blobs of an aggregate, for push messages
};

inline CStep RespValue(
    const char *p, std::size_t size, std::size_t &used, CValue &value, CDecoded &out, int depth)
{
    if (depth > 16) {
        out.m_error = "RESP3 nested too deep";
        return CStep::Bad;
    }
    const std::size_t line = LineLength(p, size);
    if (line == std::string_view::npos)
        return size > kMaxLine ? CStep::Bad : CStep::More;
    if (line == 0) {
        out.m_error = "empty RESP3 line";
        return CStep::Bad;
    }
    const std::size_t lineEnd =
        std::size_t(static_cast<const char *>(std::memchr(p, '\n', size)) - p) + 1;
    value.m_type = p[0];
    const std::string_view rest(p + 1, line - 1);
    switch (value.m_type) {
    case '+':
    case ',':
    case '(':
    case '#':
    case '_':
        used = lineEnd;
        return CStep::Done;
    case '-':
        out.m_error = "server: " + std::string(rest);
        return CStep::Bad;
    case ':':
        if (!Number(rest, value.m_count)) {
            out.m_error = "bad RESP3 integer";
            return CStep::Bad;
        }
        used = lineEnd;
        return CStep::Done;
    case '$':
    case '=':
    case '!': {
        long long bytes = 0;
        if (!Number(rest, bytes) || bytes < -1 || bytes > (long long)kMaxMessage) {
            out.m_error = "bad RESP3 length";
            return CStep::Bad;
        }
        if (bytes < 0) {
            used = lineEnd;
            return CStep::Done;
        }
        const std::size_t need = lineEnd + std::size_t(bytes) + 2;
        if (size < need)
            return CStep::More;
        if (p[need - 2] != '\r' || p[need - 1] != '\n') {
            out.m_error = "RESP3 blob not followed by CRLF";
            return CStep::Bad;
        }
        if (value.m_type == '!') {
            out.m_error = "server: " + std::string(p + lineEnd, std::size_t(bytes));
            return CStep::Bad;
        }
        value.m_bulk = std::string_view(p + lineEnd, std::size_t(bytes));
        used = need;
        return CStep::Done;
    }
    case '*':
    case '~':
    case '>':
    case '%':
    case '|': {
        if (!Number(rest, value.m_count) || value.m_count < -1 || value.m_count > 1 << 20) {
            out.m_error = "bad RESP3 count";
            return CStep::Bad;
        }
        const long long elements =
            value.m_type == '%' || value.m_type == '|' ? 2 * value.m_count : value.m_count;
        std::size_t at = lineEnd;
        for (long long i = 0; i < elements; ++i) {
            CValue element;
            std::size_t one = 0;
            const CStep step = RespValue(p + at, size - at, one, element, out, depth + 1);
            if (step != CStep::Done)
                return step;
            if (i < 3)
                value.m_items[i] = element.m_bulk;
            at += one;
        }
        if (value.m_type == '|') {
            // An attribute comes before the value it describes: that value is this one.
            std::size_t one = 0;
            const CStep step = RespValue(p + at, size - at, one, value, out, depth + 1);
            if (step != CStep::Done)
                return step;
            at += one;
        }
        used = at;
        return CStep::Done;
    }
    default:
        out.m_error = "unknown RESP3 type '" + std::string(1, value.m_type) + "'";
        return CStep::Bad;
    }
}

} // namespace Detail

/// Decodes every whole message in [data, data + size): onPayload(const char *, std::size_t) for
/// each payload relayed to this client (a frame's payload, a MSG's payload, a RESP3 "message"
/// push's payload), in order.
template<typename F>
CDecoded Decode(CProtocol protocol, const char *data, std::size_t size, F &&onPayload)
{
    CDecoded out;
    while (out.m_used < size) {
        const char *p = data + out.m_used;
        const std::size_t left = size - out.m_used;
        std::size_t used = 0;
        Detail::CStep step = Detail::CStep::More;
        switch (protocol) {
        case CProtocol::Frames: {
            if (left < 4)
                return out;
            const auto *b = reinterpret_cast<const unsigned char *>(p);
            const std::size_t length = std::size_t(b[0]) | std::size_t(b[1]) << 8 |
                                       std::size_t(b[2]) << 16 | std::size_t(b[3]) << 24;
            if (length > kMaxMessage) {
                out.m_error = "absurd frame length " + std::to_string(length);
                return out;
            }
            if (left - 4 < length)
                return out;
            onPayload(p + 4, length);
            used = 4 + length;
            step = Detail::CStep::Done;
            break;
        }
        case CProtocol::Nats:
            step = Detail::NatsOne(p, left, used, out, onPayload);
            break;
        case CProtocol::Redis: {
            Detail::CValue value;
            step = Detail::RespValue(p, left, used, value, out, 0);
            if (step != Detail::CStep::Done)
                break;
            if (value.m_type == ':')
                ++out.m_replies;
            else if (value.m_type == '>' && value.m_count == 3 && value.m_items[0] == "message")
                onPayload(value.m_items[2].data(), value.m_items[2].size());
            break;
        }
        }
        if (step == Detail::CStep::Bad) {
            if (out.m_error.empty())
                out.m_error = "line longer than " + std::to_string(kMaxLine) + " bytes";
            return out;
        }
        if (step == Detail::CStep::More)
            return out;
        out.m_used += used;
    }
    return out;
}

} // namespace RelayLoad
