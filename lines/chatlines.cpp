#include "lines/chatlines.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <utility>

namespace ChatLines {

namespace {

constexpr char32_t kReplacement = U'\xFFFD';

// iconv sees wide text as UTF-32 in the machine's byte order.
static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 here");
static_assert(sizeof(char32_t) == 4);
constexpr const char *kWideEncoding =
    std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Written only by SetWireEncoding, before any other thread reads it.
std::string g_wireEncoding;
// Local text is in the wire encoding (UTF-8) instead of the locale's: the locale is plain
// ASCII and no encoding was named.
bool g_localInWire = false;

// One iconv descriptor; a descriptor carries conversion state, so it is never shared
// between threads.
class CConverter
{
public:
    CConverter() = default;
    CConverter(const CConverter &) = delete;
    CConverter &operator=(const CConverter &) = delete;
    ~CConverter() { Close(); }

    bool Open(const char *to, const char *from)
    {
        Close();
        m_cd = iconv_open(to, from);
        return m_cd != kNoConverter;
    }

    void Close()
    {
        if (m_cd != kNoConverter)
            iconv_close(m_cd);
        m_cd = kNoConverter;
    }

    // Back to the initial shift state.
    void Reset() { iconv(m_cd, nullptr, nullptr, nullptr, nullptr); }

    // Converts what it can, handing each piece of output to out(bytes, size); returns false
    // with errno set where it stopped. The pieces are whole characters of the output encoding.
    template<typename Out> bool Convert(const char *&in, std::size_t &inLeft, Out &&out)
    {
        char32_t buffer[256];
        for (;;) {
            char *next = reinterpret_cast<char *>(buffer);
            std::size_t room = sizeof buffer;
            const std::size_t done =
                iconv(m_cd, inLeft ? const_cast<char **>(&in) : nullptr, &inLeft, &next, &room);
            out(reinterpret_cast<const char *>(buffer), sizeof buffer - room);
            if (done != static_cast<std::size_t>(-1))
                return true;
            if (errno != E2BIG)
                return false;
        }
    }

private:
    iconv_t m_cd = kNoConverter;
};

// The wire converters of the calling thread, opened on first use for the encoding
// set at that time.
struct CWireConverters
{
    std::string m_encoding;
    bool m_open = false;
    CConverter m_decoder; // wire encoding to wide
    CConverter m_encoder; // wide to wire encoding

    bool OpenFor(const std::string &encoding)
    {
        if (m_open && m_encoding == encoding)
            return true;
        m_open = m_decoder.Open(kWideEncoding, encoding.c_str()) &&
                 m_encoder.Open(encoding.c_str(), kWideEncoding);
        m_encoding = encoding;
        return m_open;
    }
};

CWireConverters &ThreadWireConverters()
{
    thread_local CWireConverters converters;
    return converters;
}

// Wide text out of decoded pieces.
class CWideText final : public CTextSink
{
public:
    explicit CWideText(std::size_t expected) { m_text.reserve(expected); }

    void Append(const char32_t *text, std::size_t count) override
    {
        m_text.append(text, text + count);
    }

