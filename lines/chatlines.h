#pragma once

// The text of the lines a chat window shows, formatted without any toolkit so
// that palaver-relay prints exactly what a server window shows.
//
// Wide text is std::wstring. Narrow text comes in two kinds: local text (error
// and exception texts, resolver arguments, the relay's stdout) is in the locale's
// multibyte encoding (the process calls setlocale(LC_ALL, "") at start); message
// payloads are in the wire encoding, which is the locale's too unless
// SetWireEncoding named another one. A locale whose code set is plain ASCII (C,
// POSIX) cannot hold the users' text: with no encoding named, both kinds are UTF-8
// there (see DefaultWireEncoding).
//
// Threads: SetWireEncoding runs once at start, on the main thread, before any
// network thread exists; afterwards every function here may run on any thread.
// Each thread keeps conversion descriptors of its own, so none is shared.

#include "chat/admission.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace ChatLines {

/// Where decoded text goes: its code points in order, in pieces. Wide text here and the
/// windows' QString (conversation/chattext.h) are both filled through one, so that a payload is
/// decoded once, straight into the string that keeps it.
class CTextSink
{
public:
    virtual void Append(const char32_t *text, std::size_t count) = 0;

protected:
    ~CTextSink() = default;
};

/// Width of the address column of a received line: shorter addresses are padded with spaces.
constexpr std::size_t kAddressWidth = 15;

/// Main thread, at start, before any network thread runs: names the encoding of
/// every payload on the network, as the C library's iconv knows it ("CP932",
/// "UTF-8"; `iconv -l` lists them, in any case); empty: the locale's multibyte
/// encoding. An unknown name, one not written as iconv lists names (only ASCII letters,
/// digits and "-_.:()": iconv itself would skip the rest and take '!!!' for the
/// locale's encoding), or one whose text has zero bytes (UTF-16, UTF-32: a zero byte
/// ends a message), is refused: false, *error says why, the encoding in use stays.
///
/// An empty name under a locale whose code set is plain ASCII takes
/// DefaultWireEncoding's UTF-8 instead, for payloads and local text alike, and says so
/// once per process on stderr ("<program>: the locale's code set ... is plain ASCII:
/// ..."); with note, that text (without "<program>: ") goes to *note instead, for a
/// program that writes its diagnostics itself.
bool SetWireEncoding(const std::string &name, std::string *error, std::string *note = nullptr);

/// Any thread. The encoding used when none is named, for a locale of the given code
/// set (nl_langinfo(CODESET)): "UTF-8" for plain ASCII ("ANSI_X3.4-1968", "ASCII",
/// "US-ASCII", "646", in any case), which no user's text fits in; empty for every other
/// code set, whose locale keeps its own encoding.
std::string DefaultWireEncoding(const std::string &codeset);

/// Any thread. The name SetWireEncoding took ("UTF-8" when it chose it for a plain
/// ASCII locale); empty for the locale's encoding.
const std::string &WireEncoding();

/// Any thread. The message text of a payload: the bytes up to the first zero byte,
/// decoded in the wire encoding; each invalid byte becomes U+FFFD.
std::wstring PayloadText(const std::vector<char> &payload);

/// Any thread. The bytes of a payload that hold its message text: those before its first
/// zero byte.
std::string_view MessageBytes(const std::vector<char> &payload);

/// Any thread. PayloadText's decoding of message bytes, into sink.
void DecodeMessage(std::string_view message, CTextSink &sink);

/// Any thread. Wide text to the wire encoding, for a payload; a character the
/// encoding cannot represent becomes its '?'.
std::string NarrowText(const std::wstring &wide);

/// Any thread. Local (locale multibyte; UTF-8 under a plain ASCII locale, see
/// SetWireEncoding) text to wide; invalid bytes become U+FFFD.
std::wstring WideText(const std::string &narrow);

/// Any thread. WideText's decoding, into sink.
void DecodeLocal(std::string_view narrow, CTextSink &sink);

/// Any thread. Wide text to local (locale multibyte; UTF-8 under a plain ASCII locale)
/// text; a character the locale's encoding cannot represent becomes '?'.
std::string LocaleText(const std::wstring &wide);

/// The socket's I/O thread. The peer's address in its standard text form, without
/// the port; empty when the peer can no longer be asked (it vanished). Never throws.
std::wstring AddressText(const boost::asio::ip::tcp::socket &socket);

/// The socket's I/O thread. That address as local text. Never throws.
std::string PeerAddress(const boost::asio::ip::tcp::socket &socket);

/// "%-15s>%s": the address padded with spaces to 15 characters (never cut), '>', the text.
std::wstring ReceiveLine(const std::wstring &address, const std::wstring &text);

/// "%-15s>Accept".
std::wstring AcceptLine(const std::wstring &address);

/// What a server window says of a connection it refused, in Japanese ("接続を拒否しました
/// (...)。").
std::wstring RefusalText(CChat::CRefusal why);

/// "%-15s>" and RefusalText: the line a server window shows for a refused peer's address.
std::wstring RefuseLine(const std::wstring &address, CChat::CRefusal why);

/// The error's message text, as its category describes its value.
std::wstring ErrorLine(const boost::system::error_code &error);

/// The exception's description (what()).
std::wstring ExceptionLine(const std::exception &e);

} // namespace ChatLines