    std::wstring m_text;
};

// Decodes with iconv; every byte that does not start a valid character, a cut-off sequence at
// the end included, becomes U+FFFD.
void DecodeWith(CConverter &decoder, const char *data, std::size_t size, CTextSink &sink)
{
    const auto out = [&sink](const char *bytes, std::size_t length) {
        sink.Append(reinterpret_cast<const char32_t *>(bytes), length / sizeof(char32_t));
    };
    decoder.Reset();
    while (size > 0) {
        if (decoder.Convert(data, size, out))
            break;
        sink.Append(&kReplacement, 1);
        ++data;
        --size;
    }
    std::size_t none = 0;
    decoder.Convert(data, none, out); // a decoder may still hold a character
}

std::string EncodeWith(CConverter &encoder, const std::wstring &wide)
{
    std::string narrow;
    narrow.reserve(wide.size());
    const auto out = [&narrow](const char *bytes, std::size_t length) {
        narrow.append(bytes, length);
    };
    encoder.Reset();
    const char *in = reinterpret_cast<const char *>(wide.data());
    std::size_t inLeft = wide.size() * sizeof(wchar_t);
    while (inLeft > 0) {
        if (encoder.Convert(in, inLeft, out))
            break;
        // A character the encoding lacks: its own '?' in its place, in the current
        // shift state.
        const wchar_t question = L'?';
        const char *q = reinterpret_cast<const char *>(&question);
        std::size_t qLeft = sizeof question;
        if (!encoder.Convert(q, qLeft, out))
            narrow.push_back('?');
        in += sizeof(wchar_t);
        inLeft -= std::min(inLeft, sizeof(wchar_t));
    }
    std::size_t none = 0;
    encoder.Convert(in, none, out); // back to the initial shift state
    return narrow;
}

// Whether the calling thread's locale encodes its text in UTF-8, where a byte below 0x80 is
// the character of that code whatever came before it: Decode starts every character in the
// initial state.
bool LocaleIsUtf8()
{
    const char *codeset = nl_langinfo(CODESET);
    return codeset && std::strcmp(codeset, "UTF-8") == 0;
}

// Decodes with the C library in the current locale, likewise. Under UTF-8 the bytes below
// 0x80 are taken as they are, without a call to the C library each: they are most of most
// messages.
void Decode(const char *data, std::size_t size, CTextSink &sink)
{
    char32_t buffer[256];
    std::size_t held = 0;
    std::mbstate_t state{};
    std::size_t pos = 0;
    const bool utf8 = LocaleIsUtf8();
    while (pos < size) {
        if (utf8 && static_cast<unsigned char>(data[pos]) < 0x80) {
            buffer[held++] = char32_t(static_cast<unsigned char>(data[pos++]));
            if (held == std::size(buffer)) {
                sink.Append(buffer, held);
                held = 0;
            }
            continue;
        }
        wchar_t ch = 0;
        const std::size_t used = std::mbrtowc(&ch, data + pos, size - pos, &state);
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
            buffer[held++] = kReplacement;
            state = std::mbstate_t{};
            ++pos;
        } else {
            buffer[held++] = char32_t(ch);
            pos += used == 0 ? 1 : used; // 0: a zero byte, decoded as L'\0'
        }
        if (held == std::size(buffer)) {
            sink.Append(buffer, held);
            held = 0;
        }
    }
    if (held > 0)
        sink.Append(buffer, held);
}

bool IsAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

bool SetWireEncoding(const std::string &name, std::string *error, std::string *note)
{
    auto refuse = [error](std::string why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    if (name.empty()) {
        const char *codeset = nl_langinfo(CODESET);
        g_wireEncoding = DefaultWireEncoding(codeset ? codeset : "");
        g_localInWire = !g_wireEncoding.empty();
        static bool noted = false;
        if (g_localInWire && !std::exchange(noted, true)) {
            const std::string text = std::string("the locale's code set ") + codeset +
                                     " is plain ASCII: messages and output are in " +
                                     g_wireEncoding + " (--encoding names another encoding)";
            if (note)
                *note = text;
            else
                std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
        }
        return true;
    }
    // iconv_open skips the characters it does not use in names: '!!!' would open the
    // locale's encoding and 'UTF-8!' UTF-8. A name is taken only as iconv -l writes it:
    // ASCII letters and digits (at least one) and "-_.:()"; a '/' would add iconv's own
    // error handling (//IGNORE, //TRANSLIT) to it.
    const bool written = std::all_of(name.begin(), name.end(), [](char c) {
        return IsAsciiAlnum(c) || std::string_view("-_.:()").find(c) != std::string_view::npos;
    });
    CWireConverters probe;
    if (!written || std::none_of(name.begin(), name.end(), IsAsciiAlnum) || !probe.OpenFor(name))
        return refuse("unknown encoding '" + name + "' (iconv -l lists the names)");
    const std::string sample = EncodeWith(probe.m_encoder, L"A?");
    if (sample.empty() || sample.find('\0') != std::string::npos)
        return refuse("encoding '" + name +
                      "' cannot carry messages: its text has zero bytes, and a zero byte "
                      "ends a message");
    g_wireEncoding = name;
    g_localInWire = false;
    return true;
}

std::string DefaultWireEncoding(const std::string &codeset)
{
    std::string upper = codeset;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    for (const char *ascii : {"ANSI_X3.4-1968", "ASCII", "US-ASCII", "646"}) {
        if (upper == ascii)
            return "UTF-8";
    }
    return {};
}

const std::string &WireEncoding()
{
    return g_wireEncoding;
}

std::string_view MessageBytes(const std::vector<char> &payload)
{
    const auto end = std::find(payload.begin(), payload.end(), '\0');
    return std::string_view(payload.data(), std::size_t(end - payload.begin()));
}

void DecodeMessage(std::string_view message, CTextSink &sink)
{
    if (g_wireEncoding.empty()) {
        Decode(message.data(), message.size(), sink);
    } else if (CWireConverters &converters = ThreadWireConverters();
               converters.OpenFor(g_wireEncoding)) {
        DecodeWith(converters.m_decoder, message.data(), message.size(), sink);
    } else {
        // Out of descriptors: nothing is readable.
        for (std::size_t i = 0; i < message.size(); ++i)
            sink.Append(&kReplacement, 1);
    }
}

std::wstring PayloadText(const std::vector<char> &payload)
{
    const std::string_view message = MessageBytes(payload);
    CWideText wide(message.size());
    DecodeMessage(message, wide);
    return std::move(wide.m_text);
}

std::string NarrowText(const std::wstring &wide)
{
    if (g_wireEncoding.empty())
        return LocaleText(wide);
    CWireConverters &converters = ThreadWireConverters();
    if (!converters.OpenFor(g_wireEncoding))
        return std::string(wide.size(), '?');
    return EncodeWith(converters.m_encoder, wide);
}

void DecodeLocal(std::string_view narrow, CTextSink &sink)
{
    if (g_localInWire) {
        CWireConverters &converters = ThreadWireConverters();
        if (converters.OpenFor(g_wireEncoding)) {
            DecodeWith(converters.m_decoder, narrow.data(), narrow.size(), sink);
            return;
        }
    }
    Decode(narrow.data(), narrow.size(), sink);
}

std::wstring WideText(const std::string &narrow)
{
    CWideText wide(narrow.size());
    DecodeLocal(narrow, wide);
    return std::move(wide.m_text);
}

std::string LocaleText(const std::wstring &wide)
{
    if (g_localInWire) {
        CWireConverters &converters = ThreadWireConverters();
        if (converters.OpenFor(g_wireEncoding))
            return EncodeWith(converters.m_encoder, wide);
    }
    std::string narrow;
    narrow.reserve(wide.size());
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (const wchar_t ch : wide) {
        const std::size_t used = std::wcrtomb(bytes, ch, &state);
        if (used == static_cast<std::size_t>(-1)) {
            narrow.push_back('?');
            state = std::mbstate_t{};
        } else {
            narrow.append(bytes, used);
        }
    }
    return narrow;
}

std::string PeerAddress(const boost::asio::ip::tcp::socket &socket)
{
    try {
        boost::system::error_code error;
        const auto endpoint = socket.remote_endpoint(error);
        return error ? std::string() : endpoint.address().to_string();
    } catch (const std::exception &) {
        return std::string();
    }
}

std::wstring AddressText(const boost::asio::ip::tcp::socket &socket)
{
    try {
        return WideText(PeerAddress(socket));
    } catch (const std::exception &) {
        return std::wstring();
    }
}

std::wstring ReceiveLine(const std::wstring &address, const std::wstring &text)
{
    std::wstring line = address;
    if (line.size() < kAddressWidth)
        line.append(kAddressWidth - line.size(), L' ');
    line += L'>';
    line += text;
    return line;
}

std::wstring AcceptLine(const std::wstring &address)
{
    return ReceiveLine(address, L"Accept");
}

std::wstring RefusalText(CChat::CRefusal why)
{
    switch (why) {
    case CChat::CRefusal::NotAllowed:
        return L"接続を拒否しました (許可されていないアドレスです)。";
    case CChat::CRefusal::TooManyFromAddress:
        return L"接続を拒否しました (このアドレスからの接続が多すぎます)。";
    case CChat::CRefusal::RoomFull:
        return L"接続を拒否しました (接続数が上限に達しています)。";
    case CChat::CRefusal::Handshake:
        return L"接続を拒否しました (暗号化の確立に失敗しました)。";
    }
    return L"接続を拒否しました。";
}

std::wstring RefuseLine(const std::wstring &address, CChat::CRefusal why)
{
    return ReceiveLine(address, RefusalText(why));
}

std::wstring ErrorLine(const boost::system::error_code &error)
{
    return WideText(error.message());
}

std::wstring ExceptionLine(const std::exception &e)
{
    return WideText(e.what());
}

} // namespace ChatLines
